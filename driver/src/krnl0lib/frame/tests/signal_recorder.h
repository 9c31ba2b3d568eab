// A signal receiver for tests: every signal a kernel object sends through a
// handler slot is kept with the four event words its call context hands over.
#pragma once

#include "kernel/krnlobject.h"

#include <array>
#include <cstdint>
#include <vector>

namespace orvane_test {

struct Signalled {
  QXC::KrnlObject* receiver;
  std::array<uint32_t, 4> words;
};

// Takes the place of the signal receiver while it lives.
class SignalRecorder {
 public:
  SignalRecorder() : saved_(QXC::_signalReceiver.signal) {
    signals().clear();
    QXC::_signalReceiver.signal = &record;
  }
  ~SignalRecorder() { QXC::_signalReceiver.signal = saved_; }
  SignalRecorder(const SignalRecorder&) = delete;
  SignalRecorder& operator=(const SignalRecorder&) = delete;

  static std::vector<Signalled>& signals() {
    static std::vector<Signalled> kept;
    return kept;
  }

 private:
  static int32_t record(QXC::KrnlObject* receiver, QXC::CallContext* context, int32_t) {
    Signalled s{receiver, {}};
    context->getContext(s.words.data());
    context->release();
    signals().push_back(s);
    return 0;
  }
  int32_t (*saved_)(QXC::KrnlObject*, QXC::CallContext*, int32_t);
};

}  // namespace orvane_test
