/*
 * Answers the kernel32 calls on variables, directory, command line and console from a table in
 * memory, keyed by the current process. A call that touches this state takes the one lock, finds
 * its process's entry through _own and copies text in or out. Text is held narrow, apart from a
 * second, wide command line, so the W functions convert at the edge. The W setters hand on to the
 * A setters, while the getters of both forms read the entry themselves.
 */
#include "win32/environment.h"

#include "nt/process.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace win32 {
namespace {

// The console handles of every process: plain values no file handle takes.
HANDLE const kConsoleInput = reinterpret_cast<HANDLE>(0x7000);
HANDLE const kConsoleOutput = reinterpret_cast<HANDLE>(0x7004);
HANDLE const kConsoleError = reinterpret_cast<HANDLE>(0x7008);
constexpr UINT kConsoleCodePage = 437;
constexpr DWORD kConsoleInputMode = 0x1F7;
constexpr DWORD kConsoleOutputMode = 0x3;

// A process starts with these defaults. The command line is held in both widths because callers
// get pointers into the strings; a change to one must be made to the other too.
struct Environment {
  std::map<std::string, std::string> variables{{"SystemRoot", "C:\\Windows"}, {"TEMP", "C:\\Temp"}};
  std::string directory = "C:\\";
  std::string console;
  std::string commandLine = "application.exe";
  std::u16string commandLineW = u"application.exe";
};

// Guards the table and both counters. It is not recursive, so code that holds it must not call a
// function here that takes it again.
std::mutex lock;
int blocksHandedOut = 0;
int blocksFreed = 0;
// Never destroyed: processes may still ask while the program ends.
auto* environments = new std::map<EPROCESS*, Environment>;

// Call with the lock held: operator[] inserts a default entry when the process has none, so even a
// getter may change the map.
Environment& _own() { return (*environments)[Process::current().kernel()]; }

std::u16string _wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// Null gives an empty string, so a caller for whom null means something else has to test the
// pointer itself.
std::string _narrow(const WCHAR* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(char(*text));
  return out;
}

// The length on success, the size needed (with the terminator) when the
// buffer is too small, as the Get functions answer.
template <typename C>
DWORD _copyOut(const std::basic_string<C>& text, C* buffer, DWORD size) {
  // A size equal to the text's length is too small, because the terminator needs a place. For
  // "C:\" a size of 3 gives 4 and writes nothing; a size of 4 copies the text and gives 3.
  if (buffer == nullptr || size <= text.size()) return DWORD(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(C));
  buffer[text.size()] = 0;
  return DWORD(text.size());
}

// Builds NAME=value entries, each ended by a zero, with one more zero to close the list: A=1 and
// B=2 become A=1, 0, B=2, 0, 0. The memory comes from malloc because the Free functions give it to
// free.
template <typename C>
C* _block(const Environment& environment) {
  std::basic_string<C> all;
  for (const auto& [name, value] : environment.variables) {
    const std::string entry = name + "=" + value;
    all.append(entry.begin(), entry.end());
    all.push_back(0);
  }
  all.push_back(0);
  auto* block = static_cast<C*>(std::malloc(all.size() * sizeof(C)));
  std::memcpy(block, all.data(), all.size() * sizeof(C));
  ++blocksHandedOut;
  return block;
}

bool _isConsole(HANDLE handle) { return handle == kConsoleInput || handle == kConsoleOutput || handle == kConsoleError; }

}  // namespace

std::string consoleOutput() {
  std::lock_guard guard(lock);
  return _own().console;
}

