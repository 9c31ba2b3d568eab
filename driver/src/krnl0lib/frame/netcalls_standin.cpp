// Stand-in for the network stack's send, receive and release calls until that
// stack exists: sends are recorded, received packets come from a test queue.
#include "krnl0lib/frame/netcalls.h"

#include "qxerror.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace QXC {

namespace {

// One mutex guards all the fields, and both the network calls and the test accessors take it.
// Datagrams are stored as copies, packets only as pointers.
struct State {
  std::mutex lock;
  std::vector<NetCallsStandIn::Datagram> sent;
  std::vector<void*> received;
  std::vector<void*> released;
  int sendResult = 0;
};

// Built on the first call, so it does not depend on the initialization order of other static
// objects.
State& state() {
  static State instance;
  return instance;
}

}  // namespace

bool _networkStackPresent() { return false; }

int QX_sendToSocket(uint32_t hSocket, const SinkSocketAddress* destination, const void* data,
                    int length, int, int) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  NetCallsStandIn::Datagram d{};
  d.socket = hSocket;
  if (destination != nullptr) d.destination = *destination;
  d.length = length;
  // The sign test must come before the cast: a length of -1 would turn into a huge size_t and copy
  // the full buffer size. An oversized payload is cut to the buffer, while d.length keeps the
  // length the caller passed.
  if (data != nullptr && length > 0) {
    std::memcpy(d.bytes, data, size_t(length) < sizeof(d.bytes) ? size_t(length) : sizeof(d.bytes));
  }
  // A test looks at the first few; a sink left running must not grow this.
  constexpr size_t kKeptDatagrams = 64;
  // After 100 sends the first 64 are held and sentCount() reports 64; the later ones still return
  // sendResult.
  if (s.sent.size() < kKeptDatagrams) s.sent.push_back(d);
  return s.sendResult;
}

int QX_recvPacket(uint32_t, void** packet, int) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.received.empty()) {
    *packet = nullptr;
    return QXERROR_NO_PACKETS;
  }
  *packet = s.received.front();
  // Taking from the front hands packets out in the order queueReceived() added them.
  s.received.erase(s.received.begin());
  return 0;
}

int QX_releasePacket(uint32_t, void* packet, int) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.released.push_back(packet);
  return 0;
}

// Forgets the packet pointers without freeing them, and makes sends return 0 again.
void NetCallsStandIn::reset() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.sent.clear();
  s.received.clear();
  s.released.clear();
  s.sendResult = 0;
}

void NetCallsStandIn::setSendResult(int result) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().sendResult = result;
}

int NetCallsStandIn::sentCount() {
  std::lock_guard<std::mutex> guard(state().lock);
  return int(state().sent.size());
}

const NetCallsStandIn::Datagram& NetCallsStandIn::sent(int i) {
  std::lock_guard<std::mutex> guard(state().lock);
  // A negative index becomes a huge size_t, so at() rejects it like one past the end.
  return state().sent.at(size_t(i));
}

void NetCallsStandIn::queueReceived(void* packet) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().received.push_back(packet);
}

int NetCallsStandIn::releasedCount() {
  std::lock_guard<std::mutex> guard(state().lock);
  return int(state().released.size());
}

void* NetCallsStandIn::released(int i) {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().released.at(size_t(i));
}

}  // namespace QXC
