// The bodies and the registration rows of the emulated Win32 libraries. A
// provider's exports are written as one list of rows, each
//   X(way, Name, parameters[, ordinal])
// where way is how the export is carried out:
//   forwarded, cases (native with some cases forwarded), native: their work
//     comes with the Win32 runtime; until then the export binds and its call
//     ends the calling task as a missing linkage would;
//   own, ownCases: built here, the provider class's static member Name;
//   exceptions: the exception dispatch's export Name;
//   kernel32Natives: kernel32.dll's own export Name without process state;
//   missing: kept only so that imports bind (missing linkage of kernel32.dll);
//   notAvailable: reports that it is not available and ends the task;
//   returns0, returns1, returnsTrue, returnsMinus1, returnsInvalidSocket,
//   returnsArgument, nothing: a fixed result and nothing else.
// The parameter count is that of the Win32 function (its fixed parameters
// for a variadic one); it becomes the record's argument count.
#pragma once

#include "krnl0lib/frame/moduletable.h"

#include <cstddef>
#include <cstdint>

// The convention of every function that PE code calls.
#define QXC_W32_MS __attribute__((ms_abi))

namespace QXC::W32 {

// A library or export name as a template argument: one body per export.
template <size_t N>
struct FixedText {
  constexpr FixedText(const char (&source)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = source[i];
  }
  char text[N];
};

// Reports the missing linkage of functionName in dllName, records it in the
// calling process's error record and ends the calling task. Outside task
// level the call ends through the guard of whoever called into the image.
[[noreturn]] void _missingLinkage(const char* dllName, const char* functionName);

// The body of an export that binds but whose work is not here.
template <FixedText Library, FixedText Name>
__attribute__((ms_abi)) uint64_t _linkageOnly() {
  _missingLinkage(Library.text, Name.text);
}

// The fixed results. The callers clean their stack (Microsoft x64), so one
// body serves exports of any parameter count.
__attribute__((ms_abi)) uint64_t _returnZero();
__attribute__((ms_abi)) uint64_t _returnOne();
__attribute__((ms_abi)) int64_t _returnMinusOne();
__attribute__((ms_abi)) uint64_t _returnArgument(uint64_t argument);
__attribute__((ms_abi)) void _doNothing();

// One row's registration: by name, or also by ordinal where the row has one.
template <int N, uint16_t Ordinal>
void _register(ExportProvider& provider, const void* function, const char* name) {
  if constexpr (Ordinal != 0) {
    provider.addExportWithOrdinal<N>(function, name, Ordinal);
  } else {
    provider.addExport<N>(function, name);
  }
}

// A provider class: its library file name and its registration.
#define QXC_W32_PROVIDER(Class, Base, library)                          \
  class Class : public Base {                                           \
   public:                                                              \
    static constexpr ::QXC::W32::FixedText kLibrary{library};           \
    const char* dllName() const override { return kLibrary.text; }      \
    void registerExports() override;                                    \
  };

#define QXC_W32_BODY_forwarded(Self, name) (&::QXC::W32::_linkageOnly<Self::kLibrary, #name>)
#define QXC_W32_BODY_cases(Self, name) (&::QXC::W32::_linkageOnly<Self::kLibrary, #name>)
#define QXC_W32_BODY_native(Self, name) (&::QXC::W32::_linkageOnly<Self::kLibrary, #name>)
#define QXC_W32_BODY_notAvailable(Self, name) (&::QXC::W32::_linkageOnly<Self::kLibrary, #name>)
#define QXC_W32_BODY_missing(Self, name) (&::QXC::W32::_linkageOnly<"kernel32.dll", #name>)
#define QXC_W32_BODY_own(Self, name) (&Self::name)
// The thread pool's waits that kernel32.dll carries itself (w32/core/threadpoolexports.h).
#define QXC_W32_BODY_threadpool(Self, name) (&::QXC::W32::ApiCoreThreadpool::name)
// The fiber-local storage exports (w32/core/fiberexports.h).
#define QXC_W32_BODY_fibers(Self, name) (&::QXC::W32::FiberExports::name)
// The exception exports (w32/core/exceptionexports.h).
#define QXC_W32_BODY_exceptions(Self, name) (&::QXC::W32::ExceptionExports::name)
// kernel32.dll's own exports without process state (w32/core/kernel32natives.h);
// the wide integer profile query is the narrow one.
#define QXC_W32_BODY_profileIntW(Self, name) (&::QXC::W32::Kernel32Natives::GetPrivateProfileIntA)
#define QXC_W32_BODY_kernel32Natives(Self, name) (&::QXC::W32::Kernel32Natives::name)
// kernel32.dll's own exports over the Win32 process state (w32/core/kernel32process.h).
#define QXC_W32_BODY_kernel32Process(Self, name) (&::QXC::W32::Kernel32Process::name)
// kernel32.dll's waits on several objects (w32/core/waitmultiple.h).
#define QXC_W32_BODY_kernel32Waits(Self, name) (&::QXC::W32::Kernel32Waits::name)
// kernel32.dll's own exports forwarded to the application (w32/core/kernel32forwarded.h).
#define QXC_W32_BODY_kernel32Forwarded(Self, name) (&::QXC::W32::Kernel32Forwarded::name)
#define QXC_W32_BODY_ownCases(Self, name) (&Self::name)
#define QXC_W32_BODY_returns0(Self, name) (&::QXC::W32::_returnZero)
#define QXC_W32_BODY_returns1(Self, name) (&::QXC::W32::_returnOne)
#define QXC_W32_BODY_returnsTrue(Self, name) (&::QXC::W32::_returnOne)
#define QXC_W32_BODY_returnsMinus1(Self, name) (&::QXC::W32::_returnMinusOne)
// INVALID_SOCKET: all bits of the socket handle's full width.
#define QXC_W32_BODY_returnsInvalidSocket(Self, name) (&::QXC::W32::_returnMinusOne)
#define QXC_W32_BODY_returnsArgument(Self, name) (&::QXC::W32::_returnArgument)
#define QXC_W32_BODY_nothing(Self, name) (&::QXC::W32::_doNothing)

#define QXC_W32_ORDINAL(...) (0 __VA_OPT__(+__VA_ARGS__))
#define QXC_W32_ROW(way, name, n, ...)                                                        \
  ::QXC::W32::_register<n, QXC_W32_ORDINAL(__VA_ARGS__)>(                                    \
      *this, reinterpret_cast<const void*>(QXC_W32_BODY_##way(Self, name)), #name);

// registerExports of a provider from its list of rows.
#define QXC_W32_REGISTER(Class, ROWS) \
  void Class::registerExports() {     \
    using Self [[maybe_unused]] = Class;               \
    ROWS(QXC_W32_ROW)                 \
  }
// The same for a versioned set: its own rows, then those of its base.
#define QXC_W32_REGISTER_DERIVED(Class, Base, ROWS) \
  void Class::registerExports() {                   \
    using Self [[maybe_unused]] = Class;                             \
    ROWS(QXC_W32_ROW)                               \
    Base::registerExports();                        \
  }
#define QXC_W32_REGISTER_NONE(Class) \
  void Class::registerExports() {}

}  // namespace QXC::W32
