// The USB request blocks a function driver submits to a USB device's PDO
// beyond the common header: selecting a configuration or an interface, bulk
// transfers, descriptor reads and class requests, with the interface and
// pipe records the bus driver fills.
#pragma once

#include "nt/mm.h"
#include "nt/types.h"
#include "nt/usb.h"

#include <cstddef>
#include <cstdint>

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
// Bulk and interrupt transfers share one code; the pipe handle in the request tells which endpoint
// is meant.
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;

// Transfer flags are bits to be combined: 0x3 asks for an inbound transfer that may end short
// without counting as an error.
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x2;

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;

enum USBD_PIPE_TYPE : int32_t {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// The host controller driver's scratch words in a transfer request.
struct URB_HCD_AREA {
  // Eight pointers, 64 bytes on a 64-bit build. The requests below that embed it place it at
  // offset 64, so their fields after it start at 128.
  PVOID Reserved8[8];
};

struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24 && offsetof(USBD_PIPE_INFORMATION, PipeHandle) == 8 &&
              offsetof(USBD_PIPE_INFORMATION, MaximumTransferSize) == 16);

// A variable record: NumberOfPipes pipe records follow in place of the one.
struct USBD_INTERFACE_INFORMATION {
  // Size in bytes of this record with all its pipes. The fixed part is 24 bytes and each pipe adds
  // 24, so one pipe gives 48 and three give 96.
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  // sizeof already counts one pipe, so allocate room for NumberOfPipes - 1 more; indexing past the
  // first entry is valid only within such an allocation.
  USBD_PIPE_INFORMATION Pipes[1];
};
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48 && offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);

struct URB_SELECT_CONFIGURATION {
  // Each request structure here starts with the header, so a receiver can read Hdr.Function first
  // and then choose the layout to view the block as.
  URB_HEADER Hdr;
  PVOID ConfigurationDescriptor;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  // Must stay the last member, because its pipe records run on past the end of the structure.
  USBD_INTERFACE_INFORMATION Interface;
};
static_assert(offsetof(URB_SELECT_CONFIGURATION, Interface) == 40);

struct URB_SELECT_INTERFACE {
  URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};
// There is no descriptor pointer as in URB_SELECT_CONFIGURATION, so the interface record sits
// eight bytes earlier, at 32 instead of 40.
static_assert(offsetof(URB_SELECT_INTERFACE, Interface) == 32);

struct URB_BULK_OR_INTERRUPT_TRANSFER {
  URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  PVOID UrbLink;
  URB_HCD_AREA hca;
};
static_assert(sizeof(URB_BULK_OR_INTERRUPT_TRANSFER) == 128 &&
              offsetof(URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 36 &&
              offsetof(URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferMDL) == 48);

struct URB_CONTROL_DESCRIPTOR_REQUEST {
  URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  PVOID UrbLink;
  URB_HCD_AREA hca;
  USHORT Reserved1;
  // The low byte of the setup packet's wValue, with DescriptorType as the high byte. String
  // descriptor 2 is stored as the bytes 2, 3 and reads as 0x0302 on a little-endian host, so the
  // order of these two fields matters.
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};
static_assert(sizeof(URB_CONTROL_DESCRIPTOR_REQUEST) == 136 &&
              offsetof(URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130 &&
              offsetof(URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 131);

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  MDL* TransferBufferMDL;
  PVOID UrbLink;
  URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  // Lies at offset 130, where the descriptor request keeps Index and DescriptorType, and the
  // 16-bit Index after it matches LanguageId at 132. Both layouts thus hold the setup packet's
  // wValue and wIndex in the same places.
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};
static_assert(sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
