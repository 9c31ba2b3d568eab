/*
 * Prints the program's messages to one replaceable stream and reads keys through one replaceable
 * source. readLine builds an edited line from single keys, and the readInt forms parse that line.
 * printError asks the errorTexts hooks for a code's name and description; until a receive path
 * installs its own, they answer UNKNOWN and no description.
 */
#include "console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace gevbench {

namespace {

std::FILE* g_out = nullptr;

constexpr int kBackspace = 8;
constexpr int kEnter = 13;
constexpr size_t kLineLimit = 255;

// One key from the terminal in raw mode, echo off, restored afterwards.
int rawKey() {
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios raw = saved;
    // Without ICANON a key arrives before Enter, and without ECHO readLine alone decides what is
    // shown. Signal keys such as Ctrl+C keep working, since ISIG is left set.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // One byte is enough to end the read, and no timeout applies.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  unsigned char c = 0;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  if (tty) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (n != 1) return -1;
  // Terminals send a newline for Enter and 127 for Backspace; both become the codes readLine tests
  // for.
  return c == '\n' ? kEnter : c == 127 ? kBackspace : c;
}

// A key is waiting when a byte can be read; the end of a file or pipe is
// no key.
bool stdinWaiting() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return false;
  // At the end of input poll can report readable too, so the count of bytes decides.
  int available = 0;
  return ioctl(STDIN_FILENO, FIONREAD, &available) == 0 && available > 0;
}

}  // namespace

std::FILE* consoleOut() { return g_out != nullptr ? g_out : stdout; }
// A null stream brings back stdout.
void setConsoleOut(std::FILE* out) { g_out = out; }

KeySource terminalKeys() { return KeySource{rawKey, stdinWaiting}; }

KeySource& keys() {
  static KeySource source = terminalKeys();
  return source;
}

ErrorTexts& errorTexts() {
  static ErrorTexts texts{[](int32_t) { return std::string("UNKNOWN"); },
                          [](int32_t, const char*, std::string*) { return false; }};
  return texts;
}

void printLine(const std::string& text, const std::string& prefix, bool newline) {
  if (!prefix.empty() && !text.empty()) std::fputs(prefix.c_str(), consoleOut());
  std::fputs(text.c_str(), consoleOut());
  if (newline) std::fputs("\n", consoleOut());
}

void printNumber(int64_t number, const std::string& prefix, const std::string& suffix, bool newline) {
  std::fprintf(consoleOut(), "%s%lld%s%s", prefix.c_str(), static_cast<long long>(number), suffix.c_str(),
               newline ? "\n" : "");
}

// Takes the address in host order, highest byte first: 0xA9FE64CA prints as 169.254.100.202.
void printAddress(uint32_t value, const std::string& prefix, const std::string& suffix, bool newline) {
  std::fprintf(consoleOut(), "%s%d.%d.%d.%d%s%s", prefix.c_str(), static_cast<int>((value >> 24) & 0xFF),
               static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
               static_cast<int>(value & 0xFF), suffix.c_str(), newline ? "\n" : "");
}

std::string readLine(const std::string& prompt, const std::string& defaultText) {
  static std::string buffer;
  std::fprintf(consoleOut(), "%s", prompt.c_str());
  if (!defaultText.empty()) std::fprintf(consoleOut(), "[%s] ", defaultText.c_str());
  std::fflush(consoleOut());
  buffer.clear();
  for (;;) {
    const int key = keys().readKey();
    // The end of input finishes the line just as Enter does, so a run without a terminal gets the
    // default instead of hanging.
    if (key < 0 || key == kEnter) break;
    if (key == kBackspace) {
      if (!buffer.empty()) {
        buffer.pop_back();
        // Steps back, overwrites the character with a space and steps back again.
        std::fputs("\b \b", consoleOut());
      }
      continue;
    }
    // A full line ends at the next key other than Enter or Backspace, and that key is dropped.
    if (buffer.size() >= kLineLimit) break;
    if (key >= 0x20 && key < 0x7F) {
      buffer.push_back(static_cast<char>(key));
      std::fputc(key, consoleOut());
    }
  }
  std::fputs("\n", consoleOut());
  if (buffer.empty()) buffer = defaultText;
  return buffer;
}

int32_t readInt(const std::string& prompt, const std::string& defaultText) {
  const std::string text = readLine(prompt, defaultText);
  int value = 0;
  // Takes a leading number and ignores what follows: "12ab" gives 12, while "ab" or an empty text
  // gives 0.
  if (std::sscanf(text.c_str(), "%d", &value) != 1) return 0;
  return value;
}

int32_t readInt(const std::string& prompt, int32_t defaultValue) {
  return readInt(prompt, std::to_string(defaultValue));
}

void printError(int32_t code, const std::string& command, const std::string& message) {
  if (code == 0) return;
  std::fputs("\x1b[91m", consoleOut());
  const std::string name = errorTexts().name(code);
  std::fprintf(consoleOut(), "[ERROR] - (%08X = '%s') -\n  %s: %s\n", static_cast<uint32_t>(code), name.c_str(),
               command.c_str(), message.c_str());
  std::fputs("\x1b[0m", consoleOut());
  std::string description;
  if (errorTexts().description(code, command.c_str(), &description)) std::fprintf(consoleOut(), "%s\n", description.c_str());
}

// 10000 units make a millisecond and the rest is cut off: 25000 sleeps for 2 ms.
void sleep100ns(int64_t duration) { std::this_thread::sleep_for(std::chrono::milliseconds(duration / 10000)); }

}  // namespace gevbench
