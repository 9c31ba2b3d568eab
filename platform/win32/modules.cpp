// The application's libraries.
#include "win32/modules.h"

#include "nt/process.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/code_pages.h"
#include "win32/crypt32.h"
#include "win32/date_format.h"
#include "win32/environment.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/gdi32.h"
#include "win32/gdi_objects.h"
#include "win32/hid.h"
#include "win32/iphlpapi.h"
#include "win32/netapi32.h"
#include "win32/locales.h"
#include "win32/ntdll_version.h"
#include "win32/registry.h"
#include "win32/setupapi.h"
#include "win32/shell32.h"
#include "win32/system_info.h"
#include "win32/temp_paths.h"
#include "win32/window_system.h"
#include "win32/winsock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace win32 {
namespace {

// The address of a Module is the HMODULE handed to callers, so a Module must not move or be freed
// while a handle to it may be in use.
struct Module {
  std::string name;
  ModuleExports exports;
};

// Registration and lookup both pass library names through here, which makes them match without
// regard to case. The unsigned char parameter matters: std::tolower is undefined for negative
// values.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Guards both containers below. It is not recursive, so the helpers ending in Locked expect the
// caller to hold it and do not take it themselves.
std::mutex modulesLock;
// Never destroyed: modules are looked up while the program ends.
auto* modules = new std::map<std::string, std::shared_ptr<Module>>;
// Holds a reference to each module added, even after it is replaced or unregistered.
// GetProcAddress searches this list and not the map, so old handles go on resolving.
auto* kept = new std::vector<std::shared_ptr<Module>>;  // handles stay valid

// Does nothing once the name is present. A kernel32.dll that the application registered first
// therefore stays whole; none of the exports below are merged into it.
void addKernel32Locked() {
  if (modules->count("kernel32.dll") != 0) return;
  auto m = std::make_shared<Module>();
  m->name = "kernel32.dll";
  m->exports = {
      {"LoadLibraryA", reinterpret_cast<void*>(&LoadLibraryA)},
      {"GetProcAddress", reinterpret_cast<void*>(&GetProcAddress)},
      {"FreeLibrary", reinterpret_cast<void*>(&FreeLibrary)},
      {"GetLastError", reinterpret_cast<void*>(&GetLastError)},
      {"SetLastError", reinterpret_cast<void*>(&SetLastError)},
      {"GetCurrentThreadId", reinterpret_cast<void*>(&GetCurrentThreadId)},
      {"GetCommandLineA", reinterpret_cast<void*>(&GetCommandLineA)},
      {"GetCommandLineW", reinterpret_cast<void*>(&GetCommandLineW)},
      {"GetEnvironmentStrings", reinterpret_cast<void*>(&GetEnvironmentStrings)},
      {"GetEnvironmentStringsW", reinterpret_cast<void*>(&GetEnvironmentStringsW)},
      {"FreeEnvironmentStringsA", reinterpret_cast<void*>(&FreeEnvironmentStringsA)},
      {"FreeEnvironmentStringsW", reinterpret_cast<void*>(&FreeEnvironmentStringsW)},
      {"GetEnvironmentVariableA", reinterpret_cast<void*>(&GetEnvironmentVariableA)},
      {"GetEnvironmentVariableW", reinterpret_cast<void*>(&GetEnvironmentVariableW)},
      {"SetEnvironmentVariableA", reinterpret_cast<void*>(&SetEnvironmentVariableA)},
      {"SetEnvironmentVariableW", reinterpret_cast<void*>(&SetEnvironmentVariableW)},
      {"GetCurrentDirectoryA", reinterpret_cast<void*>(&GetCurrentDirectoryA)},
      {"GetCurrentDirectoryW", reinterpret_cast<void*>(&GetCurrentDirectoryW)},
      {"SetCurrentDirectoryA", reinterpret_cast<void*>(&SetCurrentDirectoryA)},
      {"SetCurrentDirectoryW", reinterpret_cast<void*>(&SetCurrentDirectoryW)},
      {"GetStdHandle", reinterpret_cast<void*>(&GetStdHandle)},
      {"GetConsoleCP", reinterpret_cast<void*>(&GetConsoleCP)},
      {"GetConsoleOutputCP", reinterpret_cast<void*>(&GetConsoleOutputCP)},
      {"GetConsoleMode", reinterpret_cast<void*>(&GetConsoleMode)},
      {"WriteConsoleA", reinterpret_cast<void*>(&WriteConsoleA)},
      {"WriteConsoleW", reinterpret_cast<void*>(&WriteConsoleW)},
  };
  // GetProcAddress takes the first entry with a matching name, so a name listed above wins over
  // the same name appended from these tables.
  for (auto& entry : systemInfoExports()) m->exports.push_back(entry);
  for (auto& entry : dateFormatExports()) m->exports.push_back(entry);
  for (auto& entry : tempPathExports()) m->exports.push_back(entry);
  for (auto& entry : fileExports()) m->exports.push_back(entry);
  for (auto& entry : fileNameExports()) m->exports.push_back(entry);
  for (auto& entry : codePageExports()) m->exports.push_back(entry);
  for (auto& entry : localeExports()) m->exports.push_back(entry);
  (*modules)["kernel32.dll"] = m;
  kept->push_back(m);
}

// The libraries that answer calls forwarded from kernel DLLs; an
// application that registers its own keeps it.
void addBuiltInLocked(const char* name, ModuleExports (*exports)()) {
  if (modules->count(name) != 0) return;
  auto m = std::make_shared<Module>();
  m->name = name;
  // The table is built while modulesLock is held, so an exports function must not call
  // LoadLibraryA, GetProcAddress or registerModule: it would wait for its own thread.
  m->exports = exports();
  (*modules)[name] = m;
  kept->push_back(m);
}

// The window system's libraries, unless the application registered its own.
void addWindowLibrariesLocked() {
  for (const char* name : {"user32.dll", "comctl32.dll"}) {
    // Each name is checked by itself, so an application can replace one of the two and still get
    // the other. Its own user32.dll also skips the setWindowDcProvider call below.
    if (modules->count(name) != 0) continue;
    auto m = std::make_shared<Module>();
    m->name = name;
    m->exports = m->name == "user32.dll" ? user32Exports() : comctl32Exports();
    (*modules)[name] = m;
    kept->push_back(m);
    // Our user32's windows draw on the surfaces of our gdi32.
    if (m->name == "user32.dll") setWindowDcProvider(&gdiWindowDcs());
  }
}

}  // namespace

