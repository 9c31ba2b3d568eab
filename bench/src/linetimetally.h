// What one line time of the comparison sweep counts from the images it
// fetches: frames, missing packets (in total, of the first image, and per
// image in the loss list) and missing frames, one per gap in the block ids.
#pragma once

#include <cstdint>
#include <string>

namespace gevbench {

class LineTimeTally {
 public:
  // One image; true when it closes a gap of missing frames (then
  // *previous holds the block id before the gap).
  bool add(uint64_t blockId, uint32_t missingPackets, int64_t* previous);

  uint64_t receivedFrames() const { return receivedFrames_; }
  uint32_t missingPackets() const { return missingPackets_; }
  uint32_t missingFrames() const { return missingFrames_; }
  uint32_t firstImageMissingPackets() const { return firstMissing_; }
  const std::string& lossList() const { return lossList_; }

 private:
  uint64_t receivedFrames_ = 0;
  uint32_t missingPackets_ = 0;
  uint32_t missingFrames_ = 0;
  uint32_t firstMissing_ = 0;
  uint64_t firstBlockId_ = 0;
  int64_t lastBlockId_ = -1;
  std::string lossList_;
};

}  // namespace gevbench
