// The in-place fix-up of a signer structure on bytes of the application's
// choice: it must never read or write outside the buffer, and every pointer
// it rewrites must point inside it.
#include "w32/core/rpcfixup.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t remote;
  std::memcpy(&remote, data, 8);
  // The block's own address as the application saw it: often near the
  // pointers the input holds, so that they land inside.
  remote &= ~uint64_t(0xFFF);
  std::vector<uint8_t> local(data + 8, data + size);
  const int32_t length = int32_t(local.size());
  QXC::_rpcFixUpInPlace(local.data(), length, remote, QXC::kSignerInfoFields, QXC::kSignerInfoFieldCount);
  for (int32_t i = 0; i < QXC::kSignerInfoFieldCount; ++i) {
    const QXC::RpcPointerField& field = QXC::kSignerInfoFields[i];
    if (field.offset + 8 > length) continue;
    uint64_t before, after;
    std::memcpy(&before, data + 8 + field.offset, 8);
    std::memcpy(&after, local.data() + field.offset, 8);
    const uint64_t start = uint64_t(uintptr_t(local.data()));
    const bool rewritten = after != before;
    if (rewritten && after != 0 && (after < start || after >= start + uint64_t(length))) std::abort();
  }
  return 0;
}
