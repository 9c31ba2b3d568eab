// Acquisition start and stop of a camera: the GenICam acquisition features
// first, then every stream of the camera; stop the other way round.
#include "cpl/errorreport.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/node.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/cameraacquisition";

// The camera's acquisition mode for an acquisition mode argument; the
// caller holds the genicam mutex.
int32_t selectMode(KrnlCameraDevice* camera, GeniCam::IEnumeration* mode, int32_t frames) {
  // Shared by the three modes. __LINE__ is the same for each, so the failure text is what tells
  // them apart in a report.
  auto select = [&](const char* entry, const char* failure) -> int32_t {
    const int32_t result = mode->setSymbolic(GeniCam::GString(entry));
    return result != 0 ? _reportError(result, failure, kSource, __LINE__) : 0;
  };
  // 1 selects SingleFrame, -1 Continuous, and 2 or more MultiFrame with that count. Other values,
  // such as 0, leave the camera's mode as it is.
  if (frames == 1) return select("SingleFrame", "Failed to set acquisition mode to SingleFrame");
  if (frames == -1) {
    GeniCam::GString current;
    const int32_t result = mode->getSymbolic(current);
    if (result != 0) return _reportError(result, "Failed to query acquisition mode", kSource, __LINE__);
    // A camera already in this mode is not written to.
    if (std::strcmp(current.c_str(), "Continuous") == 0) return 0;
    return select("Continuous", "Failed to set acquisition mode to Continuous");
  }
  if (frames >= 2) {
    // Widened because the feature is set from a 64-bit value. The count goes first, so a refused
    // count leaves the mode unchanged.
    const int64_t count = frames;
    const int32_t result = camera->setFeature("AcquisitionFrameCount", &count, sizeof count);
    if (result != 0) return _reportError(result, "Failed to set AcquisitionFrameCount", kSource, __LINE__);
    return select("MultiFrame", "Failed to set acquisition mode to MultiFrame");
  }
  return 0;
}

}  // namespace

int32_t KrnlCameraDevice::startAcquisition(int32_t mode) {
  if (usesGenicam()) {
    if (nodeMap == nullptr) {
      return _reportError(QXERROR_NOT_SUPPORTED, "Cannot start camera acquisition, GenICam not available.", kSource,
                          __LINE__);
    }
    // Covers the node lookup and mode selection, and is released before the stream lock is taken.
    CameraGenicamLock lock(this);
    GeniCam::Node* node = _findNode("AcquisitionMode");
    GeniCam::IEnumeration* enumeration = node != nullptr ? node->getEnumeration() : nullptr;
    if (enumeration == nullptr) {
      return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND,
                          "Cannot start camera acquisition, 'AcqusitionMode' feature missing or not an enumeration.",
                          kSource, __LINE__);
    }
    const int32_t result = selectMode(this, enumeration, mode);
    if (result != 0) return result;
  }
  // Streams get a count from 2 upwards: 5 stays 5, while 1 and -1 both become 0.
  const int64_t frameCount = mode >= 2 ? mode : 0;
  {
    CameraStreamLock lock(this);
    for (auto i = streams.begin(); i != streams.end(); i.increment()) {
      if ((*i)->stream == nullptr) continue;
      const int32_t result = (*i)->stream->start(frameCount);
      if (result == 0) continue;
      // Undoes a partial start: if the third stream fails, the first two are stopped and the
      // third's error is returned. The results of these stops are dropped so that they don't hide
      // it.
      for (auto j = streams.begin(); j != i; j.increment()) {
        if ((*j)->stream != nullptr) (*j)->stream->stop(false);
      }
      return result;
    }
  }
  if (!usesGenicam()) return 0;
  // Sent last, so that the streams are already started when the camera begins to deliver.
  return setFeature("AcquisitionStart", nullptr, 0);
}

int32_t KrnlCameraDevice::stopAcquisition() {
  int32_t first = 0;
  if (usesGenicam()) {
    if (nodeMap == nullptr) {
      return _reportError(QXERROR_NOT_SUPPORTED, "Cannot stop camera acquisition, GenICam not available.", kSource,
                          __LINE__);
    }
    // The camera is stopped before its streams. A failure is remembered but doesn't end the call,
    // as the streams must be stopped regardless.
    first = setFeature("AcquisitionStop", nullptr, 0);
  }
  CameraStreamLock lock(this);
  for (auto i = streams.begin(); i != streams.end(); i.increment()) {
    if ((*i)->stream == nullptr) continue;
    const int32_t result = (*i)->stream->stop(false);
    // Later errors don't replace the first one, and each stream is stopped whatever the earlier
    // results were.
    if (first == 0) first = result;
  }
  return first;
}

}  // namespace QXC
