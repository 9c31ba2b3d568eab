// What the Kernel wires into the layers below it for its lifetime: the tree
// that the driver's activation builds has its interrupt sources and the
// real-time scheduler, and the fault handlers and the debug monitor reach
// each other through the debug service's hook and the real-time core's task
// operations. After the unload none of it is left; the next load wires it
// again.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "hw/hardware.h"
#include "kernel/faulthandler.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/status.h"

#include <string>

namespace orvane_test {
namespace {

class KernelWiring : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    steadyClocks();
    open(*a_);
  }
  static std::string nameOf(const QXC::HwComponent* component) {
    return component != nullptr ? component->getName() : "(none)";
  }
  // Whether the hooks that the Kernel installs are in place, one by one.
  static void expectWired(bool wired) {
    EXPECT_EQ(QXC::Hardware::_createIrqs != nullptr, wired) << "interrupt sources in new trees";
    EXPECT_EQ(QXC::Hardware::_createScheduler != nullptr, wired) << "scheduler in new trees";
    EXPECT_EQ(QXC::_monitorFaultHook == &QXC::_monitorTakesFault, wired) << "faults reach the monitor";
    EXPECT_EQ(QXC::_monitorFaultHook != nullptr, wired);
    EXPECT_EQ(QXC::_debugTaskOperations.stop != nullptr, wired) << "the monitor halts tasks";
    EXPECT_EQ(QXC::_debugTaskOperations.resume != nullptr, wired) << "the monitor resumes tasks";
    EXPECT_EQ(QXC::_debugTaskOperations.taskId != nullptr, wired) << "the monitor names tasks";
  }
};

TEST_F(KernelWiring, TheKernelsTreeHasItsInterruptSourcesAndSchedulerAndTheHooksGoWithTheKernel) {
  ASSERT_NE(QXC::_kernel(), nullptr);
  expectWired(true);
  {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(activateDriver(), 0);
  }
  QXC::Hardware* hardware = QXC::Hardware::_instance;
  ASSERT_NE(hardware, nullptr);
  EXPECT_EQ(nameOf(hardware->irqs.get()), "Irqs");
  EXPECT_EQ(nameOf(hardware->scheduler.get()), "Scheduler");

  closeAndUnload();
  EXPECT_EQ(QXC::_kernel(), nullptr);
  expectWired(false);

  ASSERT_EQ(windows_.io().loadDriver(u"OrvaneDrv"), STATUS_SUCCESS);
  open(*a_);
  expectWired(true);
}

}  // namespace
}  // namespace orvane_test
