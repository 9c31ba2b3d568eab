// libFuzzer entry: one file image through the kernel-DLL loader of a fresh
// process. Whatever the bytes, the load may not crash or leak, a refused
// image leaves nothing in the process's tables, and a loaded one leaves
// nothing once its file is destroyed.
#include "fuzz_world.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace QXC;

// Made before the first input, so that the leak check of the inputs sees
// only what a load leaves.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  _kernelDllFuzzWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The loader reads exactly the given bytes: a copy of that size.
  std::vector<uint8_t> bytes(data, data + size);
  auto* process = new Process(IoGetCurrentProcess(), false);
  auto* file = new KrnlRuvFile(kTypeExeFile, _normalisedPath("fuzzed.dll"), 0);
  file->owner = process;
  const int32_t code = file->_loadImage(bytes.data(), bytes.size());
  if (code != 0) {
    if (process->modules.hasModule("fuzzed.dll") || !file->exportSet.empty()) abort();
  } else {
    process->modules.loadedFiles.insert(file->fileName(), file);
  }
  delete file;
  if (process->modules.hasModule("fuzzed.dll") || !process->modules.loadedFiles.empty()) abort();
  delete process;
  return 0;
}
