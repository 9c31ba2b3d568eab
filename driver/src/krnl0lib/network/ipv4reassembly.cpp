// Reassembly of IPv4 fragments: chains in offset order keyed by source,
// protocol and identification, the oldest pushed out when the pool runs dry,
// repeated fragments dropped and incomplete datagrams aged out.
#include "cpl/errorreport.h"
#include "krnl0lib/network/fragmentfit.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/realtime/realtimer.h"

namespace QXC {
namespace {
uint64_t reassemblyKey(const Ipv4Packet* v) {
  return uint64_t(v->source[0]) << 56 | uint64_t(v->source[1]) << 48 | uint64_t(v->source[2]) << 40 |
         uint64_t(v->source[3]) << 32 | uint64_t(v->protocol) << 16 | v->identification;
}
}  // namespace

void Ipv4::_discard(uint64_t key) {
  for (int32_t i = 0; i < ageList.size(); ++i) {
    if (ageList[i].key == key) {
      ageList.erase(ageList.begin() + i);
      break;
    }
  }
  auto found = reassembly.find(key);
  if (found == reassembly.end()) return;
  IpPacket* chain = found->value;
  reassembly.erase(found);
  chain->releaseChain(&fragmentPool);
}

IpPacket* Ipv4::_reassemble(Ipv4Packet* view) {
  const int64_t now = _taskMasterTime();
  const uint64_t key = reassemblyKey(view);
  const bool taken = reassemblyLock.request();
  IpPacket* complete = nullptr;
  // Datagrams whose fragments stopped coming go first.
  while (!ageList.empty() && now - ageList[0].since >= kReassemblyLifetime) _discard(ageList[0].key);
  if (fragmentPool.freeCount() == 0 && !ageList.empty()) _discard(ageList[0].key);
  auto found = reassembly.find(key);
  const FragmentFit fit = found != reassembly.end() ? _fitFragment(found->value, view) : FragmentFit::kAdds;
  if (fit == FragmentFit::kConflict) {
    // Overlapping fragments could be read two ways: the whole datagram goes.
    _discard(key);
  } else if (fit == FragmentFit::kAdds && view->packet->swap(&fragmentPool)) {
    if (found == reassembly.end()) {
      reassembly.insert(key, view);
      ageList.append(AgeRecord{key, now});
    } else {
      IpPacket** at = &found->value;
      while (*at != nullptr && static_cast<Ipv4Packet*>(*at)->fragmentOffset < view->fragmentOffset) {
        at = &(*at)->nextView;
      }
      view->nextView = *at;
      *at = view;
      if (_chainComplete<Ipv4Packet>(found->value)) {
        complete = found->value;
        reassembly.erase(found);
        for (int32_t i = 0; i < ageList.size(); ++i) {
          if (ageList[i].key == key) {
            ageList.erase(ageList.begin() + i);
            break;
          }
        }
      }
    }
  }
  if (taken) reassemblyLock.release();
  return complete;
}

}  // namespace QXC
