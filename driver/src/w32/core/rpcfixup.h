// The in-place fix-up of a structure that the application wrote into the
// caller's buffer together with the data its pointers refer to: the
// pointers into that data are made to refer to the caller's own buffer.
// Everything it reads is the application's and is bounds-checked.
#pragma once

#include <cstdint>
#include <cstring>

namespace QXC {

// One pointer field of a structure: its offset, and for a counted block the
// offset of its u32 byte count (-1 for a string).
struct RpcPointerField {
  int32_t offset;
  int32_t countOffset;
};

// A field of such a structure, which may lie at any alignment.
inline uint64_t _rpcRead64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, 8);
  return value;
}

inline void _rpcWrite64(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }

inline uint32_t _rpcRead32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// In local (size bytes, what the application wrote at remoteBase), every
// listed pointer that lies inside the block is made to point at the same
// offset of local. A string without its end inside the block, or a counted
// block that runs past it, becomes null; a pointer outside the block stays
// as it is; a field beyond the caller's size is not touched.
void _rpcFixUpInPlace(uint8_t* local, int32_t size, uint64_t remoteBase, const RpcPointerField* fields,
                      int32_t fieldCount);

// The pointer fields of CMSG_SIGNER_INFO (64-bit layout) in their order.
constexpr int32_t kSignerInfoFieldCount = 7;
extern const RpcPointerField kSignerInfoFields[kSignerInfoFieldCount];

}  // namespace QXC
