/*
 * Starts and stops the single running Windows instance and lets the kernel routines reach it
 * through an atomic pointer. The constructor claims that pointer, creates the managers, fills the
 * registry and, when a machine is present, enumerates the buses. The destructor finishes queued
 * work, unloads the drivers and waits for system threads before it frees the managers. System time
 * is computed here too, from the boot time, the machine time and the shift kept by
 * ZwSetSystemTime.
 */
#include "nt/system.h"

#include "nt/bugcheck.h"
#include "nt/dpc.h"
#include "nt/io.h"
#include "nt/machine_link.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/registry.h"
#include "nt/systime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace nt {

void* createPhysicalMemorySection();

namespace {
std::atomic<Windows*> currentInstance{nullptr};
// Incremented before use, so the first instance gets 1 and 0 is left to mean no instance, as
// systime.cpp relies on.
std::atomic<uint64_t> generations{0};

// What a freshly installed Windows has in its registry and the driver reads.
void seedRegistry(Registry& registry) {
  // Each entry is written only when absent, so what a registry file has loaded takes precedence.
  const std::u16string currentVersion = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  Registry::Value value;
  if (!registry.getValue(currentVersion, u"InstallDate", &value)) {
    registry.setDword(currentVersion, u"InstallDate", 1704067200);  // 2024-01-01
  }
  if (!registry.getValue(currentVersion, u"CurrentBuildNumber", &value)) {
    registry.setString(currentVersion, u"CurrentBuildNumber", u"19045");
  }
  if (!registry.keyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services")) {
    // Setting an unnamed value brings the key into being; the value is then cleared under the
    // registry lock, which leaves an empty key.
    registry.setValue(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", u"", REG_NONE, nullptr, 0);
    Registry::KeyRef key = registry.find(nullptr, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services");
    if (key) {
      std::lock_guard guard(registry.lock());
      key->values.clear();
    }
  }
}
}  // namespace

Windows::Windows(WindowsConfig config) : config_(std::move(config)), generation_(++generations) {
  Windows* expected = nullptr;
  // Claimed before anything else, so a second instance throws without resetting the bug check or
  // machine stop state of the running one.
  if (!currentInstance.compare_exchange_strong(expected, this)) {
    throw std::logic_error("a Windows instance is already running");
  }
  clearBugCheck();
  resetMachineStop();
  objects_ = std::make_unique<ObjectManager>();
  registry_ = std::make_unique<Registry>();
  if (!config_.registryFile.empty()) {
    std::string error;
    if (!registry_->loadFile(config_.registryFile, &error)) {
      // No destructor runs when a constructor throws, so the pointer is released here; otherwise
      // every later instance would be refused.
      currentInstance = nullptr;
      throw std::runtime_error("registry file: " + error);
    }
  }
  seedRegistry(*registry_);
  memory_ = std::make_unique<MemoryManager>();
  processes_ = std::make_unique<ProcessManager>();
  dpcs_ = std::make_unique<DpcEngine>(windowsCpuCount());
  io_ = std::make_unique<IoManager>();
  pnp_ = std::make_unique<PnpManager>();
  // Without a machine there is no memory and no bus: only the parts that
  // need neither (registry, object namespace) work then.
  if (currentMachine() != nullptr) {
    physicalMemorySection_ = createPhysicalMemorySection();
    pnp_->enumerateBuses(config_);
  }
}

Windows::~Windows() {
  // Drivers first (their devices, files and threads), then the machinery
  // they used.
  dpcs_->flushWork(DpcEngine::Worker::Pnp);
  dpcs_->flushWork();
  io_->unloadAll();
  // Flushed again, because work may have been queued while the drivers were unloading.
  dpcs_->flushWork(DpcEngine::Worker::Pnp);
  dpcs_->flushWork();
  if (!processes_->waitForSystemThreads()) {
    // A thread still running could use the managers about to be freed, so the process ends
    // instead.
    std::fprintf(stderr, "nt: system threads still running at shutdown\n");
    std::abort();
  }
  pnp_.reset();
  // Must come while the object manager still exists, which is why that manager is freed last.
  if (physicalMemorySection_ != nullptr) objects_->dereference(physicalMemorySection_);
  dpcs_.reset();
  io_.reset();
  processes_.reset();
  memory_.reset();
  registry_.reset();
  objects_.reset();
  // Cleared last, so that windows() still works for code that runs during the teardown.
  currentInstance = nullptr;
}

Windows* Windows::current() { return currentInstance.load(); }

Windows& windows() {
  Windows* instance = currentInstance.load();
  if (instance == nullptr) {
    std::fprintf(stderr, "nt: a Windows routine was called with no Windows instance running\n");
    std::abort();
  }
  return *instance;
}

int64_t systemTime() {
  Windows* instance = currentInstance.load();
  // Without an instance the default boot time serves. One second of machine time adds 10,000,000
  // units.
  int64_t boot = instance != nullptr ? instance->config().bootSystemTime : WindowsConfig{}.bootSystemTime;
  return boot + static_cast<int64_t>(machineTime()) + systemTimeShift();
}

}  // namespace nt
