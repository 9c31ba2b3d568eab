// The unwind step: the codes of an unwind-information record undone in
// reverse order of the prolog, along its chain.
#include "w32/core/virtualunwind.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "qxerror.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "exceptiondispatch";
// A chain of unwind records longer than this is taken as a loop.
constexpr int kChainLimit = 32;

// Passes on the status that its callers return at once. Codes undone before a refusal stay undone,
// so after a failure the context holds a partly unwound frame.
int32_t _fail(const char* message, int line) {
  _reportError(QXERROR_EXCEPTION_DISPATCH, "%s", kSource, line, message);
  return kUnwindFailed;
}

// The whole 8 bytes must lie inside the stack before anything is copied, so a refused read leaves
// the register as it was.
bool _load(const StackBounds& stack, uint64_t address, uint64_t& value) {
  if (!stack.holds(address, sizeof value)) return false;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return true;
}

// The value is cleared first, so with full unset the upper 8 bytes of the register become zero.
bool _loadXmm(const StackBounds& stack, uint64_t address, M128A& value, bool full) {
  if (!stack.holds(address, full ? 16 : 8)) return false;
  value = M128A{};
  std::memcpy(&value, reinterpret_cast<const void*>(address), full ? 16 : 8);
  return true;
}

// Slots of an unwind code, the code's own included.
uint32_t _slotCount(uint8_t op, uint8_t info) {
  // An op not listed counts as one slot and is left for _applyCodes to refuse.
  switch (op) {
    case kOpAllocLarge: return info == 0 ? 2 : 3;
    case kOpSaveNonvolatile:
    case kOpSaveXmm:
    case kOpSaveXmm128: return 2;
    case kOpSaveNonvolatileFar:
    case kOpSaveXmmFar:
    case kOpSaveXmm128Far: return 3;
    default: return 1;
  }
}

// slots points into the image itself, so a record is usable only while the image stays mapped.
struct Record {
  UnwindInfoHead head;
  const uint16_t* slots;  // head.codeCount of them
  uint64_t tailRva;       // after the slots (padded to an even count)
};

bool _readRecord(const UnwindImage& image, uint32_t rva, Record& record) {
  const uint8_t* head = image.at(rva, sizeof(UnwindInfoHead));
  if (head == nullptr) return false;
  std::memcpy(&record.head, head, sizeof record.head);
  // The slot array is rounded up to an even count: 3 codes give (3 + 1) & ~1 = 4 slots or 8 bytes,
  // and 4 codes also give 4. What follows the array is found from the padded size.
  const uint64_t padded = (uint64_t(record.head.codeCount) + 1) & ~1ull;
  const uint8_t* slots = image.at(uint64_t(rva) + sizeof(UnwindInfoHead), padded * 2);
  if (slots == nullptr) return false;
  record.slots = reinterpret_cast<const uint16_t*>(slots);
  record.tailRva = uint64_t(rva) + sizeof(UnwindInfoHead) + padded * 2;
  return true;
}

uint16_t _slot(const Record& record, uint32_t index) {
  uint16_t value;
  // Copied bytewise, since the slots of an image need not be aligned.
  std::memcpy(&value, record.slots + index, sizeof value);
  return value;
}

