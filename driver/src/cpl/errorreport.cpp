// The error report: the record's text, the memory of recent reports, and the
// system log's writer once it is installed.
#include "cpl/errorreport.h"

#include "cpl/executioncontext.h"
#include "cpl/vsnprinter.h"

#include <cstdarg>

namespace QXC {

namespace {

ErrorLogWriter errorLog = nullptr;

// A caller without a descriptor is never quiet, so its reports are recorded.
bool quiet() {
  ExecutionContext* context = _callerContext();
  return context != nullptr && (context->flags & kContextQuiet) != 0;
}

}  // namespace

// The release store pairs with the acquire load in _logErrorRecord, so whoever sees the new writer
// also sees what was set up before it.
void _installErrorLog(ErrorLogWriter writer) { __atomic_store_n(&errorLog, writer, __ATOMIC_RELEASE); }

int _reportError(int code, const char* format, const char* sourceFile, int line, ...) {
  char message[sizeof(ReportedError::message)];
  message[0] = 0;
  if (format != nullptr) {
    va_list args;
    va_start(args, line);
    _vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  _logErrorRecord(code, message, sourceFile, line);
  return code;
}

void _logErrorRecord(int code, const char* message, const char* sourceFile, int line) {
  // Leaving here skips both the kept record and the log writer; _reportError still returns its
  // code.
  if (quiet()) return;
  char text[sizeof(ReportedError::text)];
  printToBuffer256(text, "ERROR %08x (%s) - %s (%d)", code, message, sourceFile, line);
  _noteReportedError(code, message, sourceFile, line, text);
  // The pointer is loaded once, so a writer removed meanwhile cannot turn this into a call through
  // null.
  if (ErrorLogWriter writer = __atomic_load_n(&errorLog, __ATOMIC_ACQUIRE)) writer(code, text);
}

}  // namespace QXC
