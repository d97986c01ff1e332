// SPDX-License-Identifier: MIT
// Shows the object runtime at work: objects created, described, compared, collected and autoreleased.
#include <stdio.h>

#include <TenvarDevice/TenvarDevice.h>

// The description is a new reference owned by this function and released after printing; the
// object stays the caller's. A null description prints as "(null)".
static void show(const char* label, TnTypeRef object) {
    TnStringRef description = TnCopyDescription(object);
    printf("%-28s %s\n", label, description ? TnStringGetCString(description) : "(null)");
    TnRelease(description);
}

int main(void) {
    // No TnRuntimeInitialize: the shared library initialised itself when it was loaded.
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();

    TnStringRef name = TnStringCreateWithCString("Tenvar SimSpectro 1");
    TnNumberRef five = TnNumberCreateWithInt32(5);
    TnNumberRef fiveDouble = TnNumberCreateWithDouble(5.0);
    show("a string:", name);
    show("a number:", five);
    // The hashes are shown beside the comparison because values that compare equal must also hash
    // alike to act as one dictionary key.
    printf("%-28s %s, hashes %u and %u\n",
           "Int32 5 equals Double 5.0:", TnEqual(five, fiveDouble) ? "yes" : "no", TnHash(five),
           TnHash(fiveDouble));

    TnArrayRef modes = TnArrayCreate();
    TnArrayAppendValue(modes, TnConstStringCreateWithCString("SingleReflectance"));
    TnArrayAppendValue(modes, TnConstStringCreateWithCString("SingleEmission"));
    TnDictionaryRef device = TnDictionaryCreate();
    // The value comes before the key: the string object in name is stored under the key "name".
    TnDictionarySetObjectForKey(device, name, TnConstStringCreateWithCString("name"));
    TnDictionarySetObjectForKey(device, modes, TnConstStringCreateWithCString("modes"));
    TnDictionarySetObjectForKey(device, five, TnConstStringCreateWithCString("patch"));
    show("a dictionary:", device);

    // The copy is a separate reference, so it needs its own release below.
    TnDictionaryRef copy = (TnDictionaryRef)TnCopy(device);
    printf("%-28s %s\n", "its copy is equal:", TnEqual(device, copy) ? "yes" : "no");

    // Autoreleased objects live until the pool is drained.
    TnStringRef later = (TnStringRef)TnAutorelease(TnStringCreateWithCString("released with the pool"));
    show("an autoreleased string:", later);

    // One release for each Create or Copy result held in a variable above. later is missing on
    // purpose: its reference was handed to the pool, so releasing it here as well would be one
    // release too many, and it must not be used once the pool is gone.
    TnRelease(copy);
    TnRelease(device);
    TnRelease(modes);
    TnRelease(fiveDouble);
    TnRelease(five);
    TnRelease(name);
    TnRelease(pool);
    printf("%-28s %s\n", "pool drained:", "every object released");
    return 0;
}
