#include "w32/core/rpcfixup.h"

#include <cstring>

namespace QXC {

const RpcPointerField kSignerInfoFields[kSignerInfoFieldCount] = {
    {16, 8},   // issuer
    {32, 24},  // serial number
    {40, -1},  // hash algorithm object identifier
    {56, 48},  // hash algorithm parameters
    {64, -1},  // hash encryption algorithm object identifier
    {80, 72},  // hash encryption algorithm parameters
    {96, 88},  // encrypted hash
};

void _rpcFixUpInPlace(uint8_t* local, int32_t size, uint64_t remoteBase, const RpcPointerField* fields,
                      int32_t fieldCount) {
  if (local == nullptr || size <= 0 || remoteBase == 0) return;
  for (int32_t i = 0; i < fieldCount; ++i) {
    const RpcPointerField& field = fields[i];
    // A structure cut short by the caller's size has no such field.
    if (field.offset + 8 > size || field.countOffset + 4 > size) continue;
    const uint64_t pointer = _rpcRead64(local + field.offset);
    if (pointer == 0 || pointer < remoteBase || pointer - remoteBase >= uint64_t(size)) continue;
    const uint64_t offset = pointer - remoteBase;
    bool inside = true;
    if (field.countOffset < 0) {
      inside = std::memchr(local + offset, 0, size_t(uint64_t(size) - offset)) != nullptr;
    } else {
      inside = uint64_t(_rpcRead32(local + field.countOffset)) <= uint64_t(size) - offset;
    }
    _rpcWrite64(local + field.offset, inside ? uint64_t(uintptr_t(local + offset)) : 0);
  }
}

}  // namespace QXC
