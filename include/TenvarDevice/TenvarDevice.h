// SPDX-License-Identifier: MIT
// Umbrella header: the whole C-level interface of the TenvarDevice library.
#pragma once

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnBase.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnData.h>
#include <TenvarDevice/TnDevice.h>
#include <TenvarDevice/TnDeviceCenter.h>
#include <TenvarDevice/TnDeviceCenterBrowser.h>
#include <TenvarDevice/TnDeviceCommand.h>
#include <TenvarDevice/TnDeviceCommandResponse.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDeviceMessage.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnFileUtilities.h>
#include <TenvarDevice/TnHardwareDevice.h>
#include <TenvarDevice/TnHardwareManager.h>
#include <TenvarDevice/TnHashTable.h>
#include <TenvarDevice/TnLibrary.h>
#include <TenvarDevice/TnLocalNotification.h>
#include <TenvarDevice/TnLog.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnNumber.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
