// Callback objects: named objects below \Callback through which Windows tells
// drivers of system events. Windows itself owns "\Callback\SetSystemTime"
// (notified after every change of the system time) and "\Callback\PowerState"
// (notified around system power transitions); drivers open them with
// ExCreateCallback, register a routine and are called on every notification.
#pragma once

#include "nt/types.h"

#include <mutex>
#include <vector>

using PCALLBACK_FUNCTION = void (*)(PVOID context, PVOID argument1, PVOID argument2);

// Argument 1 of a power-state notification that concerns the system working
// state; argument 2 is then 0 before the system leaves it and 1 after it came
// back.
constexpr uintptr_t PO_CB_SYSTEM_STATE_LOCK = 3;

struct CALLBACK_OBJECT;
using PCALLBACK_OBJECT = CALLBACK_OBJECT*;

// Opens (or with create, makes) the callback object named by attributes; the
// object comes back referenced once for the caller.
NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, OBJECT_ATTRIBUTES* attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks);
// Adds routine to the object; returns the registration, or null when the
// object takes only one routine and has one.
PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION routine, PVOID context);
// Removes a registration; a notification that runs it now finishes first.
void ExUnregisterCallback(PVOID registration);
// Calls every registered routine of the object with the two arguments.
void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2);

namespace nt {

// Windows' own notifications, as the kernel sends them.
void notifySystemTimeChanged();
void notifyPowerTransition(bool leavingWorkingState);
// The number of routines registered on the named object (0 when it does not
// exist).
size_t callbackRegistrations(const char16_t* path);

}  // namespace nt