// Replaces just the map entry: handles loaded earlier keep answering from the old exports, later
// loads get the new ones.
void registerModule(const std::string& fileName, ModuleExports exports) {
  auto m = std::make_shared<Module>();
  m->name = lowered(fileName);
  m->exports = std::move(exports);
  std::lock_guard guard(modulesLock);
  (*modules)[m->name] = m;
  kept->push_back(m);
}

void unregisterModule(const std::string& fileName) {
  std::lock_guard guard(modulesLock);
  // Handles already given out still work through kept. For a built-in name, the next LoadLibraryA
  // finds it absent and adds a fresh built-in module with a new handle.
  modules->erase(lowered(fileName));
}

}  // namespace win32

// Adds the built-in libraries that are still absent, then looks up the lowered name as given. No
// folder is stripped and no extension added: "KERNEL32.DLL" finds kernel32.dll, but "kernel32" is
// found only if registered under that name.
HMODULE LoadLibraryA(const char* fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard guard(win32::modulesLock);
  win32::addKernel32Locked();
  win32::addBuiltInLocked("advapi32.dll", &win32::registryExports);
  win32::addBuiltInLocked("gdi32.dll", &win32::gdi32Exports);
  win32::addBuiltInLocked("ws2_32.dll", &win32::winsockExports);
  win32::addBuiltInLocked("iphlpapi.dll", &win32::iphlpapiExports);
  win32::addBuiltInLocked("netapi32.dll", &win32::netapi32Exports);
  win32::addBuiltInLocked("ntdll.dll", &win32::ntdllExports);
  win32::addBuiltInLocked("setupapi.dll", &win32::setupapiExports);
  win32::addBuiltInLocked("hid.dll", &win32::hidExports);
  win32::addBuiltInLocked("crypt32.dll", &win32::crypt32Exports);
  win32::addBuiltInLocked("shell32.dll", &win32::shell32Exports);
  win32::addBuiltInLocked("ole32.dll", &win32::ole32Exports);
  win32::addWindowLibrariesLocked();
  auto it = win32::modules->find(win32::lowered(fileName));
  if (it == win32::modules->end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The raw pointer outlives the lock and later map changes because kept shares ownership.
  // Repeated loads return the same handle as long as the entry is not replaced or removed.
  return it->second.get();
}

// The handle is compared and not dereferenced, so a null or foreign one simply ends in
// ERROR_PROC_NOT_FOUND, as a null name does.
FARPROC GetProcAddress(HMODULE module, const char* name) {
  std::lock_guard guard(win32::modulesLock);
  for (const auto& m : *win32::kept) {
    if (m.get() != module) continue;
    for (const auto& e : m->exports) {
      // Unlike library names, export names are case-sensitive.
      if (name != nullptr && e.first == name) return e.second;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

// Loads are not counted and nothing is released: GetProcAddress accepts the handle afterwards.
BOOL FreeLibrary(HMODULE module) { return module != nullptr; }

DWORD GetCurrentThreadId() {
  // A library such as the GenTL producer runs in its host's threads before
  // it has brought the simulated Windows up: those threads go by their host ids.
  if (nt::Windows::current() == nullptr) return static_cast<DWORD>(syscall(SYS_gettid));
  // From here on the id comes from the simulated kernel, so a thread's id can change when Windows
  // is brought up; do not keep one across that moment.
  return DWORD(uintptr_t(PsGetCurrentThreadId()));
}

// Unwinding runs the destructors of the frames in between. A catch-all on the way that does not
// rethrow would keep the thread running.
void ExitThread(DWORD code) { throw win32::ThreadExit{code}; }
