// QX_configCamera: a camera's GenICam features by name (value, type, limits,
// and the lists of a category's features and an enumeration's entries).
#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/camera/cameracall.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/node.h"
#include "nt/mm.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kName = "QX_configCamera";
// The longest text value a caller may set.
constexpr int32_t kTextValueLimit = 4096;
// Returned both when a feature has no enumeration interface and when it has neither an integer nor
// a float interface; the report text tells the two apart.
constexpr QXError kNoNumericInterface = qxErrorCode(QXERROR_NOT_SUPPORTED, 1);

// Answers of the feature list that still carry a name.
bool namesText(int32_t answer) {
  // Two failure codes count as well because enumFeatures still fills in the name for them. A
  // caller walking the list by index can therefore show features the camera cannot use at the
  // moment.
  return answer == 0 || answer == GeniCam::GENICAM_NOT_IMPLEMENTED || answer == GeniCam::GENICAM_NOT_AVAILABLE;
}

// Runs body at task level: directly in a task, on the calling thread's task
// from a Windows thread; refused elsewhere (no wait for a task is possible).
template <typename Body>
int32_t atTaskLevel(Body body) {
  // The closure needs the address of one concrete operator(), so body is wrapped in a lambda with
  // a fixed signature. Both are captured by reference, which holds because every path below
  // finishes with them before returning.
  auto call = [&]() -> int32_t { return body(); };
  _LambdaClosure<decltype(call), decltype(&decltype(call)::operator())> closure(call);
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return closure.invoke();
  if (level != kLevelWindows) {
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kCameraApiSource, __LINE__, kName);
  }
  return _runAtTaskLevel(kName, closure);
}

// The bytes of a caller's text value, its zero included; -1 when it cannot
// be read or is longer than the limit.
int32_t textValueSize(const void* data) {
  // The text is fetched here only to be measured and the block is freed again; the bytes the
  // feature gets are copied later by _CameraCopy. "On" gives 3. A failed allocation also answers
  // -1, so the caller sees it as a bad 5th parameter.
  char* text = static_cast<char*>(_tryAllocBlock(kTextValueLimit));
  if (text == nullptr) return -1;
  const UserTextResult read = _copyUserText(static_cast<const char*>(data), text, kTextValueLimit);
  const int32_t size = read == UserTextResult::kCopied ? int32_t(std::strlen(text)) + 1 : -1;
  _freeBlock(text);
  return size;
}

}  // namespace

// The bytes of pData that a call copies in (and, but for a set, back out).
static int32_t _configCameraDataSize(KrnlCameraDevice* camera, int32_t command, const char* name, const void* data,
                              int32_t length) {
  if (data == nullptr) return 0;
  // Some commands carry their answer size as a bit in the command number, so these tests must come
  // before the switch, which compares whole numbers. The size follows from the command and not
  // from length, because such answers are written without looking at length.
  if (command & QX_CAMERA_CONFIG_INT32_ANSWER) return 4;
  if (command & QX_CAMERA_CONFIG_INT64_ANSWER) return 8;
  switch (command) {
    case QX_CAMERA_CONFIG_TYPE: return 4;
    case QX_CAMERA_CONFIG_ENUM: return length;
    case QX_CAMERA_CONFIG_MIN:
    case QX_CAMERA_CONFIG_MAX:
    case QX_CAMERA_CONFIG_INC: return 8;
    case QX_CAMERA_CONFIG_GET:
    case QX_CAMERA_CONFIG_SET: break;
    default: return 0;
  }
  // Only GET and SET get here, since their size depends on the feature's type. Without a node map
  // the size is 0, and __QX_configCamera_R0 then refuses the call itself.
  if (camera->nodeMap == nullptr) return 0;
  int32_t type = 0;
  atTaskLevel([&]() -> int32_t {
    // A failed lookup is not reported here: type 0 leads to size 0, and __QX_configCamera_R0
    // repeats the lookup and returns its code. The result of atTaskLevel is dropped for the same
    // reason, as a wrong context is refused again on the second run.
    if (camera->getFeatureType(name, &type) != 0) type = 0;
    return 0;
  });
  const bool setting = command == QX_CAMERA_CONFIG_SET;
  switch (type) {
    case kFeatureTypeCategory:
    case kFeatureTypeEnumeration:
    // When setting, the text itself decides the size and not the caller's length; when getting,
    // length is the room the caller offers.
    case kFeatureTypeString: return setting ? textValueSize(data) : length;
    case kFeatureTypeBoolean: return 4;
    case kFeatureTypeInteger:
    case kFeatureTypeFloat: return 8;
    case kFeatureTypeRegister: return length;
    default: return 0;
  }
}

