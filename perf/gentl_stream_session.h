// The consumer's side of the GenTL streaming benchmark: the standard
// sequence up to a running stream, the images collected with EventGetData,
// and what it cost the consumer's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct GenTLStreamResult {
  bool ok = false;
  std::string failure;
  uint64_t frames = 0;
  uint64_t gaps = 0;  // frame ids skipped
  double seconds = 0;
  double consumerCpuSeconds = 0;
};

GenTLStreamResult RunGenTLStream(const std::string& adapter, const std::function<void()>& joinFileAgent,
                                 uint64_t frames, bool consumerMemory);
