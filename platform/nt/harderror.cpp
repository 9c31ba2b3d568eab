/*
 * Records hard-error requests in one process-wide state instead of displaying them. A request
 * passes two gates, the forced failure and then the calling thread's disabled mark, before it is
 * added to the list. Each entry point takes the state's lock, so calls from different threads do
 * not mix.
 */
#include "nt/harderror.h"

#include "nt/rtl_string.h"

#include <map>
#include <mutex>

namespace {

struct HardErrors {
  std::mutex lock;
  std::vector<nt::ShownHardError> shown;
  std::map<PETHREAD, bool> disabled;
  NTSTATUS failure = 0;
};

HardErrors& state() {
  static HardErrors s;
  return s;
}

}  // namespace

NTSTATUS ExRaiseHardError(NTSTATUS errorStatus, ULONG numberOfParameters, ULONG unicodeStringParameterMask,
                          ULONG_PTR* parameters, ULONG validResponseOptions, ULONG* response) {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  if (s.failure != 0) return s.failure;
  auto it = s.disabled.find(PsGetCurrentThread());
  if (it != s.disabled.end() && it->second) return STATUS_UNSUCCESSFUL;
  nt::ShownHardError shown{errorStatus, {}, validResponseOptions};
  for (ULONG i = 0; i < numberOfParameters && parameters != nullptr; ++i) {
    if ((unicodeStringParameterMask & (1u << i)) == 0) continue;
    const auto* text = reinterpret_cast<const UNICODE_STRING*>(parameters[i]);
    // Length counts bytes, so a Length of 10 gives 5 characters.
    if (text != nullptr && text->Buffer != nullptr) shown.text.assign(text->Buffer, text->Length / sizeof(WCHAR));
    // The search ends at the first marked parameter: with mask 6, parameter 1 is used and 2
    // ignored, even if 1 is null.
    break;
  }
  s.shown.push_back(shown);
  if (response != nullptr) *response = validResponseOptions == OptionOk ? 6 /* ResponseOk */ : 0;
  return STATUS_SUCCESS;
}

BOOLEAN PsGetThreadHardErrorsAreDisabled(PETHREAD thread) {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  auto it = s.disabled.find(thread);
  return it != s.disabled.end() && it->second ? TRUE : FALSE;
}

void PsSetThreadHardErrorsAreDisabled(PETHREAD thread, BOOLEAN disabled) {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  if (disabled) {
    s.disabled[thread] = true;
  } else {
    // A missing entry means enabled, so erasing is enough.
    s.disabled.erase(thread);
  }
}

namespace nt {

std::vector<ShownHardError> shownHardErrors() {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  return s.shown;
}

void clearHardErrors() {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  s.shown.clear();
  // Also ends a forced failure; the threads' disabled marks stay.
  s.failure = 0;
}

void failHardErrors(NTSTATUS status) {
  HardErrors& s = state();
  std::lock_guard guard(s.lock);
  s.failure = status;
}

}  // namespace nt
