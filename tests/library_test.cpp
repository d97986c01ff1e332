// SPDX-License-Identifier: MIT
// The library loader: shared objects, bundles, function lookup, bundle properties and ELF headers.
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnLibrary.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "TestEnvironment.h"

namespace {

using tn::Retained;
namespace fs = std::filesystem;

// Exercises the library loader first against prebuilt plug-ins, then against scratch trees of
// copies, links and hand-made header files. The plain tests load from the prebuilt folder, while
// the LoaderFolder tests rebuild their tree for each test and place a second folder beside it, so
// that links can point out of the tree. Non-null results of Create and Copy calls are adopted into
// Retained; results of Get calls are used bare while their owner is still held.
const std::string kPlugins = TN_TEST_PLUGINS;

// Adopting takes over the reference that the create call returns. In text(...).get() the temporary
// lives until the end of the full expression, so the pointer is good for that one call and must
// not be stored.
Retained<TnStringRef> text(const std::string& value) {
    return Retained<TnStringRef>::adopt(TnStringCreateWithCString(value.c_str()));
}

// Returns -1 when the lookup fails. The expected answers are positive (20 gives 41, 1 gives 3), so
// a failed lookup cannot pass for a result.
int callAnswer(TnLibraryRef library, int x) {
    // The cast is unchecked: the plug-in's function must really take and return an int, whatever
    // the lookup finds under that name.
    auto fn =
        reinterpret_cast<int (*)(int)>(TnLibraryGetFunctionPtr(library, text("tnTestPluginAnswer").get()));
    return fn ? fn(x) : -1;
}

TEST(Library, LoadsASharedObjectAndCallsIntoIt) {
    auto library =
        Retained<TnLibraryRef>::adopt(TnLibraryCreate(text(kPlugins + "/libtn_test_plugin.so").get()));
    // A fatal check, because the calls below all use the library.
    ASSERT_TRUE(library);
    EXPECT_EQ(callAnswer(library.get(), 20), 41);
    EXPECT_TRUE(TnLibraryFunctionExists(library.get(), text("tnTestPluginAnswer").get()));
    EXPECT_FALSE(TnLibraryFunctionExists(library.get(), text("noSuchFunction").get()));
    // A bare shared object has no information dictionary, so even a key that names a bundle's
    // executable gives null.
    EXPECT_EQ(TnLibraryCopyPropertyForKey(library.get(), text("CFBundleExecutable").get()), nullptr);
    EXPECT_EQ(TnArrayGetCount(TnLibraryGetExecutableArchitectures(library.get())), 0u);
}

TEST(Library, LoadsABundleAndConvertsItsProperties) {
    // The path names the bundle's folder, not its executable; the call below shows that functions
    // are found through the bundle all the same.
    auto library = Retained<TnLibraryRef>::adopt(TnLibraryCreate(text(kPlugins + "/Good.bundle").get()));
    ASSERT_TRUE(library);
    EXPECT_EQ(callAnswer(library.get(), 1), 3);
    // A property can be of several types, so it arrives as a plain TnTypeRef and is compared with
    // TnEqual or cast with tn::as before a typed function reads it.
    auto version = Retained<TnTypeRef>::adopt(
        TnLibraryCopyPropertyForKey(library.get(), text("CFBundleShortVersionString").get()));
    EXPECT_TRUE(TnEqual(version.get(), text("1.2.3").get()));
    // Every number is a double; booleans stay booleans; unconvertible elements are left out.
    auto integer =
        Retained<TnTypeRef>::adopt(TnLibraryCopyPropertyForKey(library.get(), text("TestInteger").get()));
    EXPECT_TRUE(TnNumberIsFloatingPoint(tn::as<TnNumberRef>(integer.get())));
    // -7 has an exact double representation, so comparing without a tolerance is sound.
    EXPECT_EQ(TnNumberGetDouble(tn::as<TnNumberRef>(integer.get())), -7.0);
    auto flag =
        Retained<TnTypeRef>::adopt(TnLibraryCopyPropertyForKey(library.get(), text("TestFlag").get()));
    EXPECT_TRUE(TnNumberGetBoolean(tn::as<TnNumberRef>(flag.get())));
    auto list =
        Retained<TnTypeRef>::adopt(TnLibraryCopyPropertyForKey(library.get(), text("TestList").get()));
    // The count covers converted elements alone: one that is left out leaves no placeholder
    // behind.
    EXPECT_EQ(TnArrayGetCount(tn::as<TnArrayRef>(list.get())), 2u);
    auto table =
        Retained<TnTypeRef>::adopt(TnLibraryCopyPropertyForKey(library.get(), text("TestTable").get()));
    EXPECT_EQ(TnDictionaryGetCount(tn::as<TnDictionaryRef>(table.get())), 1u);
    // The value is not adopted: it is read while the table that holds it is still retained.
    EXPECT_TRUE(TnEqual(TnDictionaryGetObjectForKey(tn::as<TnDictionaryRef>(table.get()), text("k").get()),
                        text("v").get()));
    EXPECT_EQ(TnLibraryCopyPropertyForKey(library.get(), text("Missing").get()), nullptr);
#if defined(__x86_64__)
    // Guarded because the answer depends on the processor the plug-ins were built for.
    EXPECT_TRUE(TnLibraryGetHasX86_64ExecutableArchitectures(library.get()));
    EXPECT_FALSE(TnLibraryGetHasI386ExecutableArchitectures(library.get()));
#endif
}

TEST(Library, RefusesWhatCannotOrMustNotLoad) {
    // A missing path, a bundle whose executable lies outside its folder, a file that is no library.
    EXPECT_EQ(TnLibraryCreate(text("/nonexistent/lib.so").get()), nullptr);
    EXPECT_EQ(TnLibraryCreate(text(kPlugins + "/Escaping.bundle").get()), nullptr);
    // This file exists and can be read, so the refusal has to come from its contents, not from a
    // missing path.
    EXPECT_EQ(TnLibraryCreate(text(kPlugins + "/Good.bundle/Info.plist").get()), nullptr);
    EXPECT_EQ(TnLibraryCreate(nullptr), nullptr);
    // A null library gives a null function instead of a crash.
    EXPECT_EQ(TnLibraryGetFunctionPtr(nullptr, text("x").get()), nullptr);
}

// Both folders are made anew for each test. The outside folder is a sibling of m_root, not a
// child, so nothing in it counts as lying inside.
class LoaderFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tn-loader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_outside = m_root.string() + "-outside";
        fs::create_directories(m_root / "plugins");
        fs::create_directories(m_outside);
        fs::copy_file(kPlugins + "/libtn_test_plugin.so", m_root / "plugins" / "one.so");
        // A copy of the same working plug-in: if it is refused, its location is the reason and not
        // its contents.
        fs::copy_file(kPlugins + "/libtn_test_plugin.so", m_outside / "outside.so");
        // The link carries the .so extension, so it passes the extension filter and is left to the
        // location rule.
        fs::create_symlink(m_outside / "outside.so", m_root / "plugins" / "link.so");
    }
    void TearDown() override {
        // remove_all deletes links without following them, so the outside folder needs its own
        // call.
        fs::remove_all(m_root);
        fs::remove_all(m_outside);
    }
    fs::path m_root, m_outside;
};

