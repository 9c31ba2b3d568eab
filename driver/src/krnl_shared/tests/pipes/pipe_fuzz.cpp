// libFuzzer: the driver's reading of pipe memory that an application wrote.
// The input's first bytes choose the kind and the sizes of a fresh pipe;
// the rest is copied over its block (header and ring) and every transfer
// then runs on it. Exactly sized blocks: a step outside fails under ASan.
#include "krnl_shared/tests/pipes/pipehostile.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QXC;
  if (size < 3) return 0;
  const int32_t kind = data[0] & 3;
  const int32_t itemSize = 1 + data[1] % 64;
  const int32_t itemCount = 1 + data[2] % 16;
  const uint32_t flags = (kind & 1 ? QXF_MESSAGE_PIPE : 0) | (kind & 2 ? QXF_LOCK_FREE_PIPE : 0);
  const int64_t bytes = _pipeBlockSize(kind, itemSize, itemCount);
  auto block = std::make_unique<uint64_t[]>(size_t(bytes + 7) / 8);
  _initPipe(block.get(), kind, itemSize, itemCount, 1, 0, flags);
  const Pipe::Shape shape = Pipe::shapeOf(block.get(), uint32_t(bytes));
  const size_t rest = size - 3 < size_t(bytes) ? size - 3 : size_t(bytes);
  std::memcpy(block.get(), data + 3, rest);
  if (!_transfersStayInBounds(block.get(), uint32_t(bytes), shape)) std::abort();
  // The shape as the other side now describes it, taken afresh.
  const Pipe::Shape again = Pipe::shapeOf(block.get(), uint32_t(bytes));
  if (again.kind >= 0 && !_transfersStayInBounds(block.get(), uint32_t(bytes), again)) std::abort();
  return 0;
}
