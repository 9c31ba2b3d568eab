// A library of the application loaded on a kernel DLL's behalf: the calling
// task asks its application, over its RPC connection, to load the library
// and to resolve one of its exports.
#pragma once

#include <cstdint>

namespace QXC {

// 0 and the export's application address in address; the call's failure
// code (QXERROR_FAILED when the application has neither) otherwise. Only
// from a real-time task of a process that has RPC enabled.
int32_t _rpcLoadLibrary(const char* library, const char* exportName, uint64_t* module, uint64_t* address);

}  // namespace QXC
