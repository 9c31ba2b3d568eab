// A simulated machine with Windows on it, per-CPU storage and a bootstrapped
// memory root: the ground every driver-memory test stands on.
#pragma once

#include "cpl/errorreport.h"
#include "hw/bios.h"
#include "hw/cpus.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "hw/standins.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "machine/cpu.h"
#include "machine/firmware_tables.h"
#include "machine/machine.h"
#include "nt/mm.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

namespace QXC {

// What the simulated Windows and the machine have handed out: the teardown of
// the driver's memory must bring every count back.
struct MemoryFootprint {
  size_t poolBlocks;
  size_t contiguousBlocks;
  size_t mdlPageSets;
  size_t systemMappings;
  uint64_t freePhysical;

  static MemoryFootprint now() {
    nt::MemoryUsage u = nt::windows().memory().usage();
    return {u.poolBlocks, u.contiguousBlocks, u.mdlPageSets, u.systemMappings,
            machine::current()->memory().freeBytes()};
  }
  bool operator==(const MemoryFootprint&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MemoryFootprint& f) {
  return out << "{pool " << f.poolBlocks << ", contiguous " << f.contiguousBlocks << ", page sets " << f.mdlPageSets
             << ", mappings " << f.systemMappings << ", free " << f.freePhysical << "}";
}

// As the driver entry does it: the root lives in a system block of its own.
inline Memory* _bootMemory() {
  void* storage = Memory::_allocSysPool(sizeof(Memory));
  return new (storage) Memory();
}

inline void _teardownMemory(Memory* root) {
  root->~Memory();
  Memory::free(nullptr, root);
}

class MachineFixture : public ::testing::Test {
 protected:
  virtual machine::MachineConfig machineConfig() { return machine::MachineConfig::standard(2, 1); }

  // Runs work on the first dedicated processor with a descriptor of the given
  // level (as a real-time task or interrupt there would have), for process.
  template <typename Work>
  void onDedicated(uint8_t level, void* process, Work&& work) {
    machine::Cpu* cpu = nullptr;
    for (size_t i = 0; i < machine_->cpuCount(); ++i) {
      if (machine_->cpu(i).isDedicated()) {
        cpu = &machine_->cpu(i);
        break;
      }
    }
    ASSERT_NE(cpu, nullptr) << "the machine has no dedicated processor";
    ExecutionContext context{uint8_t(cpu->index()), level, 0, 0, process,
                             reinterpret_cast<ExecutionContext*>(kRootMarkerDedicated)};
    cpu->runAndWait([&] {
      machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&context));
      work();
      machine::writeGsQword(_perCpuSlot, 0);
    });
  }

  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machineConfig());
    windows_ = std::make_unique<nt::Windows>();
    machine::attachCurrentThread(0);
    ReportedErrors::clear();
    Scheduler::_setForTesting(false);
  }

  void TearDown() override {
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
};

class MemoryFixture : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    ASSERT_TRUE(initPerCpuStorage());
    // The machine-wide status record outlives every driver instance: it is
    // set up before the footprint is taken, as an earlier instance would have.
    Memory::_poolRoot();
    before_ = MemoryFootprint::now();
    root_ = _bootMemory();
    // Every message id let through into a ring of driver memory, so that
    // tests can look for the trace lines the memory manager writes.
    _resetLog();
    std::memset(logMask_, 0xFF, sizeof logMask_);
    _logState.currentMask = logMask_;
    logSink_ = new RingMsgSink(RingMsgSink::kDefaultSize);
    _logState.sink = logSink_;
  }

  // True when a record of the log holds text.
  bool logged(const char* text) {
    if (logSink_ == nullptr) return false;
    for (const std::vector<uint8_t>& entry : ringreader::read(logSink_->ring()).entries) {
      if (memmem(entry.data(), entry.size(), text, std::strlen(text)) != nullptr) return true;
    }
    return false;
  }

  void _dropLog() {
    _resetLog();
    delete logSink_;
    logSink_ = nullptr;
  }

  // Builds the processor inventory over the machine's firmware tables, so
  // that allocations find their NUMA node. Only the inventory itself is
  // brought up (its per-processor components are not needed here) and then
  // marked active, as the activation walk leaves it.
  void activateCpus() {
    ASSERT_TRUE(machine::writeFirmwareTables(machine_->memory(), machine_->config()));
    inventoryBios_ = new Bios(nullptr, nullptr, uint32_t(machine_->windowsCpuCount()));
    ASSERT_EQ(inventoryBios_->_activateTree(), 0);
    cpus_ = new Cpus(nullptr, inventoryBios_);
    ASSERT_EQ(cpus_->prepare(), 0);
    cpus_->state = HwComponent::kActive;
  }

  void _dropCpus() {
    delete cpus_;
    cpus_ = nullptr;
    if (inventoryBios_ != nullptr) inventoryBios_->_deactivateTree();
    delete inventoryBios_;
    inventoryBios_ = nullptr;
    HwComponent::_realTimeError = 0;
  }

  void TearDown() override {
    _dropLog();
    _dropCpus();
    if (root_ != nullptr) {
      _teardownMemory(root_);
      root_ = nullptr;
      EXPECT_EQ(MemoryFootprint::now(), before_) << "driver memory left behind";
    }
    _systemStatus = nullptr;
    _exitPerCpuStorage();
    MachineFixture::TearDown();
  }

  Memory* root_ = nullptr;
  Bios* inventoryBios_ = nullptr;
  Cpus* cpus_ = nullptr;
  MemoryFootprint before_{};
  uint8_t logMask_[kLogMaskBytes];
  RingMsgSink* logSink_ = nullptr;
};

}  // namespace QXC
