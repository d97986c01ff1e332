// SPDX-License-Identifier: MIT
// The shared library initialises itself when it is loaded: no call from the application needed.
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>

namespace {

TEST(LibraryLoad, TheSharedLibraryIsReadyAsSoonAsItIsLoaded) {
    const std::string path = std::string(TN_BUILD_DIR) + "/libTenvarDevice.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using CreateString = decltype(&TnStringCreateWithCString);
    using GetTypeID = decltype(&TnDeviceCenterGetTypeID);
    using Release = decltype(&TnRelease);
    auto create = reinterpret_cast<CreateString>(dlsym(library, "TnStringCreateWithCString"));
    auto centerType = reinterpret_cast<GetTypeID>(dlsym(library, "TnDeviceCenterGetTypeID"));
    auto release = reinterpret_cast<Release>(dlsym(library, "TnRelease"));
    ASSERT_TRUE(create && centerType && release);
    // Creating objects fails before initialisation, so a string here proves the load-time start-up.
    TnStringRef string = create("loaded");
    EXPECT_NE(string, nullptr);
    release(string);
    EXPECT_EQ(centerType(), 8);
    // Only exported names are visible: internals stay hidden.
    EXPECT_EQ(dlsym(library, "_ZN2tn13runtimeBaseEPKv"), nullptr);
}

// The dynamic symbols the library defines, as nm lists them.
std::vector<std::string> exportedSymbols() {
    const std::string command = "nm -D --defined-only " + std::string(TN_BUILD_DIR) + "/libTenvarDevice.so";
    std::vector<std::string> symbols;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return symbols;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name)
            symbols.push_back(name.substr(0, name.find('@')));
    }
    pclose(pipe);
    return symbols;
}

std::string demangled(const std::string& symbol) {
    int status = 0;
    char* text = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text ? text : symbol;
    free(text);
    return result;
}

// The class a C++ symbol belongs to: "Networking::Socket" for a member, vtable, type info or thunk.
std::string classOf(const std::string& symbol) {
    std::string name = demangled(symbol);
    for (const char* prefix : {"vtable for ", "typeinfo name for ", "typeinfo for ", "non-virtual thunk to "})
        if (name.rfind(prefix, 0) == 0)
            name = name.substr(strlen(prefix));
    // Drop a leading return type ("void tn::RunLoop::addItem<...>(...)") and everything from the
    // first template or parameter list on.
    const size_t open = name.find_first_of("<(");
    const size_t space = name.rfind(' ', open);
    if (space != std::string::npos)
        name = name.substr(space + 1);
    name = name.substr(0, name.find_first_of("<("));
    // Inside a namespace the class is the second component (or, for a namespace's own function,
    // that function).
    const bool nested = name.rfind("Networking::", 0) == 0 || name.rfind("tn::", 0) == 0;
    if (!nested)
        return name.substr(0, name.find("::"));
    return name.substr(0, name.find("::", name.find("::") + 2));
}

struct InterfaceList {
    std::set<std::string> names;   // C functions and constants
    std::set<std::string> classes; // C++ classes, every member of which is exported
};

InterfaceList readInterfaceList() {
    InterfaceList list;
    const char* data = getenv("TN_TEST_DATA");
    std::ifstream file(std::string(data ? data : "tests/data") + "/exported-names.txt");
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.size() > 2 && line.ends_with("::"))
            list.classes.insert(line.substr(0, line.size() - 2));
        else
            list.names.insert(line);
    }
    return list;
}

// Everything the installed headers declare: their text, for looking names up as whole words.
std::string installedHeadersText() {
    const std::string folder = std::string(TN_SOURCE_DIR) + "/include/TenvarDevice";
    std::string text;
    DIR* dir = opendir(folder.c_str());
    while (dir) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name.size() < 3 || !name.ends_with(".h"))
            continue;
        std::ifstream file(folder + "/" + name);
        text += std::string(std::istreambuf_iterator<char>(file), {}) + "\n";
    }
    if (dir)
        closedir(dir);
    return text;
}

bool declaresWord(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        auto isWordChar = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
        const bool startsWord = at == 0 || !isWordChar(text[at - 1]);
        const bool endsWord = at + word.size() >= text.size() || !isWordChar(text[at + word.size()]);
        if (startsWord && endsWord)
            return true;
    }
    return false;
}

TEST(LibraryLoad, ExportsEveryNameOfTheInterfaceAndNothingUndeclared) {
    const std::vector<std::string> symbols = exportedSymbols();
    ASSERT_GT(symbols.size(), 100u) << "nm found no symbols";
    const InterfaceList list = readInterfaceList();
    ASSERT_GT(list.names.size(), 500u) << "the checked-in list of names was not read";

    std::set<std::string> plain, classes;
    for (const std::string& symbol : symbols) {
        if (symbol.rfind("_Z", 0) == 0)
            classes.insert(classOf(symbol));
        else
            plain.insert(symbol);
    }
    for (const std::string& name : list.names)
        EXPECT_TRUE(plain.count(name)) << name << " is not exported";
    for (const std::string& name : list.classes)
        EXPECT_TRUE(classes.count(name)) << "class " << name << " is not exported";

    // Whatever else leaves the library is declared by an installed header: no internals, no
    // standard-library templates.
    const std::string headers = installedHeadersText();
    for (const std::string& name : plain)
        EXPECT_TRUE(list.names.count(name) || declaresWord(headers, name))
            << name << " is exported but undeclared";
    for (const std::string& name : classes) {
        const std::string bare =
            name.substr(name.rfind("::") == std::string::npos ? 0 : name.rfind("::") + 2);
        const bool declared = std::regex_search(headers, std::regex("class TN_EXPORT " + bare + "\\b")) ||
                              std::regex_search(headers, std::regex("TN_EXPORT [^;(]*\\b" + bare + "\\("));
        EXPECT_TRUE(list.classes.count(name) || declared)
            << "symbols of " << name << " are exported but no installed header declares them";
    }
}

} // namespace
