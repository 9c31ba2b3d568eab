// Win32 calls forwarded to the application process: the argument
// descriptors, the packed argument block, the buffers that carry strings and
// structures into the application's reach and back, and the per-signature
// forwarders that the emulated Win32 functions call. The calling task's
// last error travels with the request and comes back with the answer.
#pragma once

#include "krnl0lib/dataservices/rpcconnection.h"

#include <cstdint>
#include <initializer_list>

namespace QXC {

// A block of the calling task's connection that holds a copy of size bytes
// of target: copied in when made (unless output only), copied back into
// target when destroyed (when out or in/out), always bounded by the
// caller's size. Buffers of kRpcLargeBuffer bytes or more live in a block
// the application allocates (filled from target) and come back by a copy
// request; valid() is false when no block could be had.
class RpcBuffer {
 public:
  static constexpr int32_t kRpcLargeBuffer = 4096;
  enum Direction : uint8_t { kIn = 1, kOut = 2, kInOut = 3 };

  RpcBuffer(void* target, int32_t size, Direction direction);
  explicit RpcBuffer(const char* text);
  explicit RpcBuffer(const char16_t* text);
  ~RpcBuffer();
  RpcBuffer(const RpcBuffer&) = delete;
  RpcBuffer& operator=(const RpcBuffer&) = delete;

  bool valid() const { return target_ == nullptr || block_ != nullptr; }
  // The block copied into the target now (bounded by the target's size).
  void copyBack();
  // Frees the block without the copy back of the destructor.
  void releaseWithoutCopy();
  void* block() const { return block_; }
  uint64_t remoteAddress() const;

 private:
  RpcConnection* connection_ = nullptr;
  void* target_ = nullptr;
  void* block_ = nullptr;
  int32_t size_ = 0;
  uint8_t inApplication_ = 0;
  Direction direction_ = kIn;
};

#pragma pack(push, 1)
struct RpcArg {
  uint8_t pointer;  // 1: translated by RpcConnection::toRemote
  int32_t size;     // 4 or 8
  RpcBuffer* buffer;
  int64_t value;
};
#pragma pack(pop)
static_assert(sizeof(RpcArg) == 21);

class RpcArgList {
 public:
  RpcArgList(std::initializer_list<RpcArg*> arguments);
  ~RpcArgList();
  RpcArgList(const RpcArgList&) = delete;
  RpcArgList& operator=(const RpcArgList&) = delete;

  // Packs the slots into a block of the calling task's connection; false
  // when no block could be had.
  bool pack();

  RpcArg** arguments = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  uint8_t owns = 0;
  uint8_t reverse = 0;
  int32_t slotCount = 0;
  uint64_t* block = nullptr;
  RpcConnection* connection = nullptr;
};

// The failure status of every forward that did not reach the application.
constexpr int32_t kRpcForwardFailed = 0x10210000;

// dllName!exportName called in the application with the packed list; 0 and
// the function's value in result, or the failure's status (result kept).
int32_t _rpcCallFunction(RpcConnection* connection, RpcArgList& list, const char* dllName, const char* exportName,
                         uint64_t* result);

namespace W32 {

// The argument kinds.
inline RpcArg _rpcValue4(uint32_t value) { return RpcArg{0, 4, nullptr, int64_t(int32_t(value))}; }
inline RpcArg _rpcValue8(uint64_t value) { return RpcArg{0, 8, nullptr, int64_t(value)}; }
inline RpcArg _rpcPointer(uint64_t value) { return RpcArg{1, 8, nullptr, int64_t(value)}; }
inline RpcArg _rpcBuffer(const RpcBuffer& buffer) {
  return RpcArg{1, 8, nullptr, int64_t(uintptr_t(buffer.block()))};
}

// The forward record of one call.
struct _RpcForwardRecord {
  RpcConnection* connection = nullptr;
  const char* dllName = nullptr;
  const char* exportName = nullptr;
  int64_t result = 0;
  int32_t status = 0;
};

// One forward with the descriptors given; the value the application's
// function returned, 0 when the forward failed. status receives the status.
uint64_t _forward(const char* dllName, const char* exportName, std::initializer_list<RpcArg> arguments,
                  int32_t* status = nullptr);

// The signature tags of the forwarders used here.
struct Void;           // ()
struct Handle;         // P
struct String;         // S (narrow)
struct WideString;     // S (wide)
struct Ptr_U32;        // B, V4
struct U32_Ptr;        // V4, B
struct U32;            // V4
struct U32_U32;        // V4, V4
struct VersionInfo;    // IO276
struct VersionInfoEx;  // IO284
struct QX_loadKernel;  // IO4, S, S, P, V4

template <typename Signature>
struct _RpcForward;

template <>
struct _RpcForward<Void> {
  static uint64_t call(const char* dll, const char* name) { return _forward(dll, name, {}); }
};
template <>
struct _RpcForward<Handle> {
  static uint64_t call(const char* dll, const char* name, uint64_t handle) {
    return _forward(dll, name, {_rpcPointer(handle)});
  }
};
template <>
struct _RpcForward<U32> {
  static uint64_t call(const char* dll, const char* name, uint32_t value) {
    return _forward(dll, name, {_rpcValue4(value)});
  }
};
template <>
struct _RpcForward<U32_U32> {
  static uint64_t call(const char* dll, const char* name, uint32_t first, uint32_t second) {
    return _forward(dll, name, {_rpcValue4(first), _rpcValue4(second)});
  }
};
template <>
struct _RpcForward<String> {
  static uint64_t call(const char* dll, const char* name, const char* text);
};
template <>
struct _RpcForward<WideString> {
  static uint64_t call(const char* dll, const char* name, const char16_t* text);
};
template <>
struct _RpcForward<Ptr_U32> {
  // buffer: in/out of bytes bytes; value the 32-bit argument.
  static uint64_t call(const char* dll, const char* name, void* buffer, int32_t bytes, uint32_t value);
};
template <>
struct _RpcForward<U32_Ptr> {
  static uint64_t call(const char* dll, const char* name, uint32_t value, void* buffer, int32_t bytes);
};
template <>
struct _RpcForward<QX_loadKernel> {
  // The application's user-mode library loads dllName for its process;
  // handle receives the kernel handle, status the forward's status (a
  // result of 0 means success there, so a failed forward must be told apart).
  static uint64_t call(const char* dll, const char* name, int32_t* handle, const char* dllName,
                       const char* initProcName, uint64_t arguments, uint32_t flags, int32_t* status);
};
template <>
struct _RpcForward<VersionInfo> {
  static uint64_t call(const char* dll, const char* name, void* record, int32_t bytes);
};

}  // namespace W32
}  // namespace QXC
