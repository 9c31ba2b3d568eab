// Which image the stream's missing packets belong to. aravis counts missing
// packets for the whole stream and says which buffer it finished only after
// handing that buffer out, so a caller may fetch an image before its count
// is booked: the fetch waits for it. A booking names the buffer and its
// block, so a count that comes after the fetch gave up is never taken for
// the buffer's next image.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace talpa {

class MissingPacketBook {
 public:
  // A new acquisition: streamMissing is what the stream has counted so far.
  void restart(uint64_t streamMissing);
  // The stream finished buffer with block blockId, having counted
  // streamMissing in all.
  void bufferDone(const void* buffer, uint64_t blockId, uint64_t streamMissing);
  // The count of the image in buffer, waiting up to limit for the stream to
  // book it.
  uint32_t take(const void* buffer, uint64_t blockId, std::chrono::microseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable booked_;
  uint64_t counted_ = 0;
  // By buffer: the block last finished in it and its count.
  std::map<const void*, std::pair<uint64_t, uint32_t>> missingOf_;
};

}  // namespace talpa
