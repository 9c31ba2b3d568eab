// Client a on an activated driver, with the machine's clock running, and a
// way to run a piece of a test at task level in the proxy task of a's
// thread.
#pragma once

#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/frame/realtimecalls.h"

#include <memory>
#include <string>

namespace orvane_test {

class FileFixture : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    running_ = std::make_unique<QXC::Ticker>(machine_.clock(), QXC::Ticker::kSteps);
  }
  void TearDown() override {
    running_.reset();
    ActivationFixture::TearDown();
  }
  template <typename Work>
  static int32_t atTaskLevel(Work&& work) {
    auto body = [&]() -> int32_t { return work(); };
    QXC::_LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
    return QXC::_runAtTaskLevel("test", call);
  }
  static std::string reportsText() {
    std::string all;
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      QXC::ReportedError e = QXC::ReportedErrors::recent(i);
      char code[16];
      std::snprintf(code, sizeof code, "%08X:", unsigned(e.code));
      all += code + std::string(e.message) + "; ";
    }
    return all;
  }

  std::unique_ptr<QXC::Ticker> running_;
};

}  // namespace orvane_test
