// The second DLL of the exception cases: it throws what the first catches,
// with destructors of its own on the way.
#include "exceptions_scope.h"

namespace {
volatile int sink;
struct Marked {
  ~Marked() { sink = sink + 1; }
};
__attribute__((noinline)) void _down(int depth, int value) {
  Marked here;
  if (depth == 0) throw value;
  _down(depth - 1, value);
  sink = depth;
}
}  // namespace

extern "C" __declspec(dllexport) void ThrowFrom(int depth, int value) {
  CASE_SCOPE;
  _down(depth, value);
}
// Called when the driver loads the DLL.
extern "C" __declspec(dllexport) int Init(int*) { return 0; }
