// SPDX-License-Identifier: MIT
// The device center: a client's live view of one device service (its devices, their changes,
// commands and responses), and the driver side that publishes devices and answers commands.
//
// Threads. Every event (device arrival, update and departure, commands, responses, system messages,
// timeouts, reconnection) is delivered on the main run loop: the loop of the thread that initialised
// the library. A program that does not run that loop itself calls TnDeviceCenterRunLoop or
// TnDeviceCenterRunLoopOnce. Public operations may be called from any thread; no callback runs with
// a lock of the center held, so callbacks may call back into the center.
#pragma once

#include <TenvarDevice/TnBase.h>

TN_EXTERN_C_BEGIN

// Device events, as observers receive them.
typedef uint32_t TnDeviceEventType;
enum {
    kTnDeviceEventNone = 0,
    kTnDeviceEventArrival = 1, // a device is listed (also replayed to a new observer for each listed device)
    kTnDeviceEventDeparture = 2, // a device closed, or the connection to the service dropped
    kTnDeviceEventUpdate = 3,    // a listed device's state changed (see TnDeviceGetChanges)
};

typedef void (*TnDeviceCenterDeviceObserverCallback)(void* observer, TnDeviceRef device,
                                                     TnDeviceEventType event);
typedef void (*TnDeviceCenterDeviceListUpdateCallbackPtr)(void* observer);
typedef void (*TnDeviceCenterDeviceUpdateCallbackPtr)(void* observer, TnDeviceRef device);
typedef void (*TnDeviceCenterCommandCallback)(void* observer, TnDeviceCommandRef command);
typedef void (*TnDeviceCenterControlCallbackPtr)(void* observer, void* unused, TnDeviceCommandRef command);
typedef void (*TnDeviceCenterCommandResponseCallback)(void* observer, TnDeviceCommandResponseRef response);
typedef void (*TnDeviceCenterControlResponseCallbackPtr)(void* observer, void* unused,
                                                         TnDeviceCommandResponseRef response);
typedef void (*TnDeviceCenterSystemMessageObserverCallback)(void* observer, TnTypeRef message);
typedef void (*TnDeviceCenterSystemMessageCallbackPtr)(void* observer, void* unused, TnTypeRef message);
// The answer to one command sent with TnDeviceSendCommandWithCallback: the service's response, or a
// local one with code kTnDeviceCommandResponseCodeTimeout. Called exactly once when a timeout was given.
typedef void (*TnDeviceCommandResponseCallback)(void* target, TnDeviceRef device,
                                                TnDeviceCommandResponseRef response);

// ---- Centers.

TN_EXPORT TnTypeID TnDeviceCenterGetTypeID(void);
// +0 (autoreleased): the center of the service on this machine (127.0.0.1:5454), kept for the process.
TN_EXPORT TnDeviceCenterRef TnDeviceCenterGetDistributedCenter(void);
// +0 (autoreleased): the center for an address and port, shared while referenced. It connects in the
// background and retries every 5 seconds while the service cannot be reached (after a drop: at once,
// then after 0.1, 0.2, 0.4 ... seconds back up to 5). Null for a port outside 1 to 65535.
TN_EXPORT TnDeviceCenterRef TnDeviceCenterGetDistributedCenterByAddress(const char* address, int port,
                                                                        TnStringRef displayName);
