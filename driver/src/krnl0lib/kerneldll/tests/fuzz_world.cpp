#include "fuzz_world.h"

#include "machine/machine.h"
#include "nt/system.h"

// The leak checker's switches, there when the fuzzer's sanitizer runtime is.
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

struct World {
  machine::Machine machine{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows;
  machine::ThreadAttachment attachment{0};
};

}  // namespace

void _kernelDllFuzzWorld() {
  // Windows keeps some of its records in pool memory, which the leak checker
  // does not scan: what the world makes is not counted as a leak.
  if (__lsan_disable != nullptr) __lsan_disable();
  static World* world = new World;
  (void)world;
  if (__lsan_enable != nullptr) __lsan_enable();
}
