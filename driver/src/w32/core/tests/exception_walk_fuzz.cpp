// The frame walk of the exception dispatch under libFuzzer: an image whose
// headers, exception directory, function table and unwind information come
// from the input, and a stack of the input's words. The walk looks up and
// unwinds frame after frame with both handler kinds, as the dispatcher does,
// until a step fails or the walk leaves the image or the stack or does not
// climb. Image and stack are buffers of exactly their size, so a read past
// either (a walk outside the task's stack) is an out-of-bounds read; a
// handler handed out must lie inside the image.
#include "w32/core/unwindimage.h"
#include "w32/core/virtualunwind.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kImageBytes = 0x1000;
constexpr size_t kStackBytes = 0x400;
constexpr int kFrames = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace QXC;
  using namespace QXC::W32;
  if (size < 8) return 0;
  uint32_t rip, rsp;
  std::memcpy(&rip, data, 4);
  std::memcpy(&rsp, data + 4, 4);
  data += 8;
  size -= 8;
  auto image = std::make_unique<uint8_t[]>(kImageBytes);
  auto stack = std::make_unique<uint64_t[]>(kStackBytes / 8);
  std::memset(image.get(), 0, kImageBytes);
  std::memset(stack.get(), 0, kStackBytes);
  const size_t imagePart = size < kImageBytes ? size : kImageBytes;
  std::memcpy(image.get(), data, imagePart);
  const size_t stackPart = size - imagePart < kStackBytes ? size - imagePart : kStackBytes;
  std::memcpy(stack.get(), data + imagePart, stackPart);
  // Small words on the stack are image offsets, so that return addresses
  // can lead back into the image.
  for (size_t i = 0; i < kStackBytes / 8; ++i) {
    if (stack[i] < kImageBytes) stack[i] += reinterpret_cast<uint64_t>(image.get());
  }

  const UnwindImage view = _unwindImageAt(reinterpret_cast<uint64_t>(image.get()), kImageBytes);
  const StackBounds bounds{reinterpret_cast<uint64_t>(stack.get()), reinterpret_cast<uint64_t>(stack.get()) + kStackBytes};
  alignas(16) static CONTEXT context;
  context = CONTEXT{};
  context.Rip = view.base + rip % kImageBytes;
  // Registers a frame register may name: inside the stack or anywhere.
  for (uint32_t n = 0; n < 16; ++n) _contextRegister(context, n) = (n & 1) ? bounds.low + n * 8 : uint64_t(n) << 40;
  context.Rsp = bounds.low + (rsp % kStackBytes & ~7u);
  for (int frame = 0; frame < kFrames; ++frame) {
    if (!bounds.contains(context.Rsp) || !view.contains(context.Rip)) break;
    const RUNTIME_FUNCTION* entry = _lookupEntryIn(view, context.Rip);
    if (entry == nullptr) break;
    DISPATCHER_CONTEXT dispatcher{};
    dispatcher.ControlPc = context.Rip;
    dispatcher.ImageBase = view.base;
    dispatcher.FunctionEntry = const_cast<RUNTIME_FUNCTION*>(entry);
    dispatcher.ContextRecord = &context;
    const uint64_t below = context.Rsp;
    const int32_t result = _virtualUnwind(dispatcher, frame % 2 == 0 ? kHandlerException : kHandlerTermination, view,
                                          bounds);
    if (result == kUnwindFailed) break;
    if (result == kUnwindHandler) {
      // A handler the step hands out lies inside the image, its data too.
      if (!view.contains(reinterpret_cast<uint64_t>(dispatcher.LanguageHandler))) std::abort();
      if (reinterpret_cast<uint64_t>(dispatcher.HandlerData) > view.base + view.size) std::abort();
    }
    // The dispatcher's climb rule: what does not climb within the stack ends.
    if (context.Rsp <= below || !bounds.contains(context.Rsp)) break;
  }
  return 0;
}
