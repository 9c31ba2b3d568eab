// The Wine side of the exception cases: the same cases in a console program,
// with the thrower DLL beside it. Prints "name(argument)=result" per case;
// with "loop <count>" it times the throw loop across 10 frames instead and
// prints the nanoseconds per throw and catch.
#include "exceptions_table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
__declspec(dllimport) void* __attribute__((ms_abi)) LoadLibraryA(const char* name);
#define DECLARE(name, a, b) int name(int*);
EXCEPTION_CASES(DECLARE)
}

int main(int argc, char** argv) {
  if (LoadLibraryA("exceptions_thrower.dll") == nullptr) return 2;
  if (argc == 3 && std::strcmp(argv[1], "loop") == 0) {
    int args[2] = {10, std::atoi(argv[2])};
    const auto start = std::chrono::steady_clock::now();
    const int sum = ThrowLoop(args);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    std::printf("loop=%d ns_per_throw=%.1f\n", sum, double(ns.count()) / args[1]);
    return 0;
  }
#define RUN(name, a, b)                              \
  {                                                  \
    int args[2] = {a, b};                            \
    std::printf("%s(%d)=%d\n", #name, a, name(args)); \
  }
  EXCEPTION_CASES(RUN)
  return 0;
}
