// The error report and the fatal stop.
//
// The report keeps the most recent reports in memory, where tests read them,
// and hands each record to the system log's writer (krnl0lib/debugsvc.cpp)
// once the driver entry installed it. The stop (cpl/debugstop.cpp) reports,
// records its five parameters, stops Windows when called below real-time
// levels, and leaves by throwing BugCheckStop, which no structured-exception
// guard catches.
#pragma once

#include "nt/bugcheck.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

// Formats the message from format and the arguments that follow line into a
// 256-byte field, logs it as an error record with code, source file and line, and
// returns code unchanged.
int _reportError(int code, const char* format, const char* sourceFile, int line, ...);

// Logs an error record whose text is "ERROR %08x (%s) - %s (%d)". Nothing is
// recorded while the calling context is quiet.
void _logErrorRecord(int code, const char* message, const char* sourceFile, int line);

// Writes an error record with its text into the system log.
using ErrorLogWriter = void (*)(int code, const char* text);
// The system log installs its writer at driver entry (null removes it);
// without one a report is only kept in memory.
void _installErrorLog(ErrorLogWriter writer);

// Stops the system. Never returns.
[[noreturn]] void _bugCheck(uint32_t code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);

// --- inspection (tests) ------------------------------------------------------------

// Called by the error report for every record it writes (also when no sink
// takes it); keeps it for ReportedErrors.
void _noteReportedError(int code, const char* message, const char* sourceFile, int line,
                        const char* text);

// One error record as the log would carry it.
struct ReportedError {
  int code;
  int line;
  char message[256];     // the formatted message
  char sourceFile[128];  // cut when longer
  char text[256];        // "ERROR %08x (%s) - %s (%d)"
};

// The stop of the system: what _bugCheck was given. It is a Windows bug check
// as well, so the platform's threads that end quietly on one also end on it.
struct BugCheckStop : nt::BugCheck {
  BugCheckStop() : nt::BugCheck{} {}
  BugCheckStop(uint32_t stopCode, ULONG_PTR q1, ULONG_PTR q2, ULONG_PTR q3, ULONG_PTR q4)
      : nt::BugCheck{stopCode, {q1, q2, q3, q4}}, p1(q1), p2(q2), p3(q3), p4(q4) {}
  ULONG_PTR p1 = 0, p2 = 0, p3 = 0, p4 = 0;
};

// Keeps the parameters of a stop for ReportedErrors::lastStop.
void _noteBugCheck(const BugCheckStop& stop);

class ReportedErrors {
 public:
  static constexpr int kKept = 64;
  // Records reported since the last clear (the count keeps growing when older
  // records have been dropped from the kept window).
  static int count();
  // The i-th most recent record (0 = the last one); i < min(count(), kKept).
  static ReportedError recent(int i);
  static void clear();
  // The parameters of the last stop, and how many stops happened since clear().
  static int stopCount();
  static BugCheckStop lastStop();
};

}  // namespace QXC
