/*
 * Builds the memory of a PGC1000 stream buffer, a packet record whose payload region is mapped
 * into the application, and hands the record to the buffer before the mapping, so that the
 * destructor deletes it even when the mapping fails.
 */
#include "krnl0lib/camera/gevbufferplc2pgc1000.h"
#include "qxerror.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysmemory.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/camera/gevbufferplc2pgc1000";
constexpr int32_t kPacketRegion = 4096;
}  // namespace

// The application's view goes first, because it shows memory that belongs to the record deleted
// after it.
GevBufferPlc2Pgc1000::~GevBufferPlc2Pgc1000() {
  if (applicationAddress != nullptr) _unmapFromApp(applicationAddress);
  delete packet;
}

int32_t GevBufferPlc2Pgc1000::allocateGrabberMemory(PciNode* node, int32_t bytes) {
  if (bytes <= 0) return _reportError(QXERROR_BAD_PARAMETER, "Failed to allocate GvspPacket buffer", kSource, __LINE__);
  auto* record = new GvspPacket();
  record->owner = this;
  int32_t code = record->leader.allocate(node, kPacketRegion);
  if (code == 0) code = record->trailer.allocate(node, kPacketRegion);
  if (code == 0) code = record->payload.allocate(node, bytes);
  if (code != 0) {
    delete record;
    return _reportError(code, "Failed to allocate GvspPacket buffer", kSource, __LINE__);
  }
  packet = record;
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = LONGLONG(record->payload.physicalAddress);
  void* view = nullptr;
  if (_mapIntoApp(physical, uint32_t(bytes), &view, true) != 0 || view == nullptr)
    return _reportError(QXERROR_NO_MEMORY, "Failed to map GvspPacket buffer", kSource, __LINE__);
  // Both addresses lead to the same payload region, one for the application and one for the
  // driver.
  applicationAddress = view;
  driverAddress = record->payload.address;
  size = bytes;
  return 0;
}

}  // namespace QXC