namespace {

// Minimum, maximum, increment (as the feature's own number type) and the
// integer value of the current enumeration entry.
int32_t numberOf(KrnlCameraDevice* camera, int32_t command, const char* name, void* data) {
  const char* what = command == QX_CAMERA_CONFIG_MIN   ? "min"
                     : command == QX_CAMERA_CONFIG_MAX ? "max"
                     : command == QX_CAMERA_CONFIG_INC ? "inc"
                                                       : "enum";
  // Held until the function returns, so that finding the node and reading through its interfaces
  // happen under one lock.
  CameraGenicamLock guard(camera);
  GeniCam::Node* node = camera->_findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot get GenICam %s value, feature not found.", kCameraApiSource, __LINE__,
                        what);
  }
  if (command == QX_CAMERA_CONFIG_GET_ENUM_VALUE) {
    const GeniCam::IEnumeration* enumeration = static_cast<const GeniCam::Node*>(node)->getEnumeration();
    if (enumeration == nullptr) {
      return _reportError(kNoNumericInterface, "Cannot get GenICam enum value, feature has no enumeration interface.",
                          kCameraApiSource, __LINE__);
    }
    int64_t value = 0;
    const int32_t code = enumeration->getIntValue(value);
    // Written on success only. After a failure the buffer still holds the bytes loaded from the
    // caller, and those are what goes back.
    if (code == 0) std::memcpy(data, &value, sizeof value);
    return code;
  }
  const GeniCam::Node* reader = node;
  // The integer interface is tried before the float one. Both answers take eight bytes, an int64_t
  // or a double, and nothing in the answer says which, so the caller has to know the feature's
  // type to read them.
  if (const GeniCam::IInteger* integer = reader->getInteger()) {
    int64_t value = 0;
    const int32_t code = command == QX_CAMERA_CONFIG_MIN   ? integer->getMin(value)
                         : command == QX_CAMERA_CONFIG_MAX ? integer->getMax(value)
                                                           : integer->getInc(value);
    if (code == 0) std::memcpy(data, &value, sizeof value);
    return code;
  }
  if (const GeniCam::IFloat* number = reader->getFloat()) {
    double value = 0;
    const int32_t code = command == QX_CAMERA_CONFIG_MIN   ? number->getMin(value)
                         : command == QX_CAMERA_CONFIG_MAX ? number->getMax(value)
                                                           : number->getInc(value);
    if (code == 0) std::memcpy(data, &value, sizeof value);
    return code;
  }
  return _reportError(kNoNumericInterface, "Cannot get GenICam %s value, feature has no numeric interface.",
                      kCameraApiSource, __LINE__, what);
}

}  // namespace