void setEnvironmentStrings(const std::vector<std::string>& variables) {
  std::lock_guard guard(lock);
  auto& own = _own().variables;
  own.clear();
  for (const std::string& entry : variables) {
    // Splits at the first equals sign, so A=b=c gives A the value b=c. An entry without one is
    // skipped, and of two with the same name the later wins.
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    own[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
}

int environmentBlocksHandedOut() {
  std::lock_guard guard(lock);
  return blocksHandedOut;
}

int environmentBlocksFreed() {
  std::lock_guard guard(lock);
  return blocksFreed;
}

}  // namespace win32

using win32::lock;

// The pointer leads into the process's entry and outlives the lock. It stays good because nothing
// here changes the command line or removes an entry; the caller must not free it.
LPSTR GetCommandLineA() {
  std::lock_guard guard(lock);
  return win32::_own().commandLine.data();
}

LPWSTR GetCommandLineW() {
  std::lock_guard guard(lock);
  return win32::_own().commandLineW.data();
}

LPSTR GetEnvironmentStrings() {
  std::lock_guard guard(lock);
  return win32::_block<char>(win32::_own());
}

LPWSTR GetEnvironmentStringsW() {
  std::lock_guard guard(lock);
  return win32::_block<WCHAR>(win32::_own());
}

BOOL FreeEnvironmentStringsA(LPSTR block) {
  // A null block is not counted, as none was handed out for it; free ignores it.
  if (block != nullptr) {
    std::lock_guard guard(lock);
    ++win32::blocksFreed;
  }
  std::free(block);
  return TRUE;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) {
  if (block != nullptr) {
    std::lock_guard guard(lock);
    ++win32::blocksFreed;
  }
  std::free(block);
  return TRUE;
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  std::lock_guard guard(lock);
  auto& variables = win32::_own().variables;
  auto found = name != nullptr ? variables.find(name) : variables.end();
  if (found == variables.end()) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return win32::_copyOut(found->second, buffer, size);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  std::lock_guard guard(lock);
  auto& variables = win32::_own().variables;
  auto found = name != nullptr ? variables.find(win32::_narrow(name)) : variables.end();
  if (found == variables.end()) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  return win32::_copyOut(win32::_wide(found->second), buffer, size);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(lock);
  auto& variables = win32::_own().variables;
  // A null value removes the variable, and removing one that is not there still succeeds.
  if (value == nullptr) {
    variables.erase(name);
  } else {
    variables[name] = value;
  }
  return TRUE;
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // No lock here, as the A form takes it. A null value must go on as null, or the narrowed empty
  // string would set the variable instead of removing it.
  const std::string narrowValue = win32::_narrow(value);
  return SetEnvironmentVariableA(win32::_narrow(name).c_str(), value != nullptr ? narrowValue.c_str() : nullptr);
}

DWORD GetCurrentDirectoryA(DWORD length, LPSTR buffer) {
  std::lock_guard guard(lock);
  return win32::_copyOut(win32::_own().directory, buffer, length);
}

DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer) {
  std::lock_guard guard(lock);
  return win32::_copyOut(win32::_wide(win32::_own().directory), buffer, length);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(lock);
  win32::_own().directory = path;
  return TRUE;
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SetCurrentDirectoryA(win32::_narrow(path).c_str());
}

HANDLE GetStdHandle(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE:
      return win32::kConsoleInput;
    case STD_OUTPUT_HANDLE:
      return win32::kConsoleOutput;
    case STD_ERROR_HANDLE:
      return win32::kConsoleError;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
}

UINT GetConsoleCP() { return win32::kConsoleCodePage; }
UINT GetConsoleOutputCP() { return win32::kConsoleCodePage; }

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  if (!win32::_isConsole(console)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (mode != nullptr) *mode = console == win32::kConsoleInput ? win32::kConsoleInputMode : win32::kConsoleOutputMode;
  return TRUE;
}

BOOL WriteConsoleA(HANDLE console, LPCVOID text, DWORD count, LPDWORD written, LPVOID) {
  if (console != win32::kConsoleOutput && console != win32::kConsoleError) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(lock);
  // Takes count chars as they are, zeros included. Output and error go into the same text, in the
  // order of the calls.
  if (text != nullptr) win32::_own().console.append(static_cast<const char*>(text), count);
  if (written != nullptr) *written = text != nullptr ? count : 0;
  return TRUE;
}

BOOL WriteConsoleW(HANDLE console, LPCVOID text, DWORD count, LPDWORD written, LPVOID) {
  if (console != win32::kConsoleOutput && console != win32::kConsoleError) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(lock);
  const auto* wide = static_cast<const WCHAR*>(text);
  // One char per unit, so count is also the number reported. A null text adds nothing, reports 0
  // and still succeeds.
  for (DWORD i = 0; wide != nullptr && i < count; ++i) win32::_own().console.push_back(char(wide[i]));
  if (written != nullptr) *written = wide != nullptr ? count : 0;
  return TRUE;
}
