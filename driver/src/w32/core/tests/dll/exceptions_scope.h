// In a kernel DLL, the C++ exception globals of the calling task exist while
// an exported function runs (see exceptions_runtime.c); the Wine build has
// the real runtime's.
#pragma once

#ifdef KERNEL_DLL
extern "C" void _caseEnter(void* top);
extern "C" void _caseLeave(void* top);
// Its own address marks the top of the task's frames below it.
struct CaseScope {
  CaseScope() { _caseEnter(this); }
  ~CaseScope() { _caseLeave(this); }
  CaseScope(const CaseScope&) = delete;
  CaseScope& operator=(const CaseScope&) = delete;
};
#define CASE_SCOPE CaseScope scope
#else
#define CASE_SCOPE
#endif
