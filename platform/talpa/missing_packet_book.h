// Which image the stream's missing packets belong to. aravis counts missing
// packets for the whole stream and says which buffer it finished only after
// handing that buffer out, so a caller may fetch an image before its count
// is booked: the fetch waits for it, and a count that comes after the fetch
// gave up is dropped instead of being booked on the buffer's next image.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace talpa {

class MissingPacketBook {
 public:
  // A new acquisition: streamMissing is what the stream has counted so far.
  void restart(uint64_t streamMissing);
  // The stream finished buffer, having counted streamMissing in all.
  void bufferDone(const void* buffer, uint64_t streamMissing);
  // The count of buffer's image, waiting up to limit for the stream to book it.
  uint32_t take(const void* buffer, std::chrono::microseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable booked_;
  uint64_t counted_ = 0;
  std::map<const void*, uint32_t> missingOf_;
  std::set<const void*> givenUp_;
};

}  // namespace talpa