// Applies the record's codes whose offset the prolog has reached (all of
// them with prologOffset ~0). kUnwindNoHandler when done.
int32_t _applyCodes(const Record& record, uint64_t prologOffset, uint64_t establisher, CONTEXT& context,
                    const StackBounds& stack) {
  const uint32_t count = record.head.codeCount;
  // The high nibble of frame is an offset in units of 16, the low one a register number: 0x35
  // means register 5 and offset 48.
  const uint32_t frameOffset = (record.head.frame >> 4) * 16u;
  for (uint32_t i = 0; i < count;) {
    const uint16_t code = _slot(record, i);
    const uint8_t codeOffset = uint8_t(code & 0xFF);
    const uint8_t op = uint8_t((code >> 8) & 0xF);
    const uint8_t info = uint8_t(code >> 12);
    const uint32_t slots = _slotCount(op, info);
    // Checked before the operands are used, so the 0 that next and far fall back to is never taken
    // for a real operand.
    if (i + slots > count) return _fail("Exception handling: unwind codes exceed their count", __LINE__);
    const uint32_t next = i + 1 < count ? _slot(record, i + 1) : 0;
    // The lower half comes first: slots 0x2345 and 0x0001 give 0x12345.
    const uint32_t far = i + 2 < count ? next | (uint32_t(_slot(record, i + 2)) << 16) : 0;
    // Advanced before the skip below, so that a skipped code takes its operand slots with it.
    i += slots;
    // A code's offset marks the end of its instruction. With prologOffset 3, a code at offset 4
    // has not run yet and must not be undone; with prologOffset 4 it has.
    if (codeOffset > prologOffset) continue;
    uint64_t& rsp = context.Rsp;
    switch (op) {
      case kOpPushNonvolatile:
        if (!_load(stack, rsp, _contextRegister(context, info))) return _fail("Exception handling: stack pointer not within stack limits", __LINE__);
        rsp += 8;
        break;
      // The short form counts in units of 8: next 0x20 frees 256 bytes. The long form is in bytes.
      case kOpAllocLarge: rsp += info == 0 ? uint64_t(next) * 8 : uint64_t(far); break;
      // Info 4 frees 4 * 8 + 8 = 40 bytes, so the smallest allocation is 8.
      case kOpAllocSmall: rsp += uint64_t(info) * 8 + 8; break;
      // Reads the frame register before a later code restores the caller's value into it, which is
      // why the codes must be taken in their stored order.
      case kOpSetFramePointer: rsp = _contextRegister(context, record.head.frame & 0xF) - frameOffset; break;
      case kOpSaveNonvolatile:
      case kOpSaveNonvolatileFar: {
        // Saves are found from the establisher frame and not from rsp, which the codes before this
        // one may already have moved.
        const uint64_t at = establisher + (op == kOpSaveNonvolatile ? uint64_t(next) * 8 : uint64_t(far));
        if (!_load(stack, at, _contextRegister(context, info)))
          return _fail("Exception handling: frame not within stack limits while unwinding", __LINE__);
        break;
      }
      case kOpSaveXmm:
      case kOpSaveXmmFar:
      case kOpSaveXmm128:
      case kOpSaveXmm128Far: {
        const bool full = op == kOpSaveXmm128 || op == kOpSaveXmm128Far;
        if (!full) _logWarning("Exception handling: mmx unwind code found");
        const bool nearSlot = op == kOpSaveXmm || op == kOpSaveXmm128;
        const uint64_t at = establisher + (nearSlot ? uint64_t(next) * (full ? 16 : 8) : uint64_t(far));
        if (!_loadXmm(stack, at, _contextXmm(context, info), full))
          return _fail("Exception handling: frame not within stack limits while unwinding", __LINE__);
        break;
      }
      default:
        _reportError(QXERROR_EXCEPTION_DISPATCH, "Exception handling: unsupported unwind code (%x, %x)", kSource,
                     __LINE__, op, info);
        return kUnwindFailed;
    }
  }
  return kUnwindNoHandler;
}

}  // namespace

