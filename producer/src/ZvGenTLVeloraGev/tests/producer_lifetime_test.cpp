// A call holds the module it uses until it returns: a close from another
// thread (the module leaving the registry, or GCCloseLib) waits for it
// before the module can be destroyed.
#include "ZvGenTLModuleBase.h"
#include "ZvGevController.h"
#include "include/QnGenTL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

// A module whose port read stays inside the call until it is let go.
class BlockingModule final : public ZvGenTLModuleBase {
 public:
  BlockingModule() : ZvGenTLModuleBase("TLPort", nullptr) {}
  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t, void*, size_t*) override {
    entered = true;
    while (!release) std::this_thread::yield();
    closedDuringCall = closed.load();
    return GC_ERR_SUCCESS;
  }
  GC_ERROR WritePort(uint64_t, const void*, size_t*) override { return GC_ERR_NOT_IMPLEMENTED; }
  bool IsEventTypeSupported(EVENT_TYPE) override { return false; }

  std::atomic<bool> entered{false}, release{false}, closed{false}, closedDuringCall{false};
};

TEST(ModuleLifetime, ACloseFromAnotherThreadWaitsForTheCallInTheModule) {
  const struct {
    const char* what;
    std::function<void(BlockingModule*)> close;
  } closers[] = {
      {"the module leaves the registry", [](BlockingModule* m) { ZvGevController::Instance().UnregisterModule(m); }},
      {"GCCloseLib", [](BlockingModule*) { ZvGevController::Instance().Close(); }},
  };
  for (const auto& closer : closers) {
    SCOPED_TRACE(closer.what);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    auto* module = new BlockingModule;
    ZvGevController::Instance().RegisterModule(module);

    std::thread caller([module] {
      uint32_t value = 0;
      size_t size = sizeof value;
      EXPECT_EQ(GCReadPort(module, 0, &value, &size), GC_ERR_SUCCESS);
    });
    while (!module->entered) std::this_thread::yield();
    std::thread closing([&] {
      closer.close(module);
      module->closed = true;
    });
    // A close that does not wait is done at once; give it a while to show it.
    for (int i = 0; i < 200 && !module->closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    module->release = true;
    caller.join();
    closing.join();
    EXPECT_FALSE(module->closedDuringCall) << "the close returned while the call was still in the module";
    uint32_t value = 0;
    size_t size = sizeof value;
    EXPECT_NE(GCReadPort(module, 0, &value, &size), GC_ERR_SUCCESS) << "the closed module is no handle";
    delete module;
    if (ZvGevController::Instance().IsInitialized()) {
      EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    }
  }
}

}  // namespace
