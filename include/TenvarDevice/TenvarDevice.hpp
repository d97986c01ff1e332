// SPDX-License-Identifier: MIT
// The whole library for C++ programs: the C interface, tn::Ref, and the binding layer of classes
// with closures (TdDeviceCenter, TdDevice, TdCommand, TdCommandResponse, TdMeasurement, ...).
#pragma once

#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TdCommand.h>
#include <TenvarDevice/TdDevice.h>
#include <TenvarDevice/TdDeviceCenter.h>
#include <TenvarDevice/TdDeviceCenterBrowser.h>
#include <TenvarDevice/TdDeviceObserver.h>
#include <TenvarDevice/TdMeasurement.h>
#include <TenvarDevice/TdRunLoop.h>
#include <TenvarDevice/TdType.h>
#include <TenvarDevice/TenvarDevice.h>