TEST_F(LoaderFolder, LoadsOnlyWhatReallyLiesInsideTheFolder) {
    // The extension is given without its dot.
    auto libraries = Retained<TnArrayRef>::adopt(
        TnLibraryCreateLibrariesFromDirectory(text((m_root / "plugins").string()).get(), text("so").get()));
    // Two entries end in .so, one.so and link.so; the second resolves outside the folder and is
    // not counted. The check is fatal because index 0 is read next.
    ASSERT_EQ(TnArrayGetCount(libraries.get()), 1u);
    auto library = tn::as<TnLibraryRef>(TnArrayGetValueAtIndex(libraries.get(), 0));
    // Searching for the name accepts a full path as well as a bare file name.
    EXPECT_NE(std::string(TnStringGetCString(TnLibraryGetFilename(library))).find("one.so"),
              std::string::npos);
}

TEST_F(LoaderFolder, EachPlugInLoadsOnceWhateverLinksPointAtIt) {
    // A link to the folder itself and one to a plug-in beside it: neither adds a load.
    fs::create_directory_symlink(".", m_root / "plugins" / "self");
    // This link resolves inside the folder, so the location rule lets it through; the count stays
    // at 1 only if both names are recognised as one file.
    fs::create_symlink("one.so", m_root / "plugins" / "alias.so");
    auto libraries = Retained<TnArrayRef>::adopt(
        TnLibraryCreateLibrariesFromDirectory(text((m_root / "plugins").string()).get(), text("so").get()));
    EXPECT_EQ(TnArrayGetCount(libraries.get()), 1u);
}

