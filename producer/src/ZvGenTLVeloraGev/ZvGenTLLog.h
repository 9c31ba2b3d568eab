// The producer's log facade: printf-style texts at the producer's level
// flags, handed to spdlog (a console sink in colour and a debug-output
// sink). Until Init and after Shutdown every write is dropped.
#pragma once

#include <cstdint>
#include <memory>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

// Level flags of the callers.
constexpr int kZvLogFatal = 1;
constexpr int kZvLogError = 2;
constexpr int kZvLogWarning = 4;
constexpr int kZvLogInfo = 8;
constexpr int kZvLogErrorToo = 16;
constexpr int kZvLogDebug = 32;
constexpr int kZvLogBanner = -1;
constexpr int kZvLogWarningToo = 0x10000000;

// Severities, as numbered by the log library the facade was written for.
enum class ZvLogSeverity : int { Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

class ZvGenTLLog {
 public:
  static ZvGenTLLog& Instance();
  static ZvLogSeverity SeverityOf(int levelFlag);

  bool Init(int levelFlag);
  bool AddDebugOutput(int flag);
  bool IsReady() const;
  void Shutdown();
  void Write(const char* tag, int levelFlag, const char* function, int line, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

 private:
  ZvGenTLLog() = default;
  bool ready_ = false;
  std::shared_ptr<spdlog::sinks::sink> consoleSink_;
  std::shared_ptr<spdlog::logger> logger_;
  ZvLogSeverity maxSeverity_ = ZvLogSeverity::Warning;
};

constexpr const char* kZvLogTag = "QNGenTLGevVelora";

#define ZV_LOG(flag, function, ...) \
  ZvGenTLLog::Instance().Write(kZvLogTag, (flag), (function), __LINE__, __VA_ARGS__)
