#include "w32/core/rpcmarshaller.h"

#include <cstring>

namespace QXC {

namespace {

// CERT_INFO's pointer fields, in the order they are translated.
constexpr RpcPointerField kCertInfoFields[] = {
    {16, 8},     // serial number
    {24, -1},    // signature algorithm object identifier
    {40, 32},    // signature algorithm parameters
    {56, 48},    // issuer
    {88, 80},    // subject
    {96, -1},    // public-key algorithm object identifier
    {112, 104},  // public-key algorithm parameters
    {128, 120},  // public key
    {152, 144},  // issuer unique id
    {176, 168},  // subject unique id
};

}  // namespace


// ---- to the application ----------------------------------------------------------------------

RpcMarshallerToRemote::RpcMarshallerToRemote(const void* info) {
  // The caller's structure stays as it is: the rewriting is done on a copy.
  std::memcpy(copy_, info, sizeof copy_);
  for (const RpcPointerField& field : kCertInfoFields) {
    const uint64_t pointer = _rpcRead64(copy_ + field.offset);
    const uint64_t translated = field.countOffset < 0
                                    ? marshalString(pointer)
                                    : marshalBlock(pointer, int32_t(_rpcRead32(copy_ + field.countOffset)));
    _rpcWrite64(copy_ + field.offset, translated);
  }
  structure_ = new RpcBuffer(copy_, int32_t(sizeof copy_), RpcBuffer::kIn);
}

RpcMarshallerToRemote::~RpcMarshallerToRemote() {
  delete structure_;
  for (RpcBuffer* buffer : buffers_) delete buffer;
  buffers_.clear();
}

uint64_t RpcMarshallerToRemote::marshalString(uint64_t address) {
  if (address == 0) return 0;
  auto* buffer = new RpcBuffer(reinterpret_cast<const char*>(uintptr_t(address)));
  buffers_.append(buffer);
  return buffer->remoteAddress();
}

uint64_t RpcMarshallerToRemote::marshalBlock(uint64_t address, int32_t count) {
  if (address == 0 || count <= 0) return 0;
  auto* buffer = new RpcBuffer(reinterpret_cast<void*>(uintptr_t(address)), count, RpcBuffer::kIn);
  buffers_.append(buffer);
  return buffer->remoteAddress();
}

// ---- from the application --------------------------------------------------------------------

RpcMarshallerFromRemoteInPlace::RpcMarshallerFromRemoteInPlace(void* buffer, int32_t size,
                                                               const RpcPointerField* fields, int32_t fieldCount)
    : answer_(buffer, size, RpcBuffer::kInOut),
      localBase_(static_cast<uint8_t*>(buffer)),
      fields_(fields),
      fieldCount_(fieldCount),
      size_(size) {}

template <>
RpcMarshallerFromRemoteInPlace::RpcMarshallerFromRemoteInPlace(W32::SignerInfo* buffer, int32_t size)
    : RpcMarshallerFromRemoteInPlace(static_cast<void*>(buffer), size, kSignerInfoFields, kSignerInfoFieldCount) {}

RpcMarshallerFromRemoteInPlace::~RpcMarshallerFromRemoteInPlace() {
  // The caller's buffer first holds what the application wrote (or, after a
  // failed call, what was copied in); then its pointers are rewritten.
  answer_.copyBack();
  _rpcFixUpInPlace(localBase_, size_, answer_.remoteAddress(), fields_, fieldCount_);
  answer_.releaseWithoutCopy();
}

uint64_t RpcMarshallerFromRemoteInPlace::marshalString(uint64_t address) {
  const uint64_t base = answer_.remoteAddress();
  if (address == 0) return 0;
  if (base == 0 || address < base || address - base >= uint64_t(size_)) return address;
  const uint64_t offset = address - base;
  const auto* block = static_cast<const uint8_t*>(answer_.block());
  const void* end = std::memchr(block + offset, 0, size_t(uint64_t(size_) - offset));
  if (end == nullptr) return 0;
  std::memcpy(localBase_ + offset, block + offset, size_t(static_cast<const uint8_t*>(end) - (block + offset)) + 1);
  return uint64_t(uintptr_t(localBase_ + offset));
}

uint64_t RpcMarshallerFromRemoteInPlace::marshalBlock(uint64_t address, int32_t count) {
  const uint64_t base = answer_.remoteAddress();
  if (address == 0) return 0;
  if (base == 0 || address < base || address - base >= uint64_t(size_)) return address;
  const uint64_t offset = address - base;
  if (count < 0 || uint64_t(count) > uint64_t(size_) - offset) return 0;
  std::memcpy(localBase_ + offset, static_cast<const uint8_t*>(answer_.block()) + offset, size_t(count));
  return uint64_t(uintptr_t(localBase_ + offset));
}

}  // namespace QXC
