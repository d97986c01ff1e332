// SPDX-License-Identifier: MIT
// Loading shared libraries and plug-in bundles at run time, and looking up functions in them.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// A bundle is a folder holding an Info.plist whose "CFBundleExecutable" names the shared object inside
// the folder; any other path is a shared object of its own.

TN_EXPORT TnTypeID TnLibraryGetTypeID(void);
// +1: the loaded library, or null (missing path, not loadable). Loading runs the library's constructors.
TN_EXPORT TnLibraryRef TnLibraryCreate(TnStringRef path);
// +1: the running program itself (its symbols are looked up with the global scope).
TN_EXPORT TnLibraryRef TnLibraryCreateWithCurrentProcess(void);
// +1: every regular file and bundle under the folder with the extension that loads, in listing order.
// Entries whose real location lies outside the folder (symbolic links leading out) are not loaded.
TN_EXPORT TnArrayRef TnLibraryCreateLibrariesFromDirectory(TnStringRef folder, TnStringRef extension);
TN_EXPORT TnBool TnLibraryFunctionExists(TnLibraryRef library, TnStringRef name);
TN_EXPORT void* TnLibraryGetFunctionPtr(TnLibraryRef library, TnStringRef name);
// +0: the path the library was loaded from.
TN_EXPORT TnStringRef TnLibraryGetFilename(TnLibraryRef library);
// +1: the bundle's Info.plist value for the key as a runtime object (texts, Double numbers, booleans,
// arrays, dictionaries); null for plain files and missing keys.
TN_EXPORT TnTypeRef TnLibraryCopyPropertyForKey(TnLibraryRef library, TnStringRef key);
// +0 (autoreleased): Int32 numbers, 1 for x86-64 and 0 for i386, of a bundle's executable; empty for
// plain files and other architectures.
TN_EXPORT TnArrayRef TnLibraryGetExecutableArchitectures(TnLibraryRef library);
TN_EXPORT TnBool TnLibraryGetHasX86_64ExecutableArchitectures(TnLibraryRef library);
TN_EXPORT TnBool TnLibraryGetHasI386ExecutableArchitectures(TnLibraryRef library);
// Whether the file (or a bundle's executable) is a 64-bit or 32-bit ELF object, from its header alone.
TN_EXPORT TnBool TnLibrarySupports64BitArchitecture(TnStringRef path);
TN_EXPORT TnBool TnLibrarySupports32BitArchitecture(TnStringRef path);

TN_EXTERN_C_END
