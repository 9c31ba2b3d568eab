/*
 * Keeps a disk object's list of attached consumers and its reference count. The list holds plain
 * pointers and takes no references, so a consumer must be removed before it goes; consumersLock
 * guards it, and is released only by the call that took it.
 */
#include "krnl0lib/dataservices/diskconsumer.h"

namespace QXC {

DiskConsumer::~DiskConsumer() { consumers.clear(); }

bool DiskConsumer::addConsumer(DiskConsumer* consumer) {
  const bool took = consumersLock.request();
  consumers.append(consumer);
  if (took) consumersLock.release();
  return true;
}

void DiskConsumer::removeConsumer(DiskConsumer* consumer) {
  if (consumer == nullptr) return;
  const bool took = consumersLock.request();
  for (DiskConsumer** at = consumers.begin(); at != consumers.end(); ++at) {
    if (*at == consumer) {
      consumers.erase(at);
      break;
    }
  }
  if (took) consumersLock.release();
}

int32_t DiskConsumer::consumerCount() {
  const bool took = consumersLock.request();
  const int32_t count = consumers.count;
  if (took) consumersLock.release();
  return count;
}

void DiskConsumer::release() {
  // Only the call that brings the count to zero goes on.
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) != 0) return;
  if (!releaseClosure.isDefault()) {
    releaseClosure(this);
    return;
  }
  delete this;
}

}  // namespace QXC
