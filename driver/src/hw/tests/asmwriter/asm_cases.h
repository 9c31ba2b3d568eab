// The table of instructions and modes that the code writer is checked against:
// each row's bytes (unit test) and what a disassembler reads in them (peer test).
#pragma once

#include "kasmwriter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QXC::asmtest {

struct AsmCase {
  const char* name;
  int mode;                          // appended as _bits before the row's program
  void (*build)(X86Writer& writer);  // the rest of the program
  std::vector<uint8_t> bytes;
  // What objdump (Intel syntax) prints for each instruction, in order. Besides
  // instruction texts: "data N" skips N bytes that are not code, "at N" moves
  // to offset N, "mode M" switches the disassembler to mode M.
  std::vector<std::string> listing;
};

const std::vector<AsmCase>& asmCases();

// Assembles a row's program into bytes.
std::vector<uint8_t> assembleCase(const AsmCase& c);

// The start-up program of a dedicated core with every step enabled: page P,
// boot pager root R, stack top S, 64-bit stage at E.
struct StartupValues {
  uint32_t page;
  uint32_t root;
  uint64_t stackTop;
  uint64_t stage;
  bool beep;
};
void buildStartupProgram(X86Writer& writer, const StartupValues& v);

}  // namespace QXC::asmtest
