/*
 * Gathers event type, controller handle and camera description in a local record and copies it
 * whole into the buffer given to getContext, which needs room for the full record; a null buffer
 * is handed back untouched.
 */
#include "krnl0lib/camera/cameraattachcontexts.h"

#include <cstring>

namespace QXC {

namespace {
// Gives 0 both for a null object and for one that is no KrnlHandle, since dynamic_cast yields null
// in either case.
int32_t handleOf(KrnlObject* object) {
  auto* handle = dynamic_cast<KrnlHandle*>(object);
  return handle != nullptr ? handle->handle : 0;
}
}  // namespace

void* CameraAttachDetachContext::getContext(void* out) {
  if (out == nullptr) return out;
  CameraAttachDetachRecord record{eventType, handleOf(object), info};
  std::memcpy(out, &record, sizeof record);
  return out;
}

void* CameraGevAttachDetachContext::getContext(void* out) {
  if (out == nullptr) return out;
  CameraGevAttachDetachRecord record{eventType, handleOf(object), info};
  std::memcpy(out, &record, sizeof record);
  return out;
}

}  // namespace QXC