// +0 (autoreleased).
TN_EXPORT TnStringRef TnDeviceCenterGetUniqueIdentifier(TnDeviceCenterRef center);
// +0 (autoreleased): a snapshot of the device list in arrival order; later changes do not affect it.
TN_EXPORT TnArrayRef TnDeviceCenterGetDeviceList(TnDeviceCenterRef center);
// +0 (autoreleased): the first listed device with the path (compared without regard to case), or null.
TN_EXPORT TnDeviceRef TnDeviceCenterGetDeviceByPath(TnDeviceCenterRef center, TnStringRef path);
// +1: the listed devices with the name, in list order.
TN_EXPORT TnArrayRef TnDeviceCenterCopyDevicesWithName(TnDeviceCenterRef center, TnStringRef name);
// +0: the first of those, or null; valid while the device stays listed.
TN_EXPORT TnDeviceRef TnDeviceCenterGetDeviceByName(TnDeviceCenterRef center, TnStringRef name);
// Drops the connection of a remote center (it then reconnects); does nothing to a local center.
TN_EXPORT void TnDeviceCenterForceDisconnect(TnDeviceCenterRef center);
// Identify this process to the service as a client application, or as a driver that owns devices.
TN_EXPORT void TnDeviceCenterRegisterSourceName(TnDeviceCenterRef center, TnStringRef name);
TN_EXPORT void TnDeviceRegisterSource(TnDeviceCenterRef center, TnStringRef name);
TN_EXPORT void TnDeviceCenterRegisterSourceNameAsServer(TnDeviceCenterRef center, TnStringRef name);
// +0 (autoreleased): this process's name as the center reports it.
TN_EXPORT TnStringRef TnDeviceCenterGetSourceName(TnDeviceCenterRef center);

// ---- Observers. A registration with a missing center, observer or callback does nothing.

TN_EXPORT TnBool TnDeviceCenterRegisterDeviceObserver(TnDeviceCenterRef center, void* observer,
                                                      TnStringRef deviceName,
                                                      TnDeviceCenterDeviceObserverCallback callback);
TN_EXPORT void TnDeviceCenterUnregisterDeviceObserver(TnDeviceCenterRef center, void* observer,
                                                      TnStringRef deviceName);
TN_EXPORT void TnDeviceCenterAddDeviceObserver(TnDeviceCenterRef center, void* observer,
                                               TnDeviceCenterDeviceListUpdateCallbackPtr callback);
TN_EXPORT void TnDeviceCenterAddObserverForDevice(TnDeviceCenterRef center, void* observer,
                                                  TnStringRef deviceName,
                                                  TnDeviceCenterDeviceUpdateCallbackPtr callback);
TN_EXPORT void TnDeviceCenterRemoveDeviceObserver(TnDeviceCenterRef center, void* observer);

TN_EXPORT TnBool TnDeviceCenterRegisterCommandObserver(TnDeviceCenterRef center, void* observer,
                                                       TnStringRef deviceName,
                                                       TnDeviceCenterCommandCallback callback,
                                                       unsigned char flag);
TN_EXPORT void TnDeviceCenterUnregisterCommandObserver(TnDeviceCenterRef center, void* observer,
                                                       TnStringRef deviceName);
TN_EXPORT void TnDeviceCenterAddControlObserver(TnDeviceCenterRef center, void* observer,
                                                TnDeviceCenterControlCallbackPtr callback,
                                                unsigned char flag);
TN_EXPORT void TnDeviceCenterAddControlObserverForDevice(TnDeviceCenterRef center, void* observer,
                                                         TnStringRef deviceName,
                                                         TnDeviceCenterControlCallbackPtr callback,
                                                         unsigned char flag);
TN_EXPORT void TnDeviceCenterRemoveControlObserver(TnDeviceCenterRef center, void* observer);

TN_EXPORT TnBool TnDeviceCenterRegisterCommandResponseObserver(TnDeviceCenterRef center, void* observer,
                                                               TnStringRef deviceName,
                                                               TnDeviceCenterCommandResponseCallback callback,
                                                               unsigned char flag);
TN_EXPORT void TnDeviceCenterUnregisterCommandResponseObserver(TnDeviceCenterRef center, void* observer,
                                                               TnStringRef deviceName);
TN_EXPORT void TnDeviceCenterAddControlResponseObserver(TnDeviceCenterRef center, void* observer,
                                                        TnDeviceCenterControlResponseCallbackPtr callback,
                                                        unsigned char flag);
TN_EXPORT void TnDeviceCenterAddControlResponseObserverForDevice(
    TnDeviceCenterRef center, void* observer, TnStringRef deviceName,
    TnDeviceCenterControlResponseCallbackPtr callback, unsigned char flag);
