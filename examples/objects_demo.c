// SPDX-License-Identifier: MIT
// Shows the object runtime at work: objects created, described, compared, collected and autoreleased.
#include <TenvarDevice/TenvarDevice.h>

#include <stdio.h>

int main(void) {
    TnRuntimeInitialize();

    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    printf("autorelease pool class has type ID %d\n", (int)TnAutoreleasePoolGetTypeID());
    printf("TnHashBytes(\"abc\") = 0x%x\n", TnHashBytes("abc", 3));
    printf("TnCompareObjects(NULL, pool) = %d\n", (int)TnCompareObjects(NULL, pool));
    TnRelease(pool);
    return 0;
}
