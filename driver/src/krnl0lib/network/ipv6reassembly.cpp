// Reassembly of IPv6 fragments: chains in offset order keyed by source,
// destination and identification, the oldest pushed out when the pool runs
// dry, repeated fragments dropped and incomplete datagrams aged out.
#include "cpl/errorreport.h"
#include "krnl0lib/network/fragmentfit.h"
#include "krnl0lib/network/ipv6.h"
#include "krnl0lib/realtime/realtimer.h"

namespace QXC {

void Ipv6::_discard(ReassemblyKey key) {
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

IpPacket* Ipv6::_reassemble(Ipv6Packet* view) {
  const int64_t now = _taskMasterTime();
  const ReassemblyKey key = {_ipv6Key(view->source), _ipv6Key(view->destination), _fragmentIdentification(view)};
  const bool taken = reassemblyLock.request();
  IpPacket* complete = nullptr;
  // Datagrams whose fragments stopped coming go first.
  while (!ageList.empty() && now - ageList[0].since >= kIpv6ReassemblyLifetime) _discard(ageList[0].key);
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
      while (*at != nullptr && static_cast<Ipv6Packet*>(*at)->fragmentOffset < view->fragmentOffset) {
        at = &(*at)->nextView;
      }
      view->nextView = *at;
      *at = view;
      if (_chainComplete<Ipv6Packet>(found->value)) {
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
