// Hard errors: the message boxes that Windows shows on behalf of a driver.
// There is no screen here; every request is kept in a list that tests read,
// and a test can make the next requests fail.
#pragma once

#include "nt/process.h"
#include "nt/types.h"

#include <string>
#include <vector>

constexpr ULONG OptionOk = 1;

NTSTATUS ExRaiseHardError(NTSTATUS errorStatus, ULONG numberOfParameters, ULONG unicodeStringParameterMask,
                          ULONG_PTR* parameters, ULONG validResponseOptions, ULONG* response);
// Whether the thread's hard errors are shown (false) or dropped (true).
BOOLEAN PsGetThreadHardErrorsAreDisabled(PETHREAD thread);
void PsSetThreadHardErrorsAreDisabled(PETHREAD thread, BOOLEAN disabled);

namespace nt {

struct ShownHardError {
  NTSTATUS status;
  std::u16string text;  // the first string parameter
  ULONG options;
};

// What was shown since the last clear, oldest first.
std::vector<ShownHardError> shownHardErrors();
void clearHardErrors();
// Makes every later request answer status (0 shows again).
void failHardErrors(NTSTATUS status);

}  // namespace nt
