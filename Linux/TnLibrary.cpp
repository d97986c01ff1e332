// SPDX-License-Identifier: MIT
// The library loader on Linux: dlopen for shared objects, Info.plist folders for bundles, ELF headers
// for architectures.
#include "TenvarDevice/TnLibrary.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <plist/plist.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnFileUtilities.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Platform.h"
#include "Shared/ReadableFile.h"
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnRuntimeInternal.h"
#include "Shared/TnStringInternal.h"

namespace {

// An Info.plist larger than this is not a bundle's information dictionary.
constexpr off_t kMaxInfoPlistBytes = 1024 * 1024;

// The runtime object behind a TnLibraryRef. base comes first because the same pointer is passed
// around as a generic runtime object and cast back. The object owns its filename reference, the
// loader handle and the parsed dictionary, and libraryTerm gives back all three.
struct Library {
    TnRuntimeBase base;
    TnStringRef filename;
    void* handle; // dlopen handle
    // Also true for the current process, which has no info, so code that needs the dictionary has
    // to test info as well.
    bool isBundle;
    plist_t info; // the bundle's information dictionary, owned; null for plain files
};

// Filled in by _TnLibraryInitializeClass, which has to run before newLibrary or TnLibraryGetTypeID
// reads typeID.
TnRuntimeClassDefinition s_libraryClass = {};

// Checked cast for references handed in by callers. The exported functions test the result for
// null before they touch a field.
Library* asLibrary(TnTypeRef obj) {
    return tn::dynamicCast<Library*>(obj, tn::TypeID::Library);
}

// Runs when the object is torn down. Closing the handle may unmap the code, so pointers obtained
// through TnLibraryGetFunctionPtr must not be used after this.
void libraryTerm(TnTypeRef obj) {
    auto* library = tn::as<Library*>(obj);
    TnRelease(library->filename);
    if (library->handle)
        dlclose(library->handle);
    if (library->info)
        plist_free(library->info);
}

// Hashes by filename, so two objects created from equal paths share a hash even though each holds
// its own handle.
uint32_t libraryHash(TnTypeRef obj) {
    return TnHash(static_cast<const Library*>(obj)->filename);
}

// The bundle's information dictionary, or null when the folder holds none.
plist_t readInfoPlist(const std::string& folder) {
    const std::optional<std::string> file = tn::realPathInsideFolder(folder, folder + "/Info.plist");
    if (!file)
        return nullptr;
    // Receives the size of the file, so that one over the limit is refused outright instead of
    // being parsed from a cut-off prefix. A file of exactly 1048576 bytes still passes.
    uint64_t size = 0;
    auto bytes = tn::readRegularFilePrefix(file->c_str(), kMaxInfoPlistBytes, &size);
    if (!bytes || bytes->empty() || size > kMaxInfoPlistBytes)
        return nullptr;
    plist_t root = nullptr;
    // root stays null when the bytes do not parse, and that null is what the caller gets. The size
    // limit above keeps the narrowing to 32 bits lossless.
    plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
    // A property list may have an array or a string at its root, but the users of this result look
    // keys up in it. Whatever is returned belongs to the caller, who must call plist_free.
    if (root && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return nullptr;
    }
    return root;
}

// The executable a bundle names: a plain file name inside the folder, never a path leading elsewhere.
std::optional<std::string> bundleExecutable(const std::string& folder, plist_t info) {
    // The node is borrowed from info and must not be freed. A null info is accepted, so the result
    // of readInfoPlist can be passed straight in.
    plist_t node = info ? plist_dict_get_item(info, "CFBundleExecutable") : nullptr;
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string name = text ? text : "";
    free(text);
    // For example "Player" is accepted and looked up as folder/Player, while "bin/Player" and ".."
    // are refused before the file system is consulted.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::nullopt;
    // The name may itself be a symbolic link: what is loaded is the file it resolves to, and that
    // must lie inside the bundle's own folder (also resolved), or the bundle has no executable.
    return tn::realPathInsideFolder(folder, folder + "/" + name);
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that cannot be
// examined counts as no folder.
bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the object with its own reference to the name, which libraryTerm releases. The caller
// still has to set the handle and the other fields.
Library* newLibrary(TnStringRef filename) {
    auto* library = tn::as<Library*>(TnRuntimeCreateInstanceWithTypeID(s_libraryClass.typeID));
    if (library)
        library->filename = tn::as<TnStringRef>(TnCopy(filename));
    return library;
}

// Converts a node and everything below it, calling itself for arrays and dictionaries. The caller
// owns the result. Null means the node has no counterpart here, and the containers leave such a
// child out.
TnTypeRef copyFromPlist(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        TnStringRef string = text ? TnStringCreateWithCString(text) : nullptr;
        free(text);
        return string;
    }
    case PLIST_UINT: {
        // Every number is read as a double; libplist keeps integers unsigned, so the sign is restored.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // For example -5 is held as 18446744073709551611; the cast to int64_t gives -5 and the
        // number becomes -5.0. Integers beyond 2^53 in magnitude may be rounded.
        return TnNumberCreateWithDouble(static_cast<double>(static_cast<int64_t>(value)));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return TnNumberCreateWithDouble(value);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return TnNumberCreateWithBoolean(value ? 1 : 0);
    }
    case PLIST_ARRAY: {
        TnArrayRef array = TnArrayCreate();
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            // The item is borrowed from the node, but its converted copy is owned here and
            // released at the end of each pass. An array of "a", a data block and 3 comes out with
            // two elements, so indexes can shift.
            auto item = tn::Retained<TnTypeRef>::adopt(copyFromPlist(plist_array_get_item(node, i)));
            if (item)
                TnArrayAppendValue(array, item.get());
        }
        return array;
    }
    case PLIST_DICT: {
        TnDictionaryRef dictionary = TnDictionaryCreate();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            // Each key is a fresh allocation that must be freed, while the value still belongs to
            // the dictionary. A null key marks the end.
            plist_dict_next_item(node, it, &key, &value);
            if (!key)
                break;
            auto keyString = tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(key));
            free(key);
            auto converted = tn::Retained<TnTypeRef>::adopt(copyFromPlist(value));
            if (keyString && converted)
                TnDictionarySetObjectForKey(dictionary, converted.get(), keyString.get());
        }
        free(it);
        return dictionary;
    }
    // Dates and raw data, among others, end up here.
    default:
        TN_LOG_INFO("__CopyTnTypeFromCFType - unknown value type %d\n",
                    static_cast<int>(plist_get_node_type(node)));
        return nullptr;
    }
}

