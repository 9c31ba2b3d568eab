/*
 * Carries Win32 calls from the driver to the application. An RpcBuffer puts data where the
 * application can reach it, RpcArgList packs the arguments into 8-byte slots, and _forward makes
 * the call and frees the slots. The typed call functions at the end build the buffers as locals,
 * so results are copied back when these are destroyed, after the call has returned. The connection
 * comes from the current task, and without a task nothing is sent.
 */
#include "w32/core/w32forward.h"

#include "kernel/task.h"
#include "krnl0lib/frame/process.h"

#include <cstring>

namespace QXC {

namespace {

// Forwards need a task: its connection is bound to it.
RpcConnection* _connection() { return Task::current() != nullptr ? RpcConnection::current() : nullptr; }

}  // namespace

RpcBuffer::RpcBuffer(void* target, int32_t size, Direction direction)
    : connection_(_connection()), target_(target), size_(size), direction_(direction) {
  // An absent or empty target gets no block, so its remote address is 0 and nothing is copied
  // back.
  if (target == nullptr || size <= 0) {
    target_ = nullptr;
    return;
  }
  if (connection_ == nullptr) return;
  if (size >= kRpcLargeBuffer) {
    // The application allocates the block and fills it from target itself.
    block_ = connection_->alloc(size, target);
    // An address that toRemote leaves unchanged is not one in the application, so the block is
    // given up.
    if (block_ != nullptr && connection_->toRemote(block_) == uint64_t(uintptr_t(block_))) {
      connection_->free(block_);
      block_ = nullptr;
    }
    inApplication_ = block_ != nullptr ? 1 : 0;
    return;
  }
  block_ = connection_->alloc(size, nullptr);
  if (block_ == nullptr) return;
  if (direction & kIn) {
    std::memcpy(block_, target, size_t(size));
  } else {
    // The copy back covers the full size, so bytes the application does not write reach the caller
    // as zeros.
    std::memset(block_, 0, size_t(size));
  }
}

namespace {
// Strings are bounded as names and texts from DLLs are.
constexpr size_t kTextLimit = 0x10000;
}  // namespace

// The terminator is sent too: "abc" takes 4 bytes. The direction must stay kIn, because a copy
// back would write into the caller's constant text.
RpcBuffer::RpcBuffer(const char* text)
    : RpcBuffer(const_cast<char*>(text), text != nullptr ? int32_t(strnlen(text, kTextLimit - 1) + 1) : 0, kIn) {}

namespace {
int32_t _wideBytes(const char16_t* text) {
  if (text == nullptr) return 0;
  int32_t length = 0;
  while (length < int32_t(kTextLimit) - 1 && text[length] != 0) ++length;
  // Counts the terminator: two characters give (2 + 1) * 2 = 6 bytes.
  return (length + 1) * 2;
}
}  // namespace

RpcBuffer::RpcBuffer(const char16_t* text) : RpcBuffer(const_cast<char16_t*>(text), _wideBytes(text), kIn) {}

// Copies back before the block is freed, and does so after a failed call as well, unless
// releaseWithoutCopy ran first.
RpcBuffer::~RpcBuffer() {
  if (block_ == nullptr) return;
  // The copy back is bounded by the caller's size, never by a length the
  // application wrote.
  if (direction_ & kOut) copyBack();
  connection_->free(block_);
}

void RpcBuffer::copyBack() {
  if (block_ == nullptr) return;
  if (inApplication_) {
    // A large block lies in the application's memory and is read through the connection.
    connection_->copyFromApplication(connection_->toRemote(block_), target_, size_);
  } else {
    std::memcpy(target_, block_, size_t(size_));
  }
}

void RpcBuffer::releaseWithoutCopy() {
  if (block_ == nullptr) return;
  connection_->free(block_);
  // Keeps the destructor from copying or freeing the block again.
  block_ = nullptr;
}

uint64_t RpcBuffer::remoteAddress() const {
  return block_ != nullptr && connection_ != nullptr ? connection_->toRemote(block_) : 0;
}

RpcArgList::RpcArgList(std::initializer_list<RpcArg*> list) {
  capacity = int32_t(list.size());
  if (capacity != 0) arguments = new RpcArg*[size_t(capacity)];
  for (RpcArg* argument : list) arguments[count++] = argument;
}

RpcArgList::~RpcArgList() {
  if (owns) {
    // With reverse set and three arguments the order is 2, 1, 0. The pointer array is freed
    // whether or not the arguments are owned.
    for (int32_t i = 0; i < count; ++i) delete arguments[reverse ? count - 1 - i : i];
  }
  delete[] arguments;
}

// On success the block is left to the caller, who frees it through the connection after the call.
// An empty list succeeds without a block.
bool RpcArgList::pack() {
  connection = _connection();
  slotCount = 0;
  block = nullptr;
  if (count == 0) return true;
  if (connection == nullptr) return false;
  // Only 64-bit applications are served (callFunction refuses 32-bit ones):
  // one 8-byte slot per argument.
  block = static_cast<uint64_t*>(connection->alloc(count * 8, nullptr));
  if (block == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) {
    const RpcArg& argument = *arguments[i];
    uint64_t slot = uint64_t(argument.value);
    if (argument.pointer) {
      slot = connection->toRemote(reinterpret_cast<const void*>(uintptr_t(argument.value)));
    } else if (argument.size == 4) {
      // A 4-byte value is sign-extended: 0xFFFFFFFF fills the slot as -1 in 64 bits.
      slot = uint64_t(int64_t(int32_t(argument.value)));
    }
    // Window blocks are 4-byte aligned only.
    std::memcpy(reinterpret_cast<uint8_t*>(block) + 8 * slotCount++, &slot, 8);
  }
  return true;
}

int32_t _rpcCallFunction(RpcConnection* connection, RpcArgList& list, const char* dllName, const char* exportName,
                         uint64_t* result) {
  if (connection == nullptr) return kRpcForwardFailed;
  // A non-zero status of the application passes on unchanged.
  return connection->callFunction(dllName, exportName, list.block, list.slotCount, result);
}

namespace W32 {

uint64_t _forward(const char* dllName, const char* exportName, std::initializer_list<RpcArg> arguments,
                  int32_t* status) {
  _RpcForwardRecord record;
  record.connection = _connection();
  record.dllName = dllName;
  record.exportName = exportName;
  // Room for 13 arguments, the most that one call carries. They are copied because the list holds
  // pointers to arguments that can be changed.
  RpcArg copies[13];
  RpcArg* pointers[13] = {};
  int32_t n = 0;
  bool buffersValid = true;
  for (const RpcArg& argument : arguments) {
    if (n == 13) break;
    copies[n] = argument;
    // A buffer argument whose block could not be had is not sent.
    if (argument.pointer && argument.buffer != nullptr && !argument.buffer->valid()) buffersValid = false;
    pointers[n] = &copies[n];
    ++n;
  }
  // Set ahead of the checks, so that a missing connection, an unusable buffer or a failed pack all
  // report the same failure.
  record.status = kRpcForwardFailed;
  if (record.connection != nullptr && buffersValid) {
    // The arguments are stack copies, so this list must not own them; only its pointer array is
    // freed with it.
    RpcArgList list{};
    list.capacity = n;
    list.arguments = new RpcArg*[size_t(n > 0 ? n : 1)];
    for (int32_t i = 0; i < n; ++i) list.arguments[list.count++] = pointers[i];
    if (list.pack()) {
      uint64_t value = 0;
      record.status = _rpcCallFunction(record.connection, list, dllName, exportName, &value);
      // The value counts only when the status is 0; otherwise the record keeps its initial result.
      if (record.status == 0) record.result = int64_t(value);
      // The application reads the slots during the call, so they are freed only now.
      if (list.block != nullptr) record.connection->free(list.block);
    }
  }
  if (status != nullptr) *status = record.status;
  return uint64_t(record.result);
}

// The buffer must outlive _forward, which uses its block, so it is a local of this function. A
// text that gets no block returns 0 without a call.
uint64_t _RpcForward<String>::call(const char* dll, const char* name, const char* text) {
  RpcBuffer buffer(text);
  if (!buffer.valid()) return 0;
  return _forward(dll, name, {_rpcBuffer(buffer)});
}

uint64_t _RpcForward<WideString>::call(const char* dll, const char* name, const char16_t* text) {
  RpcBuffer buffer(text);
  if (!buffer.valid()) return 0;
  return _forward(dll, name, {_rpcBuffer(buffer)});
}

uint64_t _RpcForward<Ptr_U32>::call(const char* dll, const char* name, void* target, int32_t bytes, uint32_t value) {
  // Sent in and copied back: target receives what the application wrote when buffer is destroyed
  // on return.
  RpcBuffer buffer(target, bytes, RpcBuffer::kInOut);
  if (!buffer.valid()) return 0;
  return _forward(dll, name, {_rpcBuffer(buffer), _rpcValue4(value)});
}

uint64_t _RpcForward<U32_Ptr>::call(const char* dll, const char* name, uint32_t value, void* target, int32_t bytes) {
  RpcBuffer buffer(target, bytes, RpcBuffer::kInOut);
  if (!buffer.valid()) return 0;
  return _forward(dll, name, {_rpcValue4(value), _rpcBuffer(buffer)});
}

uint64_t _RpcForward<QX_loadKernel>::call(const char* dll, const char* name, int32_t* handle, const char* dllName,
                                          const char* initProcName, uint64_t arguments, uint32_t flags,
                                          int32_t* status) {
  *status = kRpcForwardFailed;
  // The caller's handle is written when out is destroyed on return, so it is not yet up to date
  // while this function runs.
  RpcBuffer out(handle, int32_t(sizeof *handle), RpcBuffer::kInOut);
  RpcBuffer file(dllName);
  RpcBuffer init(initProcName);
  // The status was set to failed above, so the caller can tell this 0 from a result of the
  // application.
  if (!out.valid() || !file.valid() || !init.valid()) return 0;
  return _forward(dll, name,
                  {_rpcBuffer(out), _rpcBuffer(file), _rpcBuffer(init), _rpcPointer(arguments), _rpcValue4(flags)},
                  status);
}

uint64_t _RpcForward<VersionInfo>::call(const char* dll, const char* name, void* record, int32_t bytes) {
  // bytes bounds both directions, whatever size the record itself may state.
  RpcBuffer buffer(record, bytes, RpcBuffer::kInOut);
  if (!buffer.valid()) return 0;
  return _forward(dll, name, {_rpcBuffer(buffer)});
}

}  // namespace W32
}  // namespace QXC
