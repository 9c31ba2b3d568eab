// Result codes of the driver interface.
//
// A result code is a signed 32-bit value, 0 for success:
//   bits 31-30  the severity bits of a Windows status folded into the code (0 when none)
//   bits 29-16  the error number; callers compare codes by this number alone
//   bits 15-12  sub-code: the 1-based parameter index of a parameter error, or a number
//               that tells apart several failures of one operation
//   bits 11-0   detail: low bits of a folded status, a dispatch slot, a reason, a count
#pragma once

#include <cstdint>

using QXError = int32_t;

// Plain codes of the error families (sub-code and detail 0).
constexpr QXError QXERROR_SUCCESS = 0;
// An index or an address range past what exists; sub-code 1: no export of that name.
constexpr QXError QXERROR_OUT_OF_RANGE = 0x10050000;
constexpr QXError QXERROR_BAD_PARAMETER = 0x10060000;
constexpr QXError QXERROR_INTERNAL = 0x10080000;
constexpr QXError QXERROR_INVALID_ADDRESS = 0x10090000;
constexpr QXError QXERROR_NOT_SUPPORTED = 0x100A0000;
constexpr QXError QXERROR_NO_MEMORY = 0x100C0000;
constexpr QXError QXERROR_INVALID_HANDLE = 0x10110000;
constexpr QXError QXERROR_BAD_CALL = 0x10120000;
constexpr QXError QXERROR_REGISTRY = 0x10130000;
constexpr QXError QXERROR_ACCESS_FAILED = 0x10160000;
// A shared child that does not exist and was given nothing to create it with.
constexpr QXError QXERROR_NOT_CREATED = 0x10170000;
// A feature turned off by the driver's configuration (switching devices).
constexpr QXError QXERROR_DISABLED = 0x10180000;
constexpr QXError QXERROR_ALREADY_IN_USE = 0x10190000;
constexpr QXError QXERROR_BUFFER_FULL = 0x101A0000;
constexpr QXError QXERROR_TERMINATED = 0x101D0000;
// A file or module asked for is absent; sub-code 1: a directory.
constexpr QXError QXERROR_FILE_NOT_FOUND = 0x101E0000;
constexpr QXError QXERROR_NOT_FOUND = 0x101F0000;
constexpr QXError QXERROR_FAILED = 0x10210000;
constexpr QXError QXERROR_ABORTED = 0x10220000;
constexpr QXError QXERROR_TIMEOUT = 0x10230000;
// A step that cannot run yet and is taken up later; an optional hardware component may
// fail with it without failing the activation.
constexpr QXError QXERROR_DEFERRED = 0x10250000;
constexpr QXError QXERROR_DEVICE_OBJECT = 0x10260000;
// The device behind an endpoint or a virtual USB device is gone or stopping.
constexpr QXError QXERROR_DEVICE_GONE = 0x10270000;
constexpr QXError QXERROR_NOT_IMPLEMENTED = 0x10290000;
constexpr QXError QXERROR_TRANSFER = 0x102A0000;
constexpr QXError QXERROR_NOT_READY = 0x10370000;
constexpr QXError QXERROR_PENDING = 0x10390000;
// More processors than supported; the count stands in the detail bits.
constexpr QXError QXERROR_TOO_MANY_CPUS = 0x103B0000;
constexpr QXError QXERROR_WRONG_CONTEXT = 0x103C0000;
constexpr QXError QXERROR_FILE = 0x103D0000;
constexpr QXError QXERROR_INTERRUPT_SETUP = 0x103E0000;
constexpr QXError QXERROR_SHARED_INTERRUPT = 0x103F0000;
constexpr QXError QXERROR_NO_REALTIME = 0x10400000;
constexpr QXError QXERROR_UNSUPPORTED_DEVICE = 0x10410000;
constexpr QXError QXERROR_LINE = 0x10440000;
constexpr QXError QXERROR_STACK_CORRUPTION = 0x10450000;
constexpr QXError QXERROR_BAD_VALUE = 0x10460000;
constexpr QXError QXERROR_NAME_TOO_LONG = 0x10480000;
// Real time is already claimed by another instance of the driver.
constexpr QXError QXERROR_REALTIME_CLAIMED = 0x10490000;
constexpr QXError QXERROR_BAD_INDEX = 0x104C0000;
// The real-time connector's device could not be set up; sub-code: the step that failed.
constexpr QXError QXERROR_REALTIME_DEVICE = 0x104D0000;
constexpr QXError QXERROR_NO_PACKETS = 0x104E0000;
// Recorded in a process when RPC ends one of its tasks; sub-code: 0 no
// connection could be made, 1 its connection was abandoned, 2 RPC not
// enabled (a connection wanted), 3 RPC not enabled (a release), 4 a
// connection without its window.
constexpr QXError QXERROR_RPC_TASK_ENDED = 0x104F0000;
constexpr QXError QXERROR_EXCEPTION_DISPATCH = 0x10500000;
constexpr QXError QXERROR_NO_VECTOR = 0x10510000;
constexpr QXError QXERROR_WRONG_TYPE = 0x10520000;
// Several items match where one is wanted.
constexpr QXError QXERROR_AMBIGUOUS = 0x10530000;
constexpr QXError QXERROR_FEATURE_NOT_SUPPORTED = 0x10550000;
// The process has not enabled RPC.
constexpr QXError QXERROR_RPC_NOT_ENABLED = 0x110A0000;
// A name that refers to no object of the wanted kind.
constexpr QXError QXERROR_NOT_AN_OBJECT = 0x110F0000;
constexpr QXError QXERROR_TOO_MANY = 0x11110000;
// A module or interface that the operation needs is absent.
constexpr QXError QXERROR_MISSING_MODULE = 0x11120000;
// Physical memory could not be viewed from an application; sub-code 1 opening the
// section, 3 mapping the view.
constexpr QXError QXERROR_MAP_VIEW = 0x12000000;
constexpr QXError QXERROR_MAPPING_MEMORY = 0x12030000;
// A buffer could not be described by a memory descriptor list.
constexpr QXError QXERROR_NO_MDL = 0x12040000;
constexpr QXError QXERROR_IDT = 0x13010000;
constexpr QXError QXERROR_NO_BUS = 0x14010000;
// The bus slot holds no device.
constexpr QXError QXERROR_NO_DEVICE = 0x14020000;
constexpr QXError QXERROR_DISABLE_REFUSED = 0x16020000;
constexpr QXError QXERROR_ENABLE_REFUSED = 0x16030000;
// A one-shot timer was cancelled before it fired.
constexpr QXError QXERROR_CANCELLED = 0x16060000;
// A timer refused to start, to change its period or to be cancelled.
constexpr QXError QXERROR_TIMER_REFUSED = 0x16090000;
// A Windows wait ended without its object being signalled.
constexpr QXError QXERROR_WAIT_FAILED = 0x17020000;
// Memory could not be mapped into the application.
constexpr QXError QXERROR_APP_MAPPING = 0x17050000;
constexpr QXError QXERROR_NOT_SIGNALED = 0x17090000;
constexpr QXError QXERROR_NO_DATA = 0x170B0000;
// The calling processor already holds the lock.
constexpr QXError QXERROR_ALREADY_HELD = 0x170C0000;
// An image file is not one this system loads (not a PE file of this machine).
constexpr QXError QXERROR_BAD_IMAGE = 0x18040000;
// An image could not be brought into its loaded form.
constexpr QXError QXERROR_IMAGE_LOAD = 0x18050000;
// An image file that the process has loaded already.
constexpr QXError QXERROR_IMAGE_LOADED = 0x18060000;
// USB transfers on an XHCI controller: a transfer error of the control ring
// (or-ed with the completion code), any other completion code (added), a
// failed command (added), a received packet dropped for want of a spare, a
// transfer error of an endpoint ring (added).
constexpr QXError QXERROR_USB_TRANSFER = 0x2A000000;
constexpr QXError QXERROR_XHCI = 0x2A010000;
constexpr QXError QXERROR_XHCI_COMMAND = 0x2A020000;
constexpr QXError QXERROR_USB_DROPPED = 0x2A040000;
constexpr QXError QXERROR_USB_ENDPOINT = 0x2A050000;
// A processor exception in a real-time task: the vector stands in the low byte of the
// error number (0x3F00 + vector).
constexpr QXError QXERROR_CPU_EXCEPTION = 0x3F000000;

