// SPDX-License-Identifier: MIT
// Measures once with an instrument of the device service through the C interface and prints
// "Lab L a b".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <TenvarDevice/TenvarDevice.h>

// The answer to the one command in flight; the callback runs on the main run loop.
static TnDeviceCommandResponseRef s_answer;

static void answered(void* target, TnDeviceRef device, TnDeviceCommandResponseRef response) {
    (void)target;
    s_answer = (TnDeviceCommandResponseRef)TnRetain(response);
    TnDeviceCenterStopRunLoop(TnDeviceGetDeviceCenter(device));
}

// Sends the command and runs the main run loop until its answer (the library's own after 30 s); +1.
static TnDeviceCommandResponseRef send(TnDeviceRef device, TnDeviceCommandRef command) {
    s_answer = NULL;
    TnDeviceSendCommandWithCallback(device, command, answered, NULL, 30.0);
    while (!s_answer)
        TnDeviceCenterRunLoop(TnDeviceGetDeviceCenter(device));
    return s_answer;
}

static TnDeviceRef s_device;
static const char* s_wanted = "";

static void deviceEvent(void* observer, TnDeviceRef device, TnDeviceEventType event) {
    TnDeviceCenterRef center = observer;
    const char* path = TnStringGetCString(TnDeviceGetPath(device));
    const char* name = TnStringGetCString(TnDeviceGetName(device));
    int match = !*s_wanted || (path && strcmp(path, s_wanted) == 0) || (name && strcmp(name, s_wanted) == 0);
    if (event == kTnDeviceEventArrival && match && !s_device) {
        s_device = (TnDeviceRef)TnRetain(device);
        TnDeviceCenterStopRunLoop(center);
    }
}

// Calibrates when the device needs it, measures, prints the Lab colour; the exit status.
static int measureOnce(TnDeviceRef device) {
    if (TnDeviceGetCalibrationStatus(device) != 1) {
        TnDeviceCommandResponseRef calibration = send(device, TnDeviceCommandGetCalibrateCommand());
        const int code = TnDeviceCommandResponseGetCode(calibration);
        TnRelease(calibration);
        if (code != 0)
            return fprintf(stderr, "measure-c: calibration failed (%d)\n", code), 1;
    }
    TnDeviceCommandResponseRef response = send(device, TnDeviceCommandGetMeasureCommand());
    TnMeasurementSetRef set = TnDeviceCommandResponseCopyMeasurementSet(response);
    TnMeasurementColorRef lab = TnMeasurementGetColorForColorSpace(
        TnMeasurementSetGetMeasurementAtIndex(set, 0), kTnDeviceColorSpaceLab);
    double values[3];
    const int ok = TnDeviceCommandResponseGetCode(response) == 0 &&
                   TnMeasurementColorGetNumberOfValues(lab) >= 3 &&
                   TnMeasurementColorGetDoubleValues(lab, values);
    if (ok)
        printf("Lab %.4f %.4f %.4f\n", values[0], values[1], values[2]);
    else
        fprintf(stderr, "measure-c: the measurement failed (%d)\n",
                (int)TnDeviceCommandResponseGetCode(response));
    TnRelease(set);
    TnRelease(response);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    int port = 5454;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--device") == 0 && i + 1 < argc)
            s_wanted = argv[++i];
        else
            return fprintf(stderr, "usage: measure-c [--port N] [--device PATH]\n"), 2;
    }
    TnAutoreleasePoolRef pool = TnAutoreleasePoolCreate();
    TnDeviceCenterRef center = TnDeviceCenterGetDistributedCenterByAddress("127.0.0.1", port, NULL);
    TnDeviceCenterRegisterDeviceObserver(center, center, NULL, deviceEvent);
    (void)TnRunLoopRunForSeconds(TnDeviceCenterGetRunLoop(center), 10.0); // the observer stops it early
    TnDeviceCenterUnregisterDeviceObserver(center, center, NULL);
    if (!s_device) {
        fprintf(stderr, "measure-c: no device at 127.0.0.1:%d\n", port);
        TnRelease(pool);
        return 1;
    }

    int status = measureOnce(s_device);
    TnRelease(s_device);
    TnRelease(pool);
    return status;
}