TN_EXPORT void TnDeviceCenterRemoveControlResponseObserver(TnDeviceCenterRef center, void* observer);

TN_EXPORT TnBool TnDeviceCenterRegisterSystemMessageObserver(
    TnDeviceCenterRef center, void* observer, TnDeviceCenterSystemMessageObserverCallback callback,
    unsigned char flag);
TN_EXPORT void TnDeviceCenterAddSystemMessageObserver(TnDeviceCenterRef center, void* observer,
                                                      TnDeviceCenterSystemMessageCallbackPtr callback,
                                                      unsigned char flag);
TN_EXPORT void TnDeviceCenterUnregisterSystemMessgeObserver(TnDeviceCenterRef center, void* observer);
TN_EXPORT void TnDeviceCenterRemoveSystemMessageObserver(TnDeviceCenterRef center, void* observer);

// Kept for source compatibility: they only log that they are not implemented.
TN_EXPORT void TnDeviceCenterAddDeviceAddedObserver(TnDeviceCenterRef center, void* observer, void* callback);
TN_EXPORT void TnDeviceCenterAddDeviceRemovedObserver(TnDeviceCenterRef center, void* observer,
                                                      void* callback);
TN_EXPORT void TnDeviceCenterRemoveDeviceAddedObserver(TnDeviceCenterRef center, void* observer);
TN_EXPORT void TnDeviceCenterRemoveDeviceRemovedObserver(TnDeviceCenterRef center, void* observer);

// ---- Commands. Sends never fail to the caller: frames wait for the connection.

// +0 (autoreleased): the receipt of the command sent to the device.
TN_EXPORT TnReceiptRef TnDeviceSendCommand(TnDeviceRef device, TnDeviceCommandRef command);
// Each send takes a fresh receipt, so a command object may be sent again; each send is answered on its
// own. The callback runs once on the main run loop: with the service's response, or with code -1024
// after timeout seconds, when the connection drops or when the center is destroyed. A timeout of 0 or
// less waits without limit (but still ends on a drop). A device whose center is gone is answered with
// -1024 at once, on the calling thread.
TN_EXPORT void TnDeviceSendCommandWithCallback(TnDeviceRef device, TnDeviceCommandRef command,
                                               TnDeviceCommandResponseCallback callback, void* target,
                                               double timeout);