// The error number of a code: what callers compare.
constexpr int qxErrorNumber(QXError code) {
  return static_cast<int>((static_cast<uint32_t>(code) >> 16) & 0x3FFF);
}

// The sub-code (bits 15-12) and the detail (bits 11-0).
constexpr int qxErrorSubCode(QXError code) {
  return static_cast<int>((static_cast<uint32_t>(code) >> 12) & 0xF);
}
constexpr int qxErrorDetail(QXError code) {
  return static_cast<int>(static_cast<uint32_t>(code) & 0xFFF);
}

// True when code belongs to the family whose plain code is family.
constexpr bool qxErrorIs(QXError code, QXError family) {
  return qxErrorNumber(code) == qxErrorNumber(family);
}

// A family's code with a sub-code and a detail.
constexpr QXError qxErrorCode(QXError family, int subCode, int detail = 0) {
  return static_cast<QXError>((static_cast<uint32_t>(family) & 0xFFFF0000u) |
                              ((static_cast<uint32_t>(subCode) & 0xF) << 12) |
                              (static_cast<uint32_t>(detail) & 0xFFF));
}

// The processor-exception code of a vector.
constexpr QXError qxCpuExceptionCode(int vector) {
  return static_cast<QXError>(static_cast<uint32_t>(QXERROR_CPU_EXCEPTION) +
                              ((static_cast<uint32_t>(vector) & 0xFF) << 16));
}

// Folding a Windows status into a code.
//
// The usual form keeps the status's severity bits and its low 12 bits under a family
// number and a sub-code, so the code says which operation failed and still carries
// what Windows answered.
constexpr QXError qxFoldStatus(int32_t status, QXError family, int subCode) {
  const uint32_t mark = (static_cast<uint32_t>(family) & 0x3FFF0000u) |
                        ((static_cast<uint32_t>(subCode) & 0xF) << 12);
  return static_cast<QXError>((static_cast<uint32_t>(status) & (mark | 0xC0000FFFu)) | mark);
}

// The whole status or-ed into a family's code, so every bit that Windows set stays set
// (the registry writes, the connection of an interrupt).
constexpr QXError qxFoldWholeStatus(int32_t status, QXError family, int subCode = 0) {
  return static_cast<QXError>(static_cast<uint32_t>(status) |
                              static_cast<uint32_t>(qxErrorCode(family, subCode)));
}

// The whole status under the internal number (the counted-string conversions).
constexpr QXError qxFoldStatusInternal(int32_t status) {
  return qxFoldWholeStatus(status, QXERROR_INTERNAL);
}

// The low 16 bits of the status under the number 0x1000 (creation of the switch
// filter device).
constexpr QXError qxFoldStatusLow16(int32_t status) {
  return static_cast<QXError>((static_cast<uint32_t>(status) & 0xD000FFFFu) | 0x10000000u);
}
