// The real-time fixture with the handle and task services up, for tests of
// task handle objects: the objects a test keeps are closed newest first on
// the virtual clock before the services go.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "realtime_fixture.h"

#include <functional>
#include <memory>
#include <vector>

namespace QXC {

// The body a task handle object runs on each trigger.
struct Body {
  std::function<void()> run;
};

inline int32_t _runBody(void* pArgs, void*) {
  static_cast<Body*>(pArgs)->run();
  return 0;
}

class TaskObjectFixture : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    handles_ = std::make_unique<HandleSvc>();
    service_ = std::make_unique<TaskSvc>();
  }
  void TearDown() override {
    closeObjects();
    service_.reset();
    RealTimeFixture::TearDown();
    handles_.reset();
  }

  // Closing a task object stops its task on the virtual clock.
  void closeObjects() {
    if (objects_.empty()) return;
    whileAdvancing([this] {
      for (KrnlObject* object : objects_) _close(object, true);
      objects_.clear();
    });
  }

  template <typename T>
  T* keep(T* object) {
    if (object != nullptr) objects_.insert(objects_.begin(), object);
    return object;
  }

  std::unique_ptr<HandleSvc> handles_;
  std::unique_ptr<TaskSvc> service_;
  std::vector<KrnlObject*> objects_;  // closed newest first
};

}  // namespace QXC
