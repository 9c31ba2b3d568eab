// The port object behind a port node: the camera service's device port, or
// the chunk and event ports that read data the camera service deposits in
// the node map.
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC::GeniCam {

class PortImp {
 public:
  virtual ~PortImp() = default;
  virtual QXError read(void* buffer, uint64_t address, int64_t length) = 0;
  virtual QXError write(const void* buffer, uint64_t address, int64_t length) = 0;
};

}  // namespace QXC::GeniCam
