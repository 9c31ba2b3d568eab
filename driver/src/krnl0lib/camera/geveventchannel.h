// The message channel of an opened GigE Vision camera: the event link whose
// port the camera sends its events to, programmed into the camera's message
// channel registers while an event handler is installed.
#pragma once

#include "krnl0lib/camera/gencp.h"
#include "krnl0lib/camera/gvcp.h"

#include <cstdint>

namespace QXC {

class GevDevice;
class GevEventLink;

namespace gevmsg {
constexpr uint32_t kMcp = 0x0B00, kMcda = 0x0B10, kMctt = 0x0B14, kMcrc = 0x0B18, kMcsp = 0x0B1C;
constexpr uint32_t kCapSourcePort = 0x80000000;
}  // namespace gevmsg

class GevEventChannel : public GenCpEventChannel {
 public:
  explicit GevEventChannel(GevDevice* device) : device(device) {}
  ~GevEventChannel() override;

  int32_t open() override;
  int32_t close() override;
  GenCpProtocol* getProtocol() override { return &protocol; }
  GenCpLink* getLink() override;

  int32_t pingSourcePort();

  GevDevice* device;
  GevProtocol protocol;
  uint32_t capability = 0;
  GevEventLink* link = nullptr;  // owned
};

}  // namespace QXC
