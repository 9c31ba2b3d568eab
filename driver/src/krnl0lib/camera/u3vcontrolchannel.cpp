/*
 * Carries a USB3 Vision camera's GenCP commands out over one bulk endpoint and brings the answers
 * back over another. The link hands out packets from the OUT endpoint's pool, sends them and
 * raises receiveSignal when the IN endpoint reports data; the channel sets time-out, retries and
 * length limits. The count of sent packets, compared with the endpoint's completions, tells
 * requestPacket whether waiting on an empty pool can help. U3VDevice::open opens the link before
 * the channel.
 */
#include "krnl0lib/camera/u3vcontrolchannel.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/devices/xhci/xhciring.h"

#include <algorithm>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/usb3vision";
constexpr int32_t kLengthLimit = 1024;
constexpr int32_t kReadOverhead = 16, kWriteOverhead = 24;
constexpr int32_t kPacketReturnStep = 1000;  // 100 us

// A register value that does not fit a positive length counts as absent.
int32_t limited(uint32_t value) { return int32_t(value) < 0 ? kLengthLimit : std::min(int32_t(value), kLengthLimit); }

}  // namespace

// --- link -------------------------------------------------------------------------------

U3VControlLink::~U3VControlLink() {
  // The handler captures this link, so it is taken off before the endpoints are let go.
  if (in) in->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
  in.reset();
  out.reset();
}

int32_t U3VControlLink::open(U3VDevice* device, uint8_t inAddress, uint8_t outAddress) {
  maxTransfer = kMaxTransfer;
  sent = 0;  // the new OUT endpoint counts from 0
  int32_t code = device->usb->createEndPoint(&in, inAddress, int32_t(kMaxTransfer), kPackets, true);
  if (code != 0) return code;
  code = device->usb->createEndPoint(&out, outAddress, int32_t(kMaxTransfer), kPackets, true);
  if (code != 0) return code;
  in->setHandler(_Delegate<void(void*, void*, int32_t)>([this](void*, void*, int32_t) {
                   if (!receiveSignal.isDefault()) receiveSignal();
                 }),
                 false);
  return 0;
}

uint8_t* U3VControlLink::requestPacket() {
  if (!out || out->in != 0) {
    _reportError(QXERROR_NOT_SUPPORTED, "Cannot request XHCI-packets on receive endpoint", kSource, __LINE__);
    return nullptr;
  }
  // A command's packet comes back with its transmit completion, which the
  // OUT endpoint's task may take only after the acknowledge has woken this
  // caller: while one is on its way it is waited for, within the command
  // time-out.
  const int32_t limit =
      owner != nullptr && owner->commandTimeout > 0 ? owner->commandTimeout : U3VControlChannel::kDefaultCommandTimeout;
  // 1000 units are 100 us, so the default limit of 3,000,000 allows about 300 ms in 3000 steps.
  // With nothing on its way the loop ends at once, and the request below decides the result.
  for (int32_t waited = 0; out->pool.queue.size() == 0 && _packetsOnTheirWay() > 0 && waited < limit;
       waited += kPacketReturnStep)
    _xhciSleep(kPacketReturnStep);
  void* data = nullptr;
  if (out->requestPacket(&data) != 0) return nullptr;
  return static_cast<uint8_t*>(data);
}

// Failed transmits count as completed too: 5 sent, 3 transmitted and 1 failed leave 1 on its way.
int32_t U3VControlLink::_packetsOnTheirWay() const {
  const int32_t completed = __atomic_load_n(&out->transmittedCount, __ATOMIC_ACQUIRE) +
                            __atomic_load_n(&out->transmitErrors, __ATOMIC_ACQUIRE);
  return __atomic_load_n(&sent, __ATOMIC_ACQUIRE) - completed;
}

bool U3VControlLink::send(uint8_t* buffer, uint32_t length) {
  // The packet is counted after transmit accepts it, so a fast completion can make the difference
  // briefly negative; requestPacket therefore tests for more than zero.
  if (length > 0 && out && out->transmit(buffer, int32_t(length)) == 0) {
    __atomic_add_fetch(&sent, 1, __ATOMIC_RELEASE);
    return true;
  }
  // A packet that was not sent goes back here, so the caller must not release it after a false
  // return.
  XhciEndPoint::releasePacket(buffer);
  return false;
}

bool U3VControlLink::receive(uint8_t** buffer, uint32_t* length) {
  if (!in) return false;
  void* data = nullptr;
  int32_t got = 0;
  // On failure the caller's buffer and length stay untouched.
  if (in->receive(&data, &got) != 0) return false;
  *buffer = static_cast<uint8_t*>(data);
  *length = uint32_t(got);
  return true;
}

void U3VControlLink::release(uint8_t* buffer) { XhciEndPoint::releasePacket(buffer); }

// --- channel ----------------------------------------------------------------------------

U3VControlChannel::U3VControlChannel(U3VDevice* owner) : device(owner) {
  requestIdState.id = 0;
  requestIdState.restart = 1;
  commandTimeout = kDefaultCommandTimeout;
  heartbeatTimeout = 0;
  retryCount = kDefaultRetries;
}

U3VControlChannel::~U3VControlChannel() { delete link; }

int32_t U3VControlChannel::open() {
  requestIdState.restart = 1;
  return GenCpControlChannel::open();
}

// Reads are bounded by the acknowledge size and writes by the command size. A register value of
// 512 gives 496 bytes per read, or 488 per write; 4096 is capped at 1024 and gives 1008 and 1000.
int32_t U3VControlChannel::getMaxReadLength() { return limited(device->maxAckTransferLength) - kReadOverhead; }
int32_t U3VControlChannel::getMaxWriteLength() { return limited(device->maxCommandTransferLength) - kWriteOverhead; }

}  // namespace QXC
