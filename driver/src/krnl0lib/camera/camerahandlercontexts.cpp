/*
 * Builds the context record of each camera handler slot from the slot's current fields, with
 * objects replaced by their handles, and copies it to the buffer the caller supplies.
 */
#include "krnl0lib/camera/camerahandlercontexts.h"

#include <cstring>

namespace QXC {
namespace {

// The cast is unchecked, so the object must be a KrnlHandle; null becomes handle 0.
int32_t handleOf(KrnlObject* object) { return object != nullptr ? static_cast<KrnlHandle*>(object)->handle : 0; }

// With a null out nothing is copied and null is returned.
template <typename Record>
void* deliver(const Record& record, void* out) {
  if (out != nullptr) std::memcpy(out, &record, sizeof record);
  return out;
}

}  // namespace

void* CameraErrorSlot::getContext(void* out) {
  return deliver(CameraErrorRecord{eventType, handleOf(object), code}, out);
}

void* CameraEventSlot::getContext(void* out) { return deliver(CameraEventRecord{eventType, handleOf(object)}, out); }

void* CameraRecvImageSlot::getContext(void* out) {
  return deliver(CameraRecvImageRecord{eventType, handleOf(object), handleOf(camera)}, out);
}

void* CameraDroppedImageSlot::getContext(void* out) {
  return deliver(CameraDroppedImageRecord{eventType, handleOf(object), handleOf(camera), blockId}, out);
}

void* CameraStreamErrorSlot::getContext(void* out) {
  return deliver(CameraStreamErrorRecord{eventType, code, handleOf(object), handleOf(camera), blockId}, out);
}

}  // namespace QXC