static int32_t __QX_configCamera_R0(KrnlCameraDevice* camera, int32_t command, const char* name, int32_t index, void* data,
                             int32_t length, bool dataGiven) {
  if (camera->nodeMap == nullptr) return QXERROR_NOT_SUPPORTED;
  int32_t type = 0;
  // Looking up the type first makes an unknown name fail with its own code, before missing data or
  // an unknown command is considered.
  int32_t code = camera->getFeatureType(name, &type);
  if (code != 0) return code;
  // Executing a command feature through SET is the one case that needs no pData; otherwise a
  // missing pointer is refused as the 5th parameter.
  if (!dataGiven && !(command == QX_CAMERA_CONFIG_SET && type == kFeatureTypeCommand)) {
    return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
  }
  switch (command) {
    case QX_CAMERA_CONFIG_GET: return camera->getFeature(name, data, length);
    case QX_CAMERA_CONFIG_SET: return camera->setFeature(name, data, length);
    case QX_CAMERA_CONFIG_TYPE: return camera->getFeatureType(name, static_cast<int32_t*>(data));
    case QX_CAMERA_CONFIG_GET_LENGTH: return camera->getFeatureStringLength(name, static_cast<int32_t*>(data));
    case QX_CAMERA_CONFIG_ENUM_VALUE: return camera->enumFeatureValues(name, index, static_cast<int64_t*>(data));
    case QX_CAMERA_CONFIG_ENUM: {
      GenTlText text;
      code = camera->enumFeatures(name, index, &text);
      if (namesText(code) && length > 0 && data != nullptr) {
        // Cuts the name to fit and keeps it terminated: "Width" with length 4 becomes "Wid" and a
        // zero. Clearing the whole buffer first supplies that zero and leaves no earlier bytes
        // behind the name.
        const int32_t n = std::min(int32_t(std::strlen(text.c_str())), length - 1);
        std::memset(data, 0, size_t(length));
        std::memcpy(data, text.c_str(), size_t(n));
      }
      return code;
    }
    case QX_CAMERA_CONFIG_ENUM_LENGTH: {
      GenTlText text;
      code = camera->enumFeatures(name, index, &text);
      // A feature that is listed but not implemented or not available still has a length, so this
      // command answers 0 for it, while QX_CAMERA_CONFIG_ENUM passes the code on along with the
      // name.
      if (!namesText(code)) return code;
      // Counts the terminating zero, so the answer can be used directly as length for
      // QX_CAMERA_CONFIG_ENUM: "Width" gives 6.
      const int32_t size = int32_t(std::strlen(text.c_str())) + 1;
      std::memcpy(data, &size, sizeof size);
      return 0;
    }
    case QX_CAMERA_CONFIG_MIN:
    case QX_CAMERA_CONFIG_MAX:
    case QX_CAMERA_CONFIG_INC:
    case QX_CAMERA_CONFIG_GET_ENUM_VALUE: return numberOf(camera, command, name, data);
    default: return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
}

// Copies the name, finds and enters the camera, works out how many bytes pData stands for, copies
// them into the driver, runs __QX_configCamera_R0 at task level on that copy and copies the result
// back. The feature code thus never touches the caller's pointer.
int QX_configCamera(int32_t hCamera, int32_t configCommand, const char* pName, int32_t index, void* pData,
                    int32_t length, int32_t flags) {
  const bool quiet = _cameraQuiet(flags);
  char name[kCameraTextLimit];
  const UserTextResult text = _copyUserText(pName, name, sizeof name);
  if (_cameraTracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_configCamera(hCamera=%04x, configCommand=%d, pName=\"%s\", index=%d, pData=%p, length=%d, flags=%08X)",
            unsigned(hCamera), configCommand, name, index, pData, length, unsigned(flags));
  }
  // A quiet call skips only these worded reports. A name that cannot be read and a negative length
  // are caught again further down and end as plain codes.
  if (!quiet) {
    if (hCamera == 0) return _cameraBad(1, "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)");
    if (pName == nullptr || (text == UserTextResult::kCopied && name[0] == 0)) {
      return _cameraBad(3, "Bad value for 3rd parameter 'pName' (pName == null || *pName == 0)");
    }
    if (length < 0) return _cameraBad(6, "Bad value for 6th parameter 'length' (length < 0)");
  }
  int32_t code = 0;
  // Held for the call: a close by another thread must not free it meanwhile.
  const _HandleRef held = _cameraHeld(hCamera, 1, "hCamera", &code);
  KrnlObject* object = held.get();
  if (object == nullptr) return code;
  // Must come before the static_cast below, since a handle can name an object of another kind.
  if (object->getType() != kTypeCameraDevice) return _cameraFailed(_cameraWrongKind(1), quiet, kName);
  auto* camera = static_cast<KrnlCameraDevice*>(object);
  // One call on the camera: a close meanwhile waits until the node map is
  // no longer used here.
  const CameraCall call(camera);
  if (!call.entered()) return _cameraFailed(kHandleTerminated, quiet, kName);
  if (text != UserTextResult::kCopied) {
    return _cameraFailed(text == UserTextResult::kTooLong ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                                                           : QXERROR_INVALID_ADDRESS,
                         quiet, kName);
  }
  if (length < 0) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 6), quiet, kName);
  const int32_t size = _configCameraDataSize(camera, configCommand, name, pData, length);
  // Only textValueSize gives a negative size, so this means a text value that could not be taken
  // over.
  if (size < 0) return _cameraFailed(qxErrorCode(QXERROR_BAD_PARAMETER, 5), quiet, kName);
  _CameraCopy data;
  code = data.load(pData, size, configCommand == QX_CAMERA_CONFIG_SET ? _CameraCopy::kIn : _CameraCopy::kInOut);
  if (code != 0) return _cameraFailed(code, quiet, kName);
  // The feature never reaches past the driver's copy.
  const int32_t passed = data.data() != nullptr ? std::min(length, size) : 0;
  code = atTaskLevel([&]() -> int32_t {
    return __QX_configCamera_R0(camera, configCommand, name, index, data.data(), passed, pData != nullptr);
  });
  // Stored even when the call failed, because QX_CAMERA_CONFIG_ENUM delivers a name together with
  // a "not implemented" or "not available" code. The call's own code takes precedence over a
  // failed copy.
  const int32_t stored = data.store();
  return _cameraFailed(code != 0 ? code : stored, quiet, kName);
}

}  // namespace QXC
