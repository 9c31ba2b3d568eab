// Debug-build checks of what a function takes for granted from its caller,
// above all the lock it must be called under.
//
// A failed check is an internal fault of the driver: it is reported with the
// internal-error code and stops the system, as every fault the driver cannot
// go on from does (a test expects the stop). Builds with NDEBUG compile the
// checks away, their arguments included.
//
//   void RealTimeDispatcher::_insert(Task* task) {
//     QX_ASSERT_HELD(spin);
//     ...
#pragma once

namespace QXC {

// Reports "Assertion failed: <text>" with the internal-error code at
// sourceFile and line, then stops the system (_bugCheck with the internal-error
// code, p1 the source name, p2 the line). Never returns.
[[noreturn]] void _assertionFailed(const char* text, const char* sourceFile, int line);

// The part of a compiler-given source path below the driver's folder, with
// "src/" dropped ("krnl0lib/handlesvc.cpp", "hdr/kernel/handle.h"): a
// report's source name leads to the file.
constexpr const char* _sourceName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != 0; ++p) {
    if (p[0] == 'd' && p[1] == 'r' && p[2] == 'i' && p[3] == 'v' && p[4] == 'e' && p[5] == 'r' && p[6] == '/') {
      name = p + 7;
    }
  }
  if (name[0] == 's' && name[1] == 'r' && name[2] == 'c' && name[3] == '/') name += 4;
  return name;
}

}  // namespace QXC

#ifdef NDEBUG
#define QX_ASSERT(condition) static_cast<void>(0)
#define QX_ASSERT_HELD(lock) static_cast<void>(0)
#else
#define QX_ASSERT_TEXT(condition, text) \
  ((condition) ? static_cast<void>(0) : ::QXC::_assertionFailed(text, ::QXC::_sourceName(__FILE__), __LINE__))
#define QX_ASSERT(condition) QX_ASSERT_TEXT(condition, #condition)
// The calling context holds lock (a SpinLock or an IrqlSpinLock).
#define QX_ASSERT_HELD(lock) QX_ASSERT_TEXT((lock).heldByCaller(), #lock " held by the caller")
#endif
