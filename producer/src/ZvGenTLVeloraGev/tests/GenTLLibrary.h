// The producer's exports, looked up in a loaded qn_tl_gev_velora.cti the
// way a consumer does (dlopen, dlsym), so the tests see the library as
// consumers see it: its own copy of every object, only the 59 exports.
#pragma once

#include "include/QnGenTL.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

struct GenTLLibrary {
#define GENTL_FUNCTION(name) decltype(&::name) name = nullptr;
#include "GenTLFunctions.def"
#undef GENTL_FUNCTION
  void* handle = nullptr;
  int resolved = 0;

  explicit GenTLLibrary(const std::string& path) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
#define GENTL_FUNCTION(name)                                                                \
  name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                        \
  if (name == nullptr) throw std::runtime_error("the library does not export " #name);     \
  ++resolved;
#include "GenTLFunctions.def"
#undef GENTL_FUNCTION
  }
  ~GenTLLibrary() {
    if (handle != nullptr) dlclose(handle);
  }
  GenTLLibrary(const GenTLLibrary&) = delete;
  GenTLLibrary& operator=(const GenTLLibrary&) = delete;
};