// The establisher frame is computed from the untouched context, then the codes are undone along
// the chain, then the return address is popped, and only then is a handler looked up. Each stage
// relies on the one before it.
int32_t _virtualUnwind(DISPATCHER_CONTEXT& dispatcher, uint32_t kind, const UnwindImage& image,
                       const StackBounds& stack) {
  CONTEXT& context = *dispatcher.ContextRecord;
  const RUNTIME_FUNCTION* entry = dispatcher.FunctionEntry;
  // A leaf has moved neither the stack pointer nor a saved register, so rsp still points at the
  // return address.
  if (entry == nullptr) {
    dispatcher.EstablisherFrame = context.Rsp;
    if (!_load(stack, context.Rsp, context.Rip))
      return _fail("Exception handling: stack pointer not within stack limits", __LINE__);
    context.Rsp += 8;
    return kUnwindNoHandler;
  }
  Record record;
  if (!_readRecord(image, entry->UnwindData, record))
    return _fail("Exception handling: unwind information outside its image", __LINE__);
  // In the function's body this exceeds the offsets of its prolog codes, so all of them are
  // undone.
  const uint64_t prologOffset = context.Rip - image.base - entry->BeginAddress;
  const uint8_t flags = record.head.versionAndFlags >> 3;
  const uint32_t frameRegister = record.head.frame & 0xF;
  uint64_t establisher = context.Rsp;
  if (frameRegister != 0) {
    establisher = _contextRegister(context, frameRegister) - (record.head.frame >> 4) * 16u;
    // Inside the prolog the frame register may still hold the caller's value, so the code that
    // sets it is looked for.
    if (prologOffset < record.head.prologSize && (flags & kUnwindFlagChained) == 0) {
      for (uint32_t i = 0; i < record.head.codeCount;) {
        const uint16_t code = _slot(record, i);
        const uint8_t op = uint8_t((code >> 8) & 0xF);
        if (op == kOpSetFramePointer) {
          // With the set-frame code at offset 10 and Rip at offset 7, the register is not yet set
          // and rsp is the frame.
          if (prologOffset < (code & 0xFF)) establisher = context.Rsp;
          break;
        }
        i += _slotCount(op, uint8_t(code >> 12));
      }
    }
  }
  dispatcher.EstablisherFrame = establisher;
  uint64_t applied = prologOffset;
  uint8_t lastFlags = flags;
  for (int depth = 0;; ++depth) {
    if (_applyCodes(record, applied, establisher, context, stack) == kUnwindFailed) return kUnwindFailed;
    if ((lastFlags & kUnwindFlagChained) == 0) break;
    if (depth == kChainLimit) return _fail("Exception handling: unwind chain too long", __LINE__);
    // The chained entry sits where a handler address would otherwise be. It is used in place and
    // handed out as FunctionEntry, hence the alignment check.
    const uint8_t* chained = image.at(record.tailRva, sizeof(RUNTIME_FUNCTION));
    if (chained == nullptr || (reinterpret_cast<uintptr_t>(chained) & 3) != 0)
      return _fail("Exception handling: unwind information outside its image", __LINE__);
    entry = reinterpret_cast<const RUNTIME_FUNCTION*>(chained);
    dispatcher.FunctionEntry = const_cast<RUNTIME_FUNCTION*>(entry);
    if (!_readRecord(image, entry->UnwindData, record))
      return _fail("Exception handling: unwind information outside its image", __LINE__);
    lastFlags = record.head.versionAndFlags >> 3;
    // The primary prolog has completed in a chained region.
    applied = ~0ull;
  }
  // Only once every record of the chain is undone does rsp point at the return address.
  if (!_load(stack, context.Rsp, context.Rip))
    return _fail("Exception handling: stack pointer not within stack limits", __LINE__);
  context.Rsp += 8;
  if (kind == kHandlerNone || (lastFlags & kind) == 0 || (lastFlags & kUnwindFlagChained) != 0)
    return kUnwindNoHandler;
  uint32_t handlerRva = 0;
  const uint8_t* handler = image.at(record.tailRva, sizeof handlerRva);
  if (handler == nullptr) return _fail("Exception handling: unwind information outside its image", __LINE__);
  std::memcpy(&handlerRva, handler, sizeof handlerRva);
  if (image.at(handlerRva, 1) == nullptr)
    return _fail("Exception handling: handler outside its image", __LINE__);
  dispatcher.LanguageHandler = reinterpret_cast<ExceptionRoutine>(image.base + handlerRva);
  // The handler's data starts right after its 4-byte address. Length 0 checks only where it
  // starts, so whoever reads it must bound the read.
  dispatcher.HandlerData = const_cast<uint8_t*>(image.at(record.tailRva + 4, 0));
  return kUnwindHandler;
}

}  // namespace QXC::W32