// The ELF identification of a file: class (ELFCLASS32/64) and machine, read from the header alone.
struct ElfIdentity {
    unsigned char elfClass = ELFCLASSNONE;
    uint16_t machine = EM_NONE;
};

std::optional<ElfIdentity> readElfIdentity(const std::string& path) {
    tn::ReadableFile file(path.c_str());
    unsigned char header[EI_NIDENT + 4] = {};
    // A file that cannot be opened counts as zero bytes read, so it fails the same length test as
    // one shorter than the 20 bytes needed.
    const uint64_t n = file.isOpen() ? file.readAt(header, 0, sizeof header) : 0;
    // e_type (2 bytes) and e_machine (2 bytes) follow the 16 identification bytes in both classes.
    if (n < sizeof header || memcmp(header, ELFMAG, SELFMAG) != 0)
        return std::nullopt;
    ElfIdentity identity;
    identity.elfClass = header[EI_CLASS];
    const bool bigEndian = header[EI_DATA] == ELFDATA2MSB;
    // e_machine sits at offset 18. For x86-64, which is 62, a little-endian file holds the bytes
    // 3E 00 and a big-endian one would hold 00 3E; both give 62.
    const unsigned char* machine = header + EI_NIDENT + 2;
    identity.machine = bigEndian ? static_cast<uint16_t>(machine[0] << 8 | machine[1])
                                 : static_cast<uint16_t>(machine[1] << 8 | machine[0]);
    return identity;
}

// Maps a path to the file whose header should be read. A plain path comes back unchanged, even if
// nothing exists there; an empty string means a folder without a usable executable.
std::string executablePathFor(const std::string& path) {
    if (!isFolder(path))
        return path;
    plist_t info = readInfoPlist(path);
    std::optional<std::string> executable = bundleExecutable(path, info);
    // Can be freed already, because bundleExecutable returns its own string and no pointer into
    // the dictionary.
    if (info)
        plist_free(info);
    return executable.value_or(std::string());
}

// Inspects the file on disk without loading it, so no code from it runs. Only the class is
// compared, not the machine: a 64-bit ARM file also matches ELFCLASS64.
bool supportsClass(TnStringRef path, unsigned char wanted) {
    const std::string file = executablePathFor(tn::utf8String(path));
    if (file.empty())
        return false;
    std::optional<ElfIdentity> identity = readElfIdentity(file);
    return identity && identity->elfClass == wanted;
}

} // namespace

