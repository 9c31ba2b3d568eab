// Helpers of the formula tests: byte code from literal bytes, and variables
// that count their reads.
#pragma once

#include "krnl0lib/genicam/formula/bytecode.h"
#include "krnl0lib/genicam/formula/parser.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace QXC::GeniCam::test {

inline _Ptr<ByteCode> codeOf(std::initializer_list<uint8_t> bytes) {
  _Ptr<ByteCode> code(new ByteCode());
  for (uint8_t b : bytes) code->code.append(b);
  return code;
}

inline std::vector<uint8_t> bytesOf(const _Ptr<ByteCode>& code) {
  return std::vector<uint8_t>(code->code.begin(), code->code.end());
}

inline std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline std::vector<uint8_t> le64(double x) {
  uint64_t v;
  std::memcpy(&v, &x, 8);
  return le64(v);
}

// A variable whose value the test sets and whose reads it counts.
struct CountedInt {
  int64_t value = 0;
  int reads = 0;
  QXError failWith = 0;
  QXError get(int64_t& out) {
    ++reads;
    if (failWith) return failWith;
    out = value;
    return 0;
  }
  IntVariableClosure closure() { return IntVariableClosure(this, &CountedInt::get); }
};

struct CountedFloat {
  double value = 0;
  int reads = 0;
  QXError get(double& out) {
    ++reads;
    out = value;
    return 0;
  }
  FloatVariableClosure closure() { return FloatVariableClosure(this, &CountedFloat::get); }
};

}  // namespace QXC::GeniCam::test
