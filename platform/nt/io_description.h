// Firmware-described devices: IoQueryDeviceDescription over the hardware
// description tree of the registry, which the firmware's detection fills
// (HKLM\HARDWARE\DESCRIPTION\System\MultifunctionAdapter\<bus>\<controller
// class>\<number>, each with "Identifier", "Configuration Data" and
// "Component Information").
#pragma once

#include "nt/io.h"
#include "nt/mm.h"
#include "nt/registry.h"
#include "nt/types.h"

enum CONFIGURATION_TYPE : int32_t {
  ArcSystem = 0,
  CentralProcessor = 1,
  MultiFunctionAdapter = 12,
  SerialController = 17,
  ParallelController = 20,
  PointerController = 21,
  KeyboardController = 22,
  MaximumType = 41,
};

// Indices of the information arrays handed to the callout.
constexpr ULONG IoQueryDeviceIdentifier = 0;
constexpr ULONG IoQueryDeviceConfigurationData = 1;
constexpr ULONG IoQueryDeviceComponentInformation = 2;
constexpr ULONG IoQueryDeviceMaxData = 3;

constexpr ULONG REG_FULL_RESOURCE_DESCRIPTOR = 9;

using PIO_QUERY_DEVICE_ROUTINE = NTSTATUS (*)(PVOID context, UNICODE_STRING* pathName, INTERFACE_TYPE busType,
                                              ULONG busNumber, KEY_VALUE_FULL_INFORMATION** busInformation,
                                              CONFIGURATION_TYPE controllerType, ULONG controllerNumber,
                                              KEY_VALUE_FULL_INFORMATION** controllerInformation,
                                              CONFIGURATION_TYPE peripheralType, ULONG peripheralNumber,
                                              KEY_VALUE_FULL_INFORMATION** peripheralInformation);

// Calls calloutRoutine for every bus of busType (number busNumber when given)
// that has the controller (number controllerNumber when given); the first
// status other than success ends the walk and is returned.
// STATUS_OBJECT_NAME_NOT_FOUND when no bus or controller matched. Peripheral
// queries are not described here: peripheralType must be null.
NTSTATUS IoQueryDeviceDescription(INTERFACE_TYPE* busType, ULONG* busNumber, CONFIGURATION_TYPE* controllerType,
                                  ULONG* controllerNumber, CONFIGURATION_TYPE* peripheralType,
                                  ULONG* peripheralNumber, PIO_QUERY_DEVICE_ROUTINE calloutRoutine, PVOID context);
