// Peer tests move frames through the wire adapter by hand, on the test's own
// thread, while a program in the peer's namespace runs beside them.
#pragma once

#include "test_adapter.h"
#include "wire_adapter.h"

#include <unistd.h>

#include <chrono>
#include <future>

namespace QXC {

// Moves frames both ways until done holds; bounded by limitMs passes a
// millisecond apart.
template <typename Done>
bool pumpWire(WireAdapter* adapter, Done done, int limitMs = 8000) {
  for (int i = 0; i < limitMs; ++i) {
    adapter->_receivePass();
    adapter->_sendPass();
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

template <typename T>
bool isReady(const std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Runs work on a thread of its own while the stack keeps answering; its result.
template <typename Work>
int pumpWhile(WireAdapter* adapter, Work work, int limitMs) {
  auto status = std::async(std::launch::async, work);
  pumpWire(adapter, [&] { return isReady(status); }, limitMs);
  return status.get();
}

}  // namespace QXC
