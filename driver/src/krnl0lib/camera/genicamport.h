// The node map's way to a camera's memory: the device's port for every
// access, and for GigE Vision cameras with a description older than schema
// 1.1.0 whole aligned words as single register commands (those descriptions
// were written against cameras that answer register reads only).
#pragma once

#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/genicam/portimp.h"

namespace QXC {

class GenicamPort : public GeniCam::PortImp {
 public:
  explicit GenicamPort(GenTlDevice* device) : device(device) {}
  QXError read(void* buffer, uint64_t address, int64_t length) override;
  QXError write(const void* buffer, uint64_t address, int64_t length) override;

  GenTlDevice* device;  // not owned
};

class GenicamLegacyPort : public GeniCam::PortImp {
 public:
  explicit GenicamLegacyPort(GenTlDevice* device) : device(device) {}
  QXError read(void* buffer, uint64_t address, int64_t length) override;
  QXError write(const void* buffer, uint64_t address, int64_t length) override;

  GenTlDevice* device;  // not owned: an opened GevDevice
};

}  // namespace QXC
