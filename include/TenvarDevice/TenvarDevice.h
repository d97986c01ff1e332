// SPDX-License-Identifier: MIT
// Umbrella header: the whole C-level interface of the TenvarDevice library.
#pragma once

#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnString.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnFileUtilities.h>
#include <TenvarDevice/TnLibrary.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCenterBrowser.h>
#include <TenvarDevice/TnHardwareDevice.h>
#include <TenvarDevice/TnHardwareManager.h>
