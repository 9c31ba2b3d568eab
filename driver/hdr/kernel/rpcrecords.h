// The records of the remote-procedure-call channel: one pipe item each, in
// pipes shared with the application. Requests have even type numbers, their
// answers the number + 1. Both sides build a record in an 80-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// Defines the wire layout of the calls, callbacks, memory operations and connection set-up that
// pass between the kernel side and the application. Each record starts with a 32-bit type, which
// tells the reader which struct to apply to the rest; in the answers a 32-bit status follows it.
// Addresses travel as 64-bit integers, so their width does not depend on the pointer size of
// either side. The static assertions pin sizes and offsets, because a field moved on one side only
// would be misread by the other.
constexpr int32_t kRpcRecordBytes = 80;
constexpr int32_t kRpcWindowSize = 8192;

enum RpcRecordType : int32_t {
  kRpcCall = 0,
  kRpcCallAnswer = 1,
  kRpcConnect = 2,
  kRpcConnectAnswer = 3,
  kRpcCallback = 6,
  kRpcCallbackReply = 7,
  kRpcCopyToKernel = 8,
  kRpcCopyAnswer = 9,
  kRpcAllocate = 10,
  kRpcAllocateAnswer = 11,
  kRpcFree = 12,
  kRpcFreeAnswer = 13,
  kRpcShare = 14,
  kRpcShareAnswer = 15,
  kRpcMakeThunk = 16,
  kRpcThunkAnswer = 17,
};

// Text flags of a copy to the kernel.
constexpr uint16_t kRpcTextWide = 0x100;
// Shares no bit with the wide flag, so both fit together in the 16-bit flags field as 0x101.
constexpr uint16_t kRpcTextBlock = 0x001;

#pragma pack(push, 1)
// Packing to one byte removes all padding: a call answer takes 20 bytes instead of 24, a copy
// record 30 instead of 32. Fields may therefore lie unaligned.
struct RpcCallRecord {
  int32_t type, zero;
  uint64_t dllName, exportName;
  int32_t lastError, slotCount;
  uint64_t arguments;
};
struct RpcCallAnswer {
  int32_t type, status;
  uint64_t value;
  int32_t lastError;
};
struct RpcCopyRecord {
  int32_t type, zero;
  uint64_t source, destination;
  int32_t count;
  uint16_t flags;
};
struct RpcCopyAnswer {
  int32_t type, status;
  uint64_t kernelAddress;
};
struct RpcAllocateRecord {
  int32_t type, zero;
  uint64_t contents;
  int32_t count;
  uint16_t reserved;
};
// One layout serves both answers, so only the type number tells an allocated address from a
// thunk's.
struct RpcAddressAnswer {  // types 11 and 17
  int32_t type, status;
  uint64_t address;
};
struct RpcFreeRecord {
  int32_t type, zero;
  uint64_t address;
};
struct RpcStatusAnswer {  // type 13
  int32_t type, status;
};
struct RpcShareRecord {
  int32_t type, zero;
  uint64_t address;
  int32_t length;
};
struct RpcShareAnswer {
  int32_t type, status;
  int32_t handle;
};
struct RpcThunkRecord {
  int32_t type, zero;
  uint64_t function;
  int32_t argumentCount, copyKind;
};
// The arguments travel inside the record, unlike those of a call, which has a single 64-bit field
// for them. There is room for six, so argumentCount must not exceed 6.
struct RpcCallbackRecord {
  int32_t type, unused;
  uint64_t function;
  int32_t argumentCount;
  uint64_t arguments[6];
  int32_t lastError;
};
struct RpcCallbackReply {
  int32_t type, status;
  uint64_t value;
  int32_t lastError;
};
struct RpcConnectRecord {
  int32_t type, zero;
  int32_t windowSize;
};
struct RpcConnectAnswer {
  int32_t type, status;
  int32_t threadId, pipe, requestEvent, responseEvent, window;
};
#pragma pack(pop)

static_assert(sizeof(RpcCallRecord) == 40 && offsetof(RpcCallRecord, lastError) == 24 &&
              offsetof(RpcCallRecord, arguments) == 32);
static_assert(sizeof(RpcCallAnswer) == 20 && offsetof(RpcCallAnswer, lastError) == 16);
static_assert(sizeof(RpcCopyRecord) == 30 && offsetof(RpcCopyRecord, count) == 24 && offsetof(RpcCopyRecord, flags) == 28);
static_assert(sizeof(RpcCopyAnswer) == 16);
static_assert(sizeof(RpcAllocateRecord) == 22 && offsetof(RpcAllocateRecord, count) == 16);
static_assert(sizeof(RpcAddressAnswer) == 16);
static_assert(sizeof(RpcFreeRecord) == 16);
static_assert(sizeof(RpcStatusAnswer) == 8);
static_assert(sizeof(RpcShareRecord) == 20 && sizeof(RpcShareAnswer) == 12);
static_assert(sizeof(RpcThunkRecord) == 24 && offsetof(RpcThunkRecord, copyKind) == 20);
// The largest record: 20 bytes of header, 6 * 8 = 48 of arguments and 4 of lastError make 72,
// which leaves 8 of the 80 bytes spare. A seventh argument would just fill the buffer. The array
// starts at offset 20, so its elements are not 8-byte aligned.
static_assert(sizeof(RpcCallbackRecord) == 72 && offsetof(RpcCallbackRecord, arguments) == 20 &&
              offsetof(RpcCallbackRecord, lastError) == 68);
static_assert(sizeof(RpcCallbackReply) == 20);
// The answer is 8 bytes of type and status plus five 32-bit values, 8 + 20 = 28, with window last
// at 24.
static_assert(sizeof(RpcConnectRecord) == 12 && sizeof(RpcConnectAnswer) == 28 &&
              offsetof(RpcConnectAnswer, window) == 24);

// The classic dispatch slots of the application side.
constexpr int32_t kRpcSlotCopyCallbackArgs = 25;
constexpr int32_t kRpcSlotEnable = 33;
constexpr int32_t kRpcSlotReleaseCallbackArgs = 36;
constexpr int32_t kRpcSlotAbandonThread = 74;
constexpr int32_t kRpcSlotNotImplemented = 86;
constexpr int32_t kRpcSlotCopyToApplication = 95;
constexpr int32_t kRpcSlotLockMemory = 101;
constexpr int32_t kRpcSlotDisable = 118;
constexpr int32_t kRpcSlotFillKernelBuffer = 119;

}  // namespace QXC
