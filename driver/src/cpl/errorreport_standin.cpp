// The memory of recent error reports and of the last fatal stop.
#include "cpl/errorreport.h"

#include <cstring>

namespace QXC {

namespace {

// A ring of the last 64 records: count is both the number reported since clear and, modulo 64, the
// next slot.
struct Recorder {
  volatile uint8_t lock = 0;
  ReportedError kept[ReportedErrors::kKept];
  int count = 0;
  int stops = 0;
  BugCheckStop lastStop{};

  // Runs f under the spin lock and returns its result by value. f has to return something, hence
  // the dummy 0 in clear, and must not enter the recorder again, or it would spin forever.
  template <typename F>
  auto locked(F&& f) {
    while (__atomic_exchange_n(&lock, 1, __ATOMIC_ACQUIRE) != 0) {
      __builtin_ia32_pause();
    }
    auto result = f(*this);
    __atomic_store_n(&lock, 0, __ATOMIC_RELEASE);
    return result;
  }
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Cuts text to size - 1 characters plus a zero: a 128-byte field keeps at most 127.
void copyCut(char* out, size_t size, const char* text) {
  if (text == nullptr) {
    text = "(null)";
  }
  size_t n = std::strlen(text);
  if (n >= size) {
    n = size - 1;
  }
  std::memcpy(out, text, n);
  out[n] = 0;
}

}  // namespace

void _noteReportedError(int code, const char* message, const char* sourceFile, int line,
                        const char* text) {
  // The entry is completed before the lock is taken, so the string copies do not lengthen the time
  // others spin.
  ReportedError entry{};
  entry.code = code;
  entry.line = line;
  copyCut(entry.message, sizeof(entry.message), message);
  copyCut(entry.sourceFile, sizeof(entry.sourceFile), sourceFile);
  copyCut(entry.text, sizeof(entry.text), text);
  recorder().locked([&entry](Recorder& r) {
    r.kept[r.count % ReportedErrors::kKept] = entry;
    return ++r.count;
  });
}

void _noteBugCheck(const BugCheckStop& stop) {
  recorder().locked([&stop](Recorder& r) {
    r.lastStop = stop;
    return ++r.stops;
  });
}

int ReportedErrors::count() {
  return recorder().locked([](Recorder& r) { return r.count; });
}

ReportedError ReportedErrors::recent(int i) {
  return recorder().locked([i](Recorder& r) {
    ReportedError entry{};
    // An index outside the kept window yields a zeroed entry.
    if (i >= 0 && i < r.count && i < kKept) {
      // With count 70, i = 0 reads slot 69 % 64 = 5, the last one written, and i = 63 reads slot
      // 6, the oldest.
      entry = r.kept[(r.count - 1 - i) % kKept];
    }
    return entry;
  });
}

void ReportedErrors::clear() {
  // The kept entries stay in place; a count of 0 already makes them unreachable.
  recorder().locked([](Recorder& r) {
    r.count = 0;
    r.stops = 0;
    r.lastStop = BugCheckStop{};
    return 0;
  });
}

int ReportedErrors::stopCount() {
  return recorder().locked([](Recorder& r) { return r.stops; });
}

BugCheckStop ReportedErrors::lastStop() {
  return recorder().locked([](Recorder& r) { return r.lastStop; });
}

}  // namespace QXC