TEST_F(LoaderFolder, ABundleExecutableMustResolveInsideItsBundle) {
    struct Row {
        const char* bundle;
        // A relative target is resolved from the bundle's folder: "../plugins/one.so" leaves the
        // bundle although it stays inside m_root.
        fs::path target; // what the bundle's executable name links to
        bool loads;
    };
    // The real file is placed before the loop, so the link made for Inner.bundle has a target when
    // the bundle is loaded.
    fs::create_directories(m_root / "Inner.bundle" / "Contents");
    fs::copy_file(kPlugins + "/libtn_test_plugin.so", m_root / "Inner.bundle" / "Contents" / "real.so");
    const Row rows[] = {
        {"Outer.bundle", m_outside / "outside.so", false},
        {"Relative.bundle", "../plugins/one.so", false},
        {"Inner.bundle", "Contents/real.so", true},
    };
    for (const Row& row : rows) {
        const fs::path bundle = m_root / row.bundle;
        fs::create_directories(bundle);
        fs::copy_file(kPlugins + "/Good.bundle/Info.plist", bundle / "Info.plist");
        // The link takes the executable name that the copied Info.plist gives, so the loader
        // reaches the target through it.
        fs::create_symlink(row.target, bundle / "libtn_test_plugin.so");
        auto library = Retained<TnLibraryRef>::adopt(TnLibraryCreate(text(bundle.string()).get()));
        EXPECT_EQ(library.get() != nullptr, row.loads) << row.bundle;
        // The architecture query must keep the same rule as loading: for a refused bundle it
        // answers no, although the linked file is a 64-bit library.
        EXPECT_EQ(TnLibrarySupports64BitArchitecture(text(bundle.string()).get()) != 0, row.loads)
            << row.bundle;
    }
    // The information dictionary too: one that is a link to another bundle's is not this bundle's.
    const fs::path borrowed = m_root / "Borrowed.bundle";
    fs::create_directories(borrowed);
    fs::create_symlink(kPlugins + "/Good.bundle/Info.plist", borrowed / "Info.plist");
    // Here the executable is a real file inside the bundle, which leaves the linked dictionary as
    // the sole reason to refuse.
    fs::copy_file(kPlugins + "/libtn_test_plugin.so", borrowed / "libtn_test_plugin.so");
    EXPECT_EQ(Retained<TnLibraryRef>::adopt(TnLibraryCreate(text(borrowed.string()).get())).get(), nullptr);
}

// Writes a file made of the given header bytes.
std::string writeFile(const fs::path& folder, const char* name, const std::vector<unsigned char>& bytes) {
    const fs::path path = folder / name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is returned. An empty vector still creates an empty file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
}

// The 20 bytes an ELF file starts with: identification, then e_type and e_machine (little-endian).
std::vector<unsigned char> elfHeader(unsigned char elfClass, uint16_t machine) {
    // The machine number is split low byte first: 183 becomes 0xB7, 0x00 at offsets 18 and 19.
    std::vector<unsigned char> h = {0x7F,
                                    'E',
                                    'L',
                                    'F',
                                    elfClass,
                                    1,
                                    1,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    3,
                                    0,
                                    static_cast<unsigned char>(machine & 0xFF),
                                    static_cast<unsigned char>(machine >> 8)};
    // Pads to 64 bytes, the size of a 64-bit ELF header; the zeros mean that no program or section
    // headers follow.
    h.resize(64, 0);
    return h;
}

TEST_F(LoaderFolder, ArchitecturesComeFromTheElfHeaderAlone) {
    struct Row {
        const char* name;
        std::vector<unsigned char> bytes;
        bool is64, is32;
    };
    // "truncated" has the right magic and the 64-bit class but ends before e_machine, so it must
    // count as neither kind. The first three rows are bare headers with no code behind them.
    const Row rows[] = {
        {"x86_64", elfHeader(2, 62), true, false},
        {"aarch64", elfHeader(2, 183), true, false},
        {"i386", elfHeader(1, 3), false, true},
        {"truncated", {0x7F, 'E', 'L', 'F', 2, 1}, false, false},
        {"not-elf", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, false, false},
        {"empty", {}, false, false},
    };
    for (const Row& row : rows) {
        auto path = text(writeFile(m_root, row.name, row.bytes));
        EXPECT_EQ(TnLibrarySupports64BitArchitecture(path.get()), row.is64) << row.name;
        EXPECT_EQ(TnLibrarySupports32BitArchitecture(path.get()), row.is32) << row.name;
    }
    // A FIFO is never opened for reading in a way that blocks.
    const fs::path fifo = m_root / "fifo";
    // Nothing writes to this FIFO, so a blocking open would hang the test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(TnLibrarySupports64BitArchitecture(text(fifo.string()).get()));
    EXPECT_EQ(TnLibraryCreate(text(fifo.string()).get()), nullptr);
    // Given a bundle's folder, the query answers for the executable inside it.
    EXPECT_TRUE(TnLibrarySupports64BitArchitecture(text(kPlugins + "/Good.bundle").get()));
}

} // namespace
