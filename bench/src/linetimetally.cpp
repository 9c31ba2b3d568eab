/*
 * Tallies the images of one line time. Loss entries count ids from the first image: with a first
 * id of 100, image 103 lacking 2 packets adds "[3:2], ".
 */
#include "linetimetally.h"

namespace gevbench {

bool LineTimeTally::add(uint64_t blockId, uint32_t missingPackets, int64_t* previous) {
  if (receivedFrames_ == 0) {
    firstMissing_ = missingPackets;
    firstBlockId_ = blockId;
  }
  if (missingPackets != 0)
    lossList_ += "[" + std::to_string(blockId - firstBlockId_) + ":" + std::to_string(missingPackets) + "], ";
  missingPackets_ += missingPackets;
  bool gap = false;
  const int64_t id = static_cast<int64_t>(blockId);
  // Ids 5 then 9 count one missing frame and report 5 as previous. The initial -1 keeps the first
  // image from closing a gap.
  if (id > 0 && lastBlockId_ >= 0 && id > lastBlockId_ + 1) {
    ++missingFrames_;
    gap = true;
    if (previous != nullptr) *previous = lastBlockId_;
  }
  ++receivedFrames_;
  lastBlockId_ = id;
  return gap;
}

}  // namespace gevbench