TN_EXPORT TnReceiptRef TnDeviceSendCalibrateCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendConnectCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendStatusCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendSetAttributeCommand(TnDeviceRef device, TnStringRef key, TnTypeRef value);
TN_EXPORT TnReceiptRef TnDeviceSendAutoCalibratesOnButtonPressCommand(TnDeviceRef device, TnBool flag);
TN_EXPORT TnReceiptRef TnDeviceSendEnableCommand(TnDeviceRef device, TnBool enable);
TN_EXPORT TnReceiptRef TnDeviceSendDisconnectCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendMeasureCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendSetModeCommand(TnDeviceRef device, TnStringRef mode);
TN_EXPORT TnReceiptRef TnDeviceSendGetSupportedCommandsCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendLockCommand(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceSendUnlockCommand(TnDeviceRef device);
// The driver side: publish a device's state, announce that it closed, answer a command (the answer goes
// back through the center the command arrived on).
TN_EXPORT void TnDevicePostStatus(TnDeviceRef device);
TN_EXPORT void TnDevicePostClose(TnDeviceRef device);
TN_EXPORT void TnDeviceCommandResponsePost(TnDeviceCommandResponseRef response);
// The older names of the senders above; connect and disconnect do nothing and return null.
TN_EXPORT TnReceiptRef TnDeviceDoCalibrate(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceDoStatus(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceDoMeasure(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceDoEnable(TnDeviceRef device, TnBool flag);
TN_EXPORT TnReceiptRef TnDeviceDoSetMode(TnDeviceRef device, TnStringRef mode);
TN_EXPORT TnReceiptRef TnDeviceDoCommand(TnDeviceRef device, TnDeviceCommandRef command);
TN_EXPORT TnReceiptRef TnDeviceDoConnect(TnDeviceRef device);
TN_EXPORT TnReceiptRef TnDeviceDoDisconnect(TnDeviceRef device);
// Sends the command as it is: receipt and timestamp untouched.
TN_EXPORT void TnDeviceCenterForwardCommand(TnDeviceCenterRef center, TnDeviceCommandRef command);

// ---- Targeted responses: a command waiting for its answer, as TnDeviceSendCommandWithCallback keeps
// one per send. The center is held weakly (a response outliving it finds it gone).
typedef void (*TnTargetedResponseTimeoutCallback)(TnTargetedResponseRef response);
// +1, any thread: retains the command; null without a command.
TN_EXPORT TnTargetedResponseRef TnTargetedResponseCreate(TnDeviceCommandRef command, TnDeviceCenterRef center,
                                                         void* target,
                                                         TnDeviceCommandResponseCallback callback,
                                                         TnTargetedResponseTimeoutCallback timeoutCallback,
                                                         double timeout);
// Any thread: a one-shot timer on the main run loop calls timeoutCallback timeout seconds from now (the
// timer keeps the response alive); nothing when timeout is 0 or less. A second start replaces the first.
TN_EXPORT void TnTargetedResponseStartTimeoutTimer(TnTargetedResponseRef response);
// Any thread: cancels the timer, if any.
TN_EXPORT void TnTargetedResponseStopTimeoutTimer(TnTargetedResponseRef response);

// ---- Run loop, messages, version.

// The main run loop, on which every event of a center arrives. It lives for the whole process.
typedef struct __TnRunLoop* TnRunLoopRef;

// +0: the main run loop; null for a null center.
TN_EXPORT TnRunLoopRef TnDeviceCenterGetRunLoop(TnDeviceCenterRef center);
// The run functions run the loop on the calling thread: its owner (the thread that initialised the
// library), or any thread while no other thread is running it. Where another thread runs it they
// only wake it.
// One pass that does not sleep over what is due now.
TN_EXPORT void TnRunLoopRunOnce(TnRunLoopRef loop);
// Runs for up to seconds, returning early when stopped; false when another thread runs the loop.
TN_EXPORT TnBool TnRunLoopRunForSeconds(TnRunLoopRef loop, double seconds);
// Any thread: makes the innermost run return (or the next run, when none is under way).
TN_EXPORT void TnRunLoopStop(TnRunLoopRef loop);
// Any thread: makes a sleeping loop run a pass.
TN_EXPORT void TnRunLoopWakeUp(TnRunLoopRef loop);

TN_EXPORT void TnDeviceCenterRunLoop(TnDeviceCenterRef center);
TN_EXPORT void TnDeviceCenterStopRunLoop(TnDeviceCenterRef center);
// Any thread: lets pending work of the main run loop run without blocking. While no thread runs the
// main loop, the calling thread runs its passes; otherwise the running thread is asked to.
TN_EXPORT void TnDeviceCenterRunLoopOnce(TnDeviceCenterRef center);
TN_EXPORT void TnDeviceCenterPostMessage(TnDeviceCenterRef center, TnDeviceMessageRef message);
TN_EXPORT void TnDeviceCenterPostSimpleMessage(TnDeviceCenterRef center, TnStringRef title,
                                               TnStringRef content);
TN_EXPORT void TnDeviceCenterPostInteractiveMessage(TnDeviceCenterRef center, TnStringRef title,
                                                    TnStringRef content, TnStringRef iconPath,
                                                    TnStringRef launchPath);
// +0: the display name given for the center, else the host name.
TN_EXPORT TnStringRef TnDeviceCenterGetComputerName(TnDeviceCenterRef center);
// +0: the library's version, e.g. "0.1.0"; NULL asks without a center.
TN_EXPORT TnStringRef TnDeviceCenterGetVersion(TnDeviceCenterRef center);
TN_EXPORT void TnDeviceCenterGetVersionValues(TnDeviceCenterRef center, uint32_t* major, uint32_t* minor,
                                              uint32_t* patch, uint32_t* build);

TN_EXTERN_C_END