extern "C" {

// Must run before any library object is created. New objects carry the registered typeID while
// asLibrary checks for tn::TypeID::Library, so the two values have to agree.
void _TnLibraryInitializeClass(void) {
    s_libraryClass.name = "TnLibraryRef";
    s_libraryClass.datSize = sizeof(Library);
    s_libraryClass.term = libraryTerm;
    s_libraryClass.hash = libraryHash;
    (void)TnRuntimeRegisterClass(&s_libraryClass); // fails only on a full table, never at start-up
}

TN_EXPORT TnTypeID TnLibraryGetTypeID(void) {
    return s_libraryClass.typeID;
}

// Loads a plain shared object or, for a folder, the executable its Info.plist names. The caller
// owns the result. Bundle failures are reported; a missing or unloadable plain file just gives
// null.
TN_EXPORT TnLibraryRef TnLibraryCreate(TnStringRef path) {
    const std::string file = tn::utf8String(path);
    struct stat info {};
    if (file.empty() || stat(file.c_str(), &info) != 0)
        return nullptr;
    std::string executable = file;
    plist_t bundleInfo = nullptr;
    if (S_ISDIR(info.st_mode)) {
        bundleInfo = readInfoPlist(file);
        std::optional<std::string> named = bundleExecutable(file, bundleInfo);
        if (!named) {
            TnLogError("Could not load bundle");
            fprintf(stderr, "%s: no Info.plist naming an executable inside the folder\n", file.c_str());
            if (bundleInfo)
                plist_free(bundleInfo);
            return nullptr;
        }
        executable = *named;
    } else if (!S_ISREG(info.st_mode)) {
        return nullptr;
    }
    // RTLD_NOW resolves every function reference now, so a missing symbol fails here and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from satisfying references in libraries
    // loaded afterwards.
    void* handle = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (bundleInfo) {
            TnLogError("Could not load bundle");
            const char* why = dlerror();
            fprintf(stderr, "%s\n", why ? why : "dlopen failed");
            plist_free(bundleInfo);
        }
        return nullptr;
    }
    // Keeps the path as given, not the resolved executable. For a bundle that is the folder, which
    // TnLibraryGetExecutableArchitectures needs to find the executable again.
    Library* library = newLibrary(path);
    if (!library) {
        // Until the object exists, the handle and dictionary belong to this function; once stored
        // below, libraryTerm frees them.
        dlclose(handle);
        if (bundleInfo)
            plist_free(bundleInfo);
        return nullptr;
    }
    library->handle = handle;
    library->isBundle = bundleInfo != nullptr;
    library->info = bundleInfo;
    return reinterpret_cast<TnLibraryRef>(library);
}

TN_EXPORT TnLibraryRef TnLibraryCreateWithCurrentProcess(void) {
    char path[PATH_MAX] = {};
    // readlink writes no terminator. The zeroed buffer and the byte held back supply it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    auto filename = tn::Retained<TnStringRef>::adopt(TnStringCreateWithCString(n > 0 ? path : ""));
    Library* library = newLibrary(filename.get());
    if (!library)
        return nullptr;
    // A null name yields a handle for the main program, through which dlsym also searches the
    // libraries loaded with it.
    library->handle = dlopen(nullptr, RTLD_NOW);
    // info is not assigned here, so property lookups on this object give null and its architecture
    // list is empty.
    library->isBundle = true;
    return reinterpret_cast<TnLibraryRef>(library);
}

TN_EXPORT TnArrayRef TnLibraryCreateLibrariesFromDirectory(TnStringRef folder, TnStringRef extension) {
    const std::string folderText = tn::utf8String(folder);
    const std::string extensionText = tn::utf8String(extension);
    TN_LOG_INFO("%s - directory: %s, extension: %s\n",
                "TnArrayRef TnLibraryCreateLibrariesFromDirectory(TnStringRef, TnStringRef)",
                folderText.empty() ? "(NULL)" : folderText.c_str(),
                extensionText.empty() ? "(NULL)" : extensionText.c_str());
    TnArrayRef result = TnArrayCreate();
    char rootBuffer[PATH_MAX] = {};
    // An unusable folder gives an empty array, not null.
    if (!result || folderText.empty() || !realpath(folderText.c_str(), rootBuffer))
        return result;
    // The trailing slash makes the prefix test respect folder names: "/opt/plug/" does not match
    // "/opt/plugins/a.so". The root folder already ends in one, and "//" would match no resolved
    // path.
    const std::string root = std::string(rootBuffer) + (std::string(rootBuffer) == "/" ? "" : "/");
    auto entries =
        tn::Retained<TnArrayRef>::adopt(TnCopyDirectoryContentsMatchingExtension(folder, 1, extension));
    const uint32_t count = entries ? TnArrayGetCount(entries.get()) : 0;
    std::set<std::string> loaded;
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = tn::as<TnStringRef>(TnArrayGetValueAtIndex(entries.get(), i));
        char real[PATH_MAX] = {};
        // A symbolic link inside the folder may lead anywhere: only what really lies inside is
        // loaded, and each real file once, however many links name it.
        if (!realpath(tn::utf8String(entry).c_str(), real) || std::string(real).rfind(root, 0) != 0 ||
            !loaded.insert(real).second)
            continue;
        // Loads by the listed name, so that is the filename the library reports. An entry that
        // fails to load is skipped, and its real path stays in the set, so another link to it is
        // not tried.
        auto library = tn::Retained<TnLibraryRef>::adopt(TnLibraryCreate(entry));
        if (library)
            TnArrayAppendValue(result, library.get());
    }
    return result;
}

