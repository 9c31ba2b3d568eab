// The network functions as kernel DLLs call them: a simulated PC whose test
// bodies run as real-time tasks, with the handle table, and tables of calls
// that name the code each must return and the report it must leave behind.
#pragma once

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "test_adapter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXC {

class NetworkApiFixture : public NetFixture {
 protected:
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* text;  // the report that names the fault; null: nothing reported
  };

  void SetUp() override {
    NetFixture::SetUp();
    handles_ = std::make_unique<HandleSvc>();
    ReportedErrors::clear();
  }
  void TearDown() override {
    inTask([&] {
      for (KrnlObject* object : others_) _close(object, true);
    });
    others_.clear();
    NetFixture::TearDown();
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

  static bool reported(int32_t code, const char* text) {
    const int kept = std::min(ReportedErrors::count(), int(ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      ReportedError e = ReportedErrors::recent(i);
      if (e.code == code && std::string(e.message) == text) return true;
    }
    return false;
  }

  // Each case against a cleared report list, so that a report left by an
  // earlier row cannot pass a later one.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      ReportedErrors::clear();
      EXPECT_EQ(c.call(), c.code) << c.what;
      if (c.text != nullptr) {
        EXPECT_TRUE(reported(c.code, c.text)) << c.what;
      } else {
        EXPECT_EQ(ReportedErrors::count(), 0) << c.what;
      }
    }
  }

  std::unique_ptr<HandleSvc> handles_;
  std::vector<KrnlObject*> others_;
};

}  // namespace QXC
