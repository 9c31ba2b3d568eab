// A log with a kernel ring as its current sink and every message id let
// through, as the debug service sets it up at driver start.
#pragma once

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/tests/log/ringreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace QXC {

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    _resetLog();
    _installErrorLog(&_writeErrorRecord);
    ReportedErrors::clear();
    std::memset(allOnes_, 0xFF, sizeof allOnes_);
    _logState.currentMask = allOnes_;
    sink_ = std::make_unique<RingMsgSink>(RingMsgSink::kMinimumSize);
    _logState.sink = sink_.get();
  }

  void TearDown() override {
    _installErrorLog(nullptr);
    _resetLog();
    sink_.reset();
  }

  std::vector<std::vector<uint8_t>> records() { return ringreader::read(sink_->ring()).entries; }

  // Clears the one bit of id in the mask.
  void maskOut(uint32_t id) { allOnes_[id >> 3] &= uint8_t(~(1u << (id & 7))); }

  uint8_t allOnes_[kLogMaskBytes];
  std::unique_ptr<RingMsgSink> sink_;
};

}  // namespace QXC
