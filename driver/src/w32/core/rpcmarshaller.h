// Structures with nested pointers for forwarded calls: to the application,
// a copy whose strings and blocks are copied along and whose pointers are
// rewritten to application addresses; from the application, a structure
// written into the caller's buffer together with its data, whose pointers
// into that data are rewritten to the caller's own buffer.
#pragma once

#include "kclosure.h"
#include "kvector.h"
#include "w32/core/rpcfixup.h"
#include "w32/core/w32forward.h"

#include <cstdint>

namespace QXC {

class RpcMarshaller {
 public:
  virtual ~RpcMarshaller() = default;
  virtual uint64_t marshalString(uint64_t address) = 0;
  virtual uint64_t marshalBlock(uint64_t address, int32_t count) = 0;
};

namespace W32 {
// CERT_INFO, 64-bit layout.
constexpr int32_t kCertInfoSize = 208;
// CMSG_SIGNER_INFO, 64-bit layout.
struct SignerInfo {
  uint8_t bytes[136];
};
static_assert(sizeof(SignerInfo) == 136);
}  // namespace W32

class RpcMarshallerToRemote final : public RpcMarshaller {
 public:
  // The certificate-information structure (kCertInfoSize bytes at info).
  explicit RpcMarshallerToRemote(const void* info);
  ~RpcMarshallerToRemote() override;

  uint64_t marshalString(uint64_t address) override;
  uint64_t marshalBlock(uint64_t address, int32_t count) override;
  // The copy's block, which the forwarder passes as its pointer argument.
  RpcBuffer* structureBuffer() const { return structure_; }

 private:
  _Vector<RpcBuffer*> buffers_;
  RpcBuffer* structure_ = nullptr;
  uint8_t copy_[W32::kCertInfoSize];
};

class RpcMarshallerFromRemoteInPlace final : public RpcMarshaller {
 public:
  // buffer: the caller's size bytes, which the forwarded call fills.
  template <typename T>
  RpcMarshallerFromRemoteInPlace(T* buffer, int32_t size);
  // Copies the answer back and rewrites its pointers; destroy it after the
  // forwarded call and before reading the buffer.
  ~RpcMarshallerFromRemoteInPlace() override;

  uint64_t marshalString(uint64_t address) override;
  uint64_t marshalBlock(uint64_t address, int32_t count) override;
  RpcBuffer& answerBuffer() { return answer_; }

 private:
  RpcMarshallerFromRemoteInPlace(void* buffer, int32_t size, const RpcPointerField* fields, int32_t fieldCount);

  RpcBuffer answer_;
  uint8_t* localBase_;
  const RpcPointerField* fields_;
  int32_t fieldCount_;
  int32_t size_;
};

template <>
RpcMarshallerFromRemoteInPlace::RpcMarshallerFromRemoteInPlace(W32::SignerInfo* buffer, int32_t size);

}  // namespace QXC
