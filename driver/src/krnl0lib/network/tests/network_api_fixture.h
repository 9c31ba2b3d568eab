// The network functions as kernel DLLs call them: a simulated PC whose test
// bodies run as real-time tasks, with the handle table, and tables of calls
// that name the code each must return and the report it must leave behind.
#pragma once

#include "argument_checks.h"
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/network/packetsvc.h"
#include "test_adapter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXC {

class NetworkApiFixture : public NetFixture {
 protected:
  using Case = ArgumentCheck;

  void SetUp() override {
    NetFixture::SetUp();
    handles_ = std::make_unique<HandleSvc>();
    packets_ = std::make_unique<PacketSvc>();
    ReportedErrors::clear();
  }
  void TearDown() override {
    inTask([&] {
      for (KrnlObject* object : others_) _close(object, true);
    });
    others_.clear();
    NetFixture::TearDown();
    packets_.reset();
    handles_.reset();
  }

  // A handle of an object that is not a network handle.
  int32_t keepUserHandle() {
    KrnlUserHandle* object = nullptr;
    EXPECT_EQ(_allocHandle(&object, _string<char>(), 0u, uint64_t(0)), 0);
    if (object == nullptr) return 0;
    others_.push_back(object);
    return object->handle;
  }

  static bool reported(int32_t code, const char* text) { return reportedLately(code, text); }
  void run(const std::vector<Case>& cases) { runArgumentChecks(cases); }

  std::unique_ptr<HandleSvc> handles_;
  std::unique_ptr<PacketSvc> packets_;
  std::vector<KrnlObject*> others_;
};

}  // namespace QXC