TN_EXPORT void* TnLibraryGetFunctionPtr(TnLibraryRef library, TnStringRef name) {
    Library* lib = asLibrary(library);
    const std::string symbol = tn::utf8String(name);
    if (!lib || !lib->handle || symbol.empty())
        return nullptr;
    return dlsym(lib->handle, symbol.c_str());
}

// Asks only whether the lookup gives a non-null address. dlsym does not tell functions from data,
// so an exported variable counts too.
TN_EXPORT TnBool TnLibraryFunctionExists(TnLibraryRef library, TnStringRef name) {
    return TnLibraryGetFunctionPtr(library, name) ? 1 : 0;
}

// The returned string is borrowed and belongs to the library object.
TN_EXPORT TnStringRef TnLibraryGetFilename(TnLibraryRef library) {
    Library* lib = asLibrary(library);
    return lib ? lib->filename : nullptr;
}

// Looks only at the top level of Info.plist and returns a new object the caller owns. Null can
// mean no dictionary, no such key or a value type that cannot be converted.
TN_EXPORT TnTypeRef TnLibraryCopyPropertyForKey(TnLibraryRef library, TnStringRef key) {
    Library* lib = asLibrary(library);
    const std::string keyText = tn::utf8String(key);
    if (!lib || !lib->info || keyText.empty())
        return nullptr;
    plist_t node = plist_dict_get_item(lib->info, keyText.c_str());
    return node ? copyFromPlist(node) : nullptr;
}

// Returns an autoreleased array holding at most one number: 1 for x86-64, 0 for i386. It is empty
// for other machines and for libraries without an Info.plist. The header is read from disk again
// on each call.
TN_EXPORT TnArrayRef TnLibraryGetExecutableArchitectures(TnLibraryRef library) {
    Library* lib = asLibrary(library);
    TnArrayRef result = TnArrayCreate();
    if (lib && lib->isBundle && lib->info) {
        const std::string folder = tn::utf8String(lib->filename);
        if (std::optional<std::string> executable = bundleExecutable(folder, lib->info)) {
            std::optional<ElfIdentity> identity = readElfIdentity(*executable);
            // Zero is a valid answer, so -1 stands for no match.
            int32_t architecture = -1;
            if (identity && identity->elfClass == ELFCLASS64 && identity->machine == EM_X86_64)
                architecture = 1;
            else if (identity && identity->elfClass == ELFCLASS32 && identity->machine == EM_386)
                architecture = 0;
            if (architecture >= 0) {
                auto number = tn::Retained<TnNumberRef>::adopt(TnNumberCreateWithInt32(architecture));
                TnArrayAppendValue(result, number.get());
            }
        }
    }
    return tn::as<TnArrayRef>(TnAutorelease(result));
}

static TnBool containsArchitecture(TnLibraryRef library, int32_t architecture) {
    // Autoreleased, so it must not be released here.
    TnArrayRef architectures = TnLibraryGetExecutableArchitectures(library);
    const uint32_t count = TnArrayGetCount(architectures);
    for (uint32_t i = 0; i < count; ++i) {
        auto number = tn::as<TnNumberRef>(TnArrayGetValueAtIndex(architectures, i));
        if (TnNumberGetInt32(number) == architecture)
            return 1;
    }
    return 0;
}

TN_EXPORT TnBool TnLibraryGetHasX86_64ExecutableArchitectures(TnLibraryRef library) {
    return containsArchitecture(library, 1);
}

TN_EXPORT TnBool TnLibraryGetHasI386ExecutableArchitectures(TnLibraryRef library) {
    return containsArchitecture(library, 0);
}

// Takes a path and needs no library object. When the header cannot be read, both this and the
// 32-bit query answer 0.
TN_EXPORT TnBool TnLibrarySupports64BitArchitecture(TnStringRef path) {
    return supportsClass(path, ELFCLASS64) ? 1 : 0;
}

TN_EXPORT TnBool TnLibrarySupports32BitArchitecture(TnStringRef path) {
    return supportsClass(path, ELFCLASS32) ? 1 : 0;
}

} // extern "C"
