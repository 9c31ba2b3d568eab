/*
 * Turns a printf-style text into one spdlog record, filtered by a severity threshold kept in the
 * single instance. Init builds the logger on a console sink and sets the threshold; AddDebugOutput
 * can then attach a second, process-wide sink. Write formats the text, maps the caller's flag to a
 * severity and that to an spdlog level, and drops what lies beyond the threshold.
 */
#include "ZvGenTLLog.h"

#include "win32/module_file.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// Lines handed to the system's debug output, one call per line.
class DebugOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string line(formatted.data(), formatted.size());
    OutputDebugStringA(line.c_str());
  }
  void flush_() override {}
};

// The line layout of every sink: time, severity, thread, function@line, message.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %-5l [%t] [%!@%#] %v";

std::shared_ptr<spdlog::sinks::sink> debugOutputSink() {
  static std::shared_ptr<spdlog::sinks::sink> sink = [] {
    auto s = std::make_shared<DebugOutputSink>();
    s->set_pattern(kPattern);
    return s;
  }();
  return sink;
}

spdlog::level::level_enum spdlogLevelOf(ZvLogSeverity severity) {
  switch (severity) {
    case ZvLogSeverity::Fatal: return spdlog::level::critical;
    case ZvLogSeverity::Error: return spdlog::level::err;
    case ZvLogSeverity::Warning: return spdlog::level::warn;
    case ZvLogSeverity::Info: return spdlog::level::info;
    case ZvLogSeverity::Debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

}  // namespace

ZvGenTLLog& ZvGenTLLog::Instance() {
  static ZvGenTLLog instance;
  return instance;
}

// Flags are compared as whole values, not as bits: a combination such as 2 | 4 = 6 reaches the
// default and becomes Info, as does the banner's -1.
ZvLogSeverity ZvGenTLLog::SeverityOf(int levelFlag) {
  switch (levelFlag) {
    case kZvLogFatal: return ZvLogSeverity::Fatal;
    case kZvLogError: return ZvLogSeverity::Error;
    case kZvLogWarning: return ZvLogSeverity::Warning;
    case kZvLogErrorToo: return ZvLogSeverity::Error;
    case kZvLogDebug: return ZvLogSeverity::Debug;
    case kZvLogWarningToo: return ZvLogSeverity::Warning;
    default: return ZvLogSeverity::Info;
  }
}

bool ZvGenTLLog::Init(int levelFlag) {
  if (ready_ && logger_) return false;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_pattern(kPattern);
  consoleSink_ = console;
  maxSeverity_ = SeverityOf(levelFlag);
  logger_ = std::make_shared<spdlog::logger>(kZvLogTag, consoleSink_);
  logger_->set_level(spdlogLevelOf(maxSeverity_));
  logger_->flush_on(spdlog::level::trace);
  ready_ = true;
  return true;
}

// Init builds its logger with the console sink alone, so after a Shutdown and a new Init this has
// to be called again.
bool ZvGenTLLog::AddDebugOutput(int) {
  if (!IsReady()) return false;
  logger_->sinks().push_back(debugOutputSink());
  return true;
}

bool ZvGenTLLog::IsReady() const { return ready_ && logger_ != nullptr; }

void ZvGenTLLog::Shutdown() {
  if (!ready_) return;
  logger_.reset();
  consoleSink_.reset();
  ready_ = false;
}

void ZvGenTLLog::Write(const char* tag, int levelFlag, const char* function, int line, const char* format, ...) {
  if (!IsReady()) return;
  // Formatted before the severity test, as the callers expect of the facade.
  va_list arguments;
  va_start(arguments, format);
  va_list measure;
  // The measuring pass uses up its argument list, so it gets a copy and the original stays fresh
  // for the formatting pass.
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A text of 5 characters gets 6 bytes; a negative length, a formatting failure, leaves one zero
  // byte and so an empty text.
  std::vector<char> text(length < 0 ? 1 : static_cast<size_t>(length) + 1, '\0');
  if (length >= 0) std::vsnprintf(text.data(), text.size(), format, arguments);
  va_end(arguments);

  ZvLogSeverity severity = SeverityOf(levelFlag);
  // Larger numbers are less severe: at threshold Warning (3), Error (2) passes and Info (4) is
  // dropped.
  if (static_cast<int>(severity) > static_cast<int>(maxSeverity_)) return;
  logger_->log(spdlog::source_loc{"", line, function}, spdlogLevelOf(severity), "{}: {}", tag, text.data());
}
