// libFuzzer entry: the input as received by the stack, aimed at ndp (see
// receive_fuzz_harness.h).
#include "receive_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QXC::_fuzzStack();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return QXC::_fuzzReceive(QXC::FuzzLayer::kNdp, data, size);
}
