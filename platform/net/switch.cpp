/*
 * Forwards Ethernet frames between attached ports and learns from each unicast source address
 * which port it was last seen on. transmit picks its targets under lock_, then calls them with
 * lock_ released but delivering_ still held shared, so detach has to wait for deliveries in
 * progress. Both take delivering_ before lock_, and that order must stay the same. Impairment
 * comes between picking and delivering, where a frame may be dropped or held back.
 */
#include "net/switch.h"

#include <chrono>

namespace net {

namespace {
// Packs the six bytes with the first one highest: 02:00:00:00:00:01 becomes 0x020000000001.
uint64_t macKey(const uint8_t* a) {
  uint64_t k = 0;
  for (int i = 0; i < 6; ++i) k = k << 8 | a[i];
  return k;
}
uint64_t nowMicroseconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}
}  // namespace

int Switch::attach(SwitchPort* port) {
  std::lock_guard<std::mutex> guard(lock_);
  ports_.push_back(port);
  return int(ports_.size() - 1);
}

void Switch::setImpairment(int lossPercent, int reorderPercent, uint32_t seed) {
  std::lock_guard<std::mutex> guard(lock_);
  lossPercent_ = lossPercent;
  reorderPercent_ = reorderPercent;
  // xorshift never leaves a zero state, so a zero seed is replaced.
  random_ = seed != 0 ? seed : 1;
}

void Switch::detach(int port) {
  std::unique_lock<std::shared_mutex> quiet(delivering_);
  std::lock_guard<std::mutex> guard(lock_);
  if (port < 0 || port >= int(ports_.size())) return;
  if (heldFor_ == ports_[size_t(port)]) {
    heldFor_ = nullptr;
    held_.clear();
  }
  // The slot is emptied, not erased, so the numbers of the other ports stay valid.
  ports_[size_t(port)] = nullptr;
  for (auto it = learned_.begin(); it != learned_.end();) it = it->second == port ? learned_.erase(it) : std::next(it);
}

void Switch::transmit(int fromPort, const uint8_t* frame, uint32_t length) {
  if (length < kMinFrame || length > kMaxFrame) return;
  std::vector<SwitchPort*> targets;
  std::shared_lock<std::shared_mutex> delivering(delivering_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fromPort < 0 || fromPort >= int(ports_.size())) return;
    // The low bit of an address's first byte marks a group, which is not learned as a source.
    if ((frame[6] & 1) == 0) learned_[macKey(frame + 6)] = fromPort;
    auto known = (frame[0] & 1) == 0 ? learned_.find(macKey(frame)) : learned_.end();
    if (known != learned_.end()) {
      if (known->second != fromPort && ports_[size_t(known->second)] != nullptr)
        targets.push_back(ports_[size_t(known->second)]);
    } else {
      for (size_t i = 0; i < ports_.size(); ++i) {
        if (int(i) != fromPort && ports_[i] != nullptr) targets.push_back(ports_[i]);
      }
    }
    ++forwarded_;
  }
  if (capture_ != nullptr) capture_->write(frame, length, nowMicroseconds());
  std::vector<uint8_t> late;
  SwitchPort* lateFor = nullptr;
  if ((frame[0] & 1) == 0 && targets.size() == 1) {
    std::lock_guard<std::mutex> guard(lock_);
    if (lossPercent_ != 0 || reorderPercent_ != 0) {
      // xorshift32: the same seed gives the same pattern of losses.
      auto draw = [this] {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        return int(random_ % 100);
      };
      // A frame held back goes out behind this one.
      late.swap(held_);
      lateFor = heldFor_;
      heldFor_ = nullptr;
      if (draw() < lossPercent_) {
        ++dropped_;
        targets.clear();
      } else if (lateFor == nullptr && draw() < reorderPercent_) {
        ++reordered_;
        held_.assign(frame, frame + length);
        heldFor_ = targets[0];
        targets.clear();
      }
    }
  }
  for (SwitchPort* p : targets) p->deliver(frame, length);
  if (lateFor != nullptr) lateFor->deliver(late.data(), uint32_t(late.size()));
}

}  // namespace net
