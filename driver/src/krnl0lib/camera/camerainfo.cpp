#include "krnl0lib/camera/camerainfo.h"

#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gevdevice.h"
#include "qxcamera.h"
#include "qxerror.h"

#include <cstdlib>
#include <cstring>

namespace QXC {

namespace {

// At most size - 1 characters, the rest of the field zero.
void putText(char* field, size_t size, const GenTlText& text) {
  std::memset(field, 0, size);
  const char* s = text.c_str();
  if (s == nullptr) return;
  size_t n = std::strlen(s);
  if (n > size - 1) n = size - 1;
  std::memcpy(field, s, n);
}

bool isGev(int32_t type) { return type == GenTlGevDeviceInfo || type == GenTlGevDevice; }
bool isU3v(int32_t type) { return type == GenTlU3VDeviceInfo || type == GenTlU3VDevice; }

void fillCommon(char* id, char* vendor, char* model, char* serial, char* user, GenTlDevice* device) {
  putText(id, 80, device->getId());
  putText(vendor, 80, device->getVendor());
  putText(model, 80, device->getModel());
  putText(serial, 80, device->getSerialNumber());
  putText(user, 80, device->getUserDefinedName());
}

}  // namespace

int32_t fillCameraInfo(void* record, GenTlDevice* device) {
  int32_t size = 0;
  std::memcpy(&size, record, sizeof size);
  const int32_t type = device->getType();
  if (size == QX_CAMERA_INFO_SIZE) {
    auto* r = static_cast<QXCameraInfo*>(record);
    std::memset(reinterpret_cast<char*>(r) + 4, 0, sizeof *r - 4);
    fillCommon(r->hardwareId, r->vendorName, r->modelName, r->serialNumber, r->userDefinedName, device);
    return 0;
  }
  if (size == QX_CAMERA_INFO_GEV_EX_SIZE) {
    auto* r = static_cast<QXCameraInfoGevEx*>(record);
    std::memset(reinterpret_cast<char*>(r) + 4, 0, sizeof *r - 4);
    fillCommon(r->hardwareId, r->vendorName, r->modelName, r->serialNumber, r->userDefinedName, device);
    if (isGev(type)) {
      auto* gev = static_cast<GevDeviceInfo*>(device);
      r->versionMajor = gev->versionMajor;
      r->versionMinor = gev->versionMinor;
      r->deviceMode = gev->deviceMode;
      r->supportedIpConfig = gev->supportedIpConfig;
      r->currentIpConfig = gev->currentIpConfig;
      r->currentIp = gev->currentIp;
      r->currentMask = gev->subnetMask;
      r->defaultGateway = gev->defaultGateway;
      putText(r->deviceVersion, sizeof r->deviceVersion, device->getVersion());
      putText(r->manufacturerInfo, sizeof r->manufacturerInfo, gev->manufacturerInfo);
    }
    return 0;
  }
  if (size == QX_CAMERA_INFO_GEV_SIZE) {
    if (!isGev(type) && !isU3v(type)) return QXERROR_UNSUPPORTED_DEVICE;
    auto* r = static_cast<QXCameraInfoGev*>(record);
    std::memset(reinterpret_cast<char*>(r) + 4, 0, sizeof *r - 4);
    putText(r->vendorName, sizeof r->vendorName, device->getVendor());
    putText(r->modelName, sizeof r->modelName, device->getModel());
    putText(r->serialNumber, sizeof r->serialNumber, device->getSerialNumber());
    putText(r->userDefinedName, sizeof r->userDefinedName, device->getUserDefinedName());
    const GenTlText id = device->getId();
    const char* text = id.c_str() != nullptr ? id.c_str() : "";
    if (isGev(type)) {
      // The MAC text up to the first '#', the number after the last one.
      const char* first = std::strchr(text, '#');
      const size_t macLength = first != nullptr ? size_t(first - text) : std::strlen(text);
      std::memcpy(r->macText, text, macLength < sizeof r->macText - 1 ? macLength : sizeof r->macText - 1);
      const char* last = std::strrchr(text, '#');
      r->subIndex = last != nullptr ? int32_t(std::strtol(last + 1, nullptr, 10)) : 0;
    } else {
      putText(r->macText, sizeof r->macText, id);
    }
    return 0;
  }
  return 0;
}

}  // namespace QXC
