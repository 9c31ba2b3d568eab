// The stack machine that runs one byte code once. Slots are 64 bits, holding
// an int64 or the bits of a double as the opcodes say.
#pragma once

#include "krnl0lib/genicam/formula/bytecode.h"

#include <cstdint>

namespace QXC::GeniCam {

class Evaluator {
 public:
  static constexpr int32_t kInitialStack = 256;

  explicit Evaluator(ByteCode& byteCode);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // 0 with the result stored, or the code that ended the run.
  QXError run();
  uint64_t result() const { return result_; }

 private:
  bool _grow();

  ByteCode& byteCode_;
  uint64_t* stack_;
  int32_t depth_;
  int32_t capacity_;
  uint64_t result_;
  // The usual stack lives in the evaluator itself; only deeper expressions
  // allocate.
  uint64_t inline_[kInitialStack];
};

}  // namespace QXC::GeniCam
