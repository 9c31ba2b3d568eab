// libFuzzer entry: a formula text compiled as an integer and as a float
// formula over integer and float variables, and run when it compiles.
#include "krnl0lib/genicam/formula/parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace QXC;
using namespace QXC::GeniCam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool floatResult : {false, true}) {
    Parser parser;
    parser.addIntVariable(_string<char>("A"), IntVariableClosure([](int64_t& v) -> QXError {
                            v = -3;
                            return 0;
                          }));
    parser.addFloatVariable(_string<char>("X"), FloatVariableClosure([](double& v) -> QXError {
                              v = 2.5;
                              return 0;
                            }));
    parser.addIntConstant(_string<char>("K"), 7);
    parser.addFloatConstant(_string<char>("PI"), 3.141592653589793);
    _Ptr<ByteCode> code;
    if (parser.compile(text.c_str(), code, floatResult) != 0 || !code) continue;
    int64_t i = 0;
    double x = 0;
    if (floatResult) code->evaluateFloat(&x);
    else code->evaluateInt(&i);
  }
  return 0;
}
