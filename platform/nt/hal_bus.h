// The HAL's bus-data routines over the simulated PCI bus.
#pragma once

#include "nt/types.h"

enum BUS_DATA_TYPE : int32_t {
  ConfigurationSpaceUndefined = -1,
  Cmos = 0,
  EisaConfiguration = 1,
  Pos = 2,
  CbusConfiguration = 3,
  PCIConfiguration = 4,
};

// The slot number of a PCI function: device in bits 0-4, function in bits 5-7.
constexpr ULONG PCI_SLOT_DEVICE_MASK = 0x1F;
constexpr ULONG PCI_SLOT_FUNCTION_SHIFT = 5;

// Copies up to length bytes of the configuration space of (bus, slot) from
// offset 0. Returns the bytes copied: 0 when the bus does not exist, 2 (the
// vendor id 0xFFFF) when the slot holds no function. Other bus data types
// return 0.
ULONG HalGetBusData(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer, ULONG length);
ULONG HalGetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length);
// Writes up to length bytes from offset; returns the bytes written (0 for a
// missing bus or function).
ULONG HalSetBusDataByOffset(BUS_DATA_TYPE busDataType, ULONG busNumber, ULONG slotNumber, PVOID buffer,
                            ULONG offset, ULONG length);
