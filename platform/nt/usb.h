// What the USB stack of Windows asks of a USB device's bus driver: the
// internal control codes, the URB header with its status, the records the
// port queries fill, and the interface GUIDs of the USBDI and hub bus
// interfaces.
#pragma once

#include "nt/types.h"

#include <cstddef>
#include <cstdint>

// These codes follow the CTL_CODE layout: device type from bit 16, function number from bit 2,
// transfer method in the low two bits. 0x220013 is thus device type 0x22, function 4, method 3
// (neither), while 0x220420 is function 0x108 with method 0 (buffered).
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;
constexpr ULONG IOCTL_INTERNAL_USB_RECORD_FAILURE = 0x22002B;
constexpr ULONG IOCTL_INTERNAL_USB_GET_BUS_INFO = 0x220420;
constexpr ULONG IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE_EX = 0x220437;
constexpr ULONG IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS = 0x22043F;

using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
// The literal is unsigned and the cast makes it negative, so a test for values below zero catches
// this and the codes after it, including 0x80000800. These numbers are separate from NTSTATUS
// although both are 32-bit signed: the same value means something else there, so convert rather
// than copy.
constexpr USBD_STATUS USBD_STATUS_STALL_PID = LONG(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = LONG(0xC0000E00);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = LONG(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = LONG(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = LONG(0x80000800);

struct URB_HEADER {
  USHORT Length;
  // Selects which request structure the block really is; Length gives its size in bytes.
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};
// The fields end at 20 and tail padding brings the header to 24, which is where the first field
// after Hdr begins in every request that embeds it.
static_assert(sizeof(URB_HEADER) == 24 && offsetof(URB_HEADER, Status) == 4);

struct USB_BUS_NOTIFICATION {
  ULONG NotificationType;
  ULONG TotalBandwidth;
  ULONG ConsumedBandwidth;
  ULONG ControllerNameLength;
};

struct USB_TOPOLOGY_ADDRESS {
  ULONG PciBusNumber;
  ULONG PciDeviceNumber;
  ULONG PciFunctionNumber;
  ULONG Reserved;
  USHORT RootHubPortNumber;
  // One entry for each external hub on the way to the device; USB allows at most five in a chain.
  USHORT HubPortNumber[5];
  USHORT Reserved2;
};
// The fields add up to 30 bytes, and alignment to four rounds them up to 32.
static_assert(sizeof(USB_TOPOLOGY_ADDRESS) == 32);

constexpr USHORT USB_BUSIF_HUB_VERSION_9 = 9;
constexpr size_t kUsbHubInterfaceV9Size = 328;
constexpr size_t kUsbdiInterfaceSize = 96;
// An index in words, not a byte offset. With eight-byte words the version 9 interface is 41 words
// long, and this one starts at byte 80.
constexpr int kUsbHubDeviceInformationRoutine = 10;  // word of the query-device-information routine

// The hub interface's query-device-information routine.
using PUSB_BUSIFFN_GET_DEVICE_INFORMATION = NTSTATUS (*)(PVOID busContext, PVOID deviceHandle, PVOID buffer,
                                                         ULONG bufferLength, ULONG* lengthReturned);
// The USBDI interface's query-controller-type routine.
using PUSB_BUSIFFN_QUERY_CONTROLLER_TYPE = NTSTATUS (*)(PVOID busContext, ULONG* hcdiOptionFlags,
                                                        USHORT* pciVendorId, USHORT* pciDeviceId,
                                                        UCHAR* pciClass, UCHAR* pciSubClass, UCHAR* pciRevisionId,
                                                        UCHAR* pciProgIf);

// Declared inline so that every translation unit shares one object; compare GUIDs by value with
// the operator== from nt/types.h.
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {0xb1a96a13, 0x3de0, 0x4574, {0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6}};
inline constexpr GUID USB_BUS_INTERFACE_HUB_GUID = {0xb2bb8c0a, 0x5ab4, 0x11d3, {0xa8, 0xcd, 0x00, 0xc0, 0x4f, 0x68, 0x74, 0x7a}};
inline constexpr GUID USB_BUS_INTERFACE_USBC_CONFIGURATION_GUID = {0xbfc3f363, 0x8ba1, 0x4c7b, {0x97, 0xba, 0x9b, 0x12, 0xb1, 0xca, 0x13, 0x2f}};
inline constexpr GUID USB_BUS_INTERFACE_HUB_MINIDUMP_GUID = {0xd74bd695, 0x5916, 0x4a8a, {0x9a, 0xd6, 0x5b, 0x20, 0x7f, 0x45, 0x30, 0x65}};
inline constexpr GUID GUID_BUS_TYPE_USB = {0x9d7debbc, 0xc85d, 0x11d1, {0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a}};
