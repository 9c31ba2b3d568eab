// The console of the program: status and error lines, and keys read one by
// one without waiting for Enter. Output goes to one stream and keys come
// from one source, both replaceable so that a run can be driven and read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace gevbench {

constexpr const char* kInfo = "[INFO] - ";

struct KeySource {
  std::function<int()> readKey;      // blocks for one key; -1 at the end of input
  std::function<bool()> keyWaiting;  // a key is there to read
};

std::FILE* consoleOut();
void setConsoleOut(std::FILE* out);
KeySource& keys();
// The terminal's keys (raw, no echo) when stdin is a terminal, else its bytes.
KeySource terminalKeys();

// The short name and the long description of a result code.
struct ErrorTexts {
  std::function<std::string(int32_t)> name;
  std::function<bool(int32_t, const char*, std::string*)> description;
};
ErrorTexts& errorTexts();

void printLine(const std::string& text, const std::string& prefix, bool newline);
void printNumber(int64_t number, const std::string& prefix, const std::string& suffix, bool newline);
void printAddress(uint32_t value, const std::string& prefix, const std::string& suffix, bool newline);
std::string readLine(const std::string& prompt, const std::string& defaultText);
int32_t readInt(const std::string& prompt, const std::string& defaultText);
int32_t readInt(const std::string& prompt, int32_t defaultValue);
void printError(int32_t code, const std::string& command, const std::string& message);
void sleep100ns(int64_t duration);

}  // namespace gevbench
