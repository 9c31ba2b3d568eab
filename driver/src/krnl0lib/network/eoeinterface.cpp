// The EoE channel of a slave: exclusive binding of the receive and buffer
// closures, and the cutting of a frame into mailbox fragments.
#include "krnl0lib/network/ecatdevice.h"

#include "cpl/errorreport.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/eoeinterface";
constexpr uint8_t kEoeFrameTypeFragment = 0;
}  // namespace

// A non-default buffer closure binds the channel and a default one releases it; the receive
// closure plays no part in that choice.
int EoeInterface::setReceiver(const Receiver& newReceiver, const BufferSource& newBuffer) {
  const bool installing = !newBuffer.isDefault();
  // The exchange claims the channel in one step, so of two adapters binding at once only one reads
  // 0. The other leaves with the closures untouched.
  if (installing && __atomic_exchange_n(&inUse, uint8_t(1), __ATOMIC_SEQ_CST) != 0) {
    return _reportError(QXERROR_ALREADY_IN_USE, "Eoe interface already used", kSource, __LINE__);
  }
  const bool had = !bufferSource.isDefault();
  if (installing && !had) mailbox->enableEoeReception(true);
  if (!installing && had) mailbox->enableEoeReception(false);
  receiver = newReceiver;
  bufferSource = newBuffer;
  // Cleared last, so that an adapter binding next cannot have its new closures overwritten by this
  // release.
  if (!installing) __atomic_store_n(&inUse, uint8_t(0), __ATOMIC_SEQ_CST);
  return 0;
}

bool EoeInterface::send(const uint8_t* frame, int32_t length) {
  if (!mailbox->isReady()) return false;
  const uint32_t frameNumber = uint32_t(__atomic_fetch_add(&frameCounter, 1, __ATOMIC_SEQ_CST)) & 0xF;
  const int32_t room = mailbox->size() - kMailboxHeaderBytes - kEoeHeaderBytes;
  // Rounded down to whole 32-byte units because later fragments state their offset in such units.
  // A mailbox of 128 bytes leaves room for 118, so each fragment carries at most 96.
  const int32_t fragmentBytes = room / kEoeUnit * kEoeUnit;
  if (fragmentBytes <= 0) return false;
  uint8_t message[kEoeHeaderBytes + 4096];
  if (fragmentBytes > int32_t(sizeof message) - kEoeHeaderBytes) return false;
  uint32_t fragmentNumber = 0;
  for (int32_t offset = 0; offset < length || (length == 0 && fragmentNumber == 0); offset += fragmentBytes) {
    const int32_t n = length - offset < fragmentBytes ? length - offset : fragmentBytes;
    const bool last = offset + n >= length;
    // ETG.1000.6 EoE header: word 0 = type (bits 0-3), port (4-7), last
    // fragment (8), time appended (9), time request (10); word 1 = fragment
    // number (bits 0-5), complete size or offset in 32-byte units (6-11),
    // frame number (12-15).
    const uint16_t word0 = uint16_t(kEoeFrameTypeFragment | (last ? 0x100 : 0));
    // For 200 bytes in fragments of 96, the first carries the complete size rounded up, 7 units;
    // the next two carry their offsets, 3 and 6, and the last holds 8 bytes.
    const uint32_t sizeOrOffset =
        fragmentNumber == 0 ? uint32_t((length + kEoeUnit - 1) / kEoeUnit) : uint32_t(offset / kEoeUnit);
    const uint16_t word1 = uint16_t((fragmentNumber & 0x3F) | ((sizeOrOffset & 0x3F) << 6) | (frameNumber << 12));
    message[0] = uint8_t(word0);
    message[1] = uint8_t(word0 >> 8);
    message[2] = uint8_t(word1);
    message[3] = uint8_t(word1 >> 8);
    std::memcpy(message + kEoeHeaderBytes, frame + offset, size_t(n));
    if (!mailbox->sendMessage(mailboxAddress, kMailboxTypeEoe, message, kEoeHeaderBytes + n)) return false;
    ++fragmentNumber;
    if (length == 0) break;
  }
  return true;
}

bool EoeInterface::deliver(const uint8_t* frame, int32_t length) {
  // The length check keeps the copy below within the buffer, whose size the binding adapter has
  // stored in bufferBytes.
  if (bufferSource.isDefault() || length < 0 || length > bufferBytes) return false;
  uint8_t* buffer = bufferSource();
  // Without a free buffer the frame is dropped and the receive closure is not called.
  if (buffer == nullptr) return false;
  std::memcpy(buffer, frame, size_t(length));
  receiver(buffer, length);
  return true;
}

}  // namespace QXC
