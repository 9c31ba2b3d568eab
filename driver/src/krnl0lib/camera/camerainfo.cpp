/*
 * Describes a camera to the application by copying a device's texts and, for GigE Vision, its
 * network settings into a caller's record. The size in the record's first field selects one of
 * three layouts, and the device type decides which of the further fields are filled. Texts pass
 * through putText, which cuts them to their field and keeps them terminated.
 */
#include "krnl0lib/camera/camerainfo.h"

#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gevdevice.h"
#include "qxerror.h"

#include <cstdlib>
#include <cstring>

namespace QXC {
namespace {

// At most size - 1 characters of text, zero-filled to the end of the field.
void putText(char* field, size_t size, const char* text, size_t length) {
  // A 20-character text in a 16-byte field gives 15 characters and one zero. The field must have
  // at least one byte, or size - 1 would wrap around.
  const size_t copied = length < size - 1 ? length : size - 1;
  std::memcpy(field, text, copied);
  std::memset(field + copied, 0, size - copied);
}

// Takes the size from the array's type, so a call cannot state a wrong one.
template <size_t N>
void putText(char (&field)[N], const GenTlText& text) {
  putText(field, N, text.c_str(), std::strlen(text.c_str()));
}

// The found device and the opened device count alike, so the record can be filled before and after
// opening.
bool isGevType(int32_t type) { return type == GenTlGevDeviceInfo || type == GenTlGevDevice; }
bool isU3VType(int32_t type) { return type == GenTlU3VDeviceInfo || type == GenTlU3VDevice; }

// A template because the two layouts that use it are unrelated types that share these field names.
template <typename Record>
void fillCommon(Record* info, GenTlDevice* device) {
  putText(info->hardwareId, device->getId());
  putText(info->vendorName, device->getVendor());
  putText(info->modelName, device->getModel());
  putText(info->serialNumber, device->getSerialNumber());
  putText(info->userDefinedName, device->getUserDefinedName());
}

}  // namespace

int32_t fillCameraInfo(void* record, GenTlDevice* device) {
  int32_t structSize = 0;
  std::memcpy(&structSize, record, sizeof structSize);
  auto* bytes = static_cast<uint8_t*>(record);
  const int32_t type = device->getType();
  switch (structSize) {
    case sizeof(QXCameraInfo): {
      // Everything after structSize is cleared, so fields not filled below read as zero and the
      // caller's size stays in place.
      std::memset(bytes + 4, 0, sizeof(QXCameraInfo) - 4);
      fillCommon(static_cast<QXCameraInfo*>(record), device);
      return 0;
    }
    case sizeof(QXCameraInfoGevEx): {
      std::memset(bytes + 4, 0, sizeof(QXCameraInfoGevEx) - 4);
      auto* info = static_cast<QXCameraInfoGevEx*>(record);
      fillCommon(info, device);
      // Another kind of device also succeeds with this layout; its GigE Vision fields just stay
      // zero. The test must come before the cast, which is valid for these types only.
      if (isGevType(type)) {
        auto* gev = static_cast<GevDeviceInfo*>(device);
        info->versionMajor = gev->versionMajor;
        info->versionMinor = gev->versionMinor;
        info->deviceMode = gev->deviceMode;
        info->supportedIpConfig = gev->supportedIpConfig;
        info->currentIpConfig = gev->currentIpConfig;
        info->currentIp = gev->currentIp;
        info->currentMask = gev->subnetMask;
        info->defaultGateway = gev->defaultGateway;
        putText(info->deviceVersion, device->getVersion());
        putText(info->manufacturerInfo, gev->manufacturerInfo);
      }
      return 0;
    }
    case sizeof(QXCameraInfoGev): {
      std::memset(bytes + 4, 0, sizeof(QXCameraInfoGev) - 4);
      auto* info = static_cast<QXCameraInfoGev*>(record);
      putText(info->vendorName, device->getVendor());
      putText(info->modelName, device->getModel());
      putText(info->serialNumber, device->getSerialNumber());
      putText(info->userDefinedName, device->getUserDefinedName());
      // Kept in a local because text and the pointers derived from it point into it.
      const GenTlText id = device->getId();
      const char* text = id.c_str();
      if (isGevType(type)) {
        // The id is split at its first and last '#': "A#B#7" gives macText "A" and subIndex 7.
        // Without a '#' the whole id is copied and subIndex is 0.
        const char* first = std::strchr(text, '#');
        putText(info->macText, sizeof info->macText, text, first != nullptr ? size_t(first - text) : std::strlen(text));
        const char* last = std::strrchr(text, '#');
        info->subIndex = last != nullptr ? int32_t(std::strtol(last + 1, nullptr, 10)) : 0;
        return 0;
      }
      if (isU3VType(type)) {
        putText(info->macText, id);
        return 0;
      }
      // The four texts above are already filled when this is returned.
      return QXERROR_UNSUPPORTED_DEVICE;
    }
    default:
      return 0;
  }
}

}  // namespace QXC
