/*
 * Binds the library's functions at run time. The function list is expanded twice here: once into a
 * table from ordinal to name, once into wrappers that look their pointer up through procedure,
 * byName and library at the first call and keep it in a static. A null pointer is kept as well, so
 * a function that could not be found answers kNotLoaded for the rest of the process.
 */
#include "tovudemo.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

namespace gevbench::tovu {

namespace {

struct OrdinalName {
  uint16_t ordinal;
  const char* name;
};

// Turns each list entry into a table row: X(13, QX_openDriver, ...) becomes {13, "QX_openDriver"}.
// Ordinal 182 is added by hand because its wrapper is written out below.
#define GEVBENCH_TOVU_ROW(ordinal, name, parameters, arguments) {ordinal, #name},
const OrdinalName kOrdinals[] = {GEVBENCH_TOVU_FUNCTIONS(GEVBENCH_TOVU_ROW){182, "QX_getSystemInformation"}};
#undef GEVBENCH_TOVU_ROW

void* library() {
  static void* handle = nullptr;
  static std::once_flag once;
  // Threads that arrive during the first load wait for it. A failed load leaves the handle null
  // and is not tried again.
  std::call_once(once, [] {
    char self[PATH_MAX] = {};
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = n > 0 ? std::string(self, size_t(n)) : std::string();
    // Keeps the trailing slash: "/opt/bench/run" gives "/opt/bench/". If readlink failed, rfind
    // gives npos, npos + 1 wraps to 0 and the folder is empty, so dlopen searches by the bare
    // name.
    folder = folder.substr(0, folder.rfind('/') + 1);
    handle = dlopen((folder + "libTovuDemo.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::fprintf(stderr, "TovuDemo: %s\n", dlerror());
  });
  return handle;
}

void* byName(const char* name) {
  void* handle = library();
  return handle != nullptr ? dlsym(handle, name) : nullptr;
}

}  // namespace

void* procedure(uint16_t ordinal) {
  for (const OrdinalName& row : kOrdinals)
    if (row.ordinal == ordinal) return byName(row.name);
  return nullptr;
}

#define GEVBENCH_TOVU_DEFINE(ordinal, name, parameters, arguments)              \
  int32_t name parameters {                                                    \
    using Function = int32_t(*) parameters;                                    \
    static Function function = reinterpret_cast<Function>(procedure(ordinal)); \
    return function != nullptr ? function arguments : kNotLoaded;              \
  }
GEVBENCH_TOVU_FUNCTIONS(GEVBENCH_TOVU_DEFINE)
#undef GEVBENCH_TOVU_DEFINE

int32_t QX_getSystemInformation(QXSystemInformation* info, int32_t flags) {
  constexpr uint16_t kOrdinal = 182;
  constexpr size_t kSixtyFourBitOffset = 17;
  using Function = int32_t (*)(QXSystemInformation*, int32_t);
  static Function function = reinterpret_cast<Function>(procedure(kOrdinal));
  if (function == nullptr) return kNotLoaded;
  const int32_t result = function(info, flags);
  // Byte 17 is written only after a successful call and when structSize matches this build's
  // structure, so the write stays inside what the caller passed.
  if (result == 0 && info != nullptr && info->structSize == int32_t(sizeof *info))
    reinterpret_cast<uint8_t*>(info)[kSixtyFourBitOffset] = sizeof(void*) == 8 ? 1 : 0;
  return result;
}

// This function and QX_activateDriver have no row in the ordinal table, so they go straight to
// byName.
int32_t QX_enableFileAgent() {
  using Function = int32_t (*)();
  static Function function = reinterpret_cast<Function>(byName("QX_enableFileAgent"));
  return function != nullptr ? function() : kNotLoaded;
}

int32_t QX_activateDriver(void* config, int32_t flags) {
  using Function = int32_t (*)(void*, int32_t);
  static Function function = reinterpret_cast<Function>(byName("QX_activateDriver"));
  return function != nullptr ? function(config, flags) : kNotLoaded;
}

}  // namespace gevbench::tovu
