// The I/O port service: finds the hardware resources (port and memory
// ranges, interrupt, Windows driver) of a serial or parallel port, the
// keyboard controller or a PCI device named as a user names it, so that the
// driver can take the device over.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "nt/io.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

#pragma pack(push, 4)
// The first 16 bytes of a Windows partial resource descriptor.
struct PortRange {
  uint8_t type;  // 1 I/O port, 3 memory
  uint8_t shareDisposition;
  uint16_t flags;
  uint64_t start;
  uint32_t length;
};
struct PortInterrupt {
  uint8_t type;  // 2
  uint8_t shareDisposition;
  uint16_t flags;
  uint16_t level;
  uint16_t group;
  uint32_t vector;
  uint32_t affinity;  // low word
};
struct PortResources {
  uint32_t interfaceType;  // Windows bus type, 5 = PCI
  uint32_t busNumber;
  uint16_t version;
  uint16_t revision;
  uint32_t count;  // entries filled below
  PortRange ranges[6];
  PortInterrupt interrupt;
  uint32_t driverType;  // 255 when the driver entry is filled
  char driverName[12];
};
#pragma pack(pop)
static_assert(sizeof(PortRange) == 16 && offsetof(PortRange, start) == 4 && offsetof(PortRange, length) == 12);
static_assert(sizeof(PortInterrupt) == 16 && offsetof(PortInterrupt, vector) == 8);
static_assert(sizeof(PortResources) == 144);
static_assert(offsetof(PortResources, ranges) == 16 && offsetof(PortResources, interrupt) == 112 &&
              offsetof(PortResources, driverType) == 128 && offsetof(PortResources, driverName) == 132);

constexpr uint32_t kPortDriverEntry = 255;

class IoPortSvc final : public Service, public _SingleInstance<IoPortSvc> {
 public:
  IoPortSvc() : _SingleInstance<IoPortSvc>(this) {}
  const char* getName() const override { return "IoPortSvc"; }
  int32_t activate(bool on) override;
  virtual int32_t getPortResources(const char* name, PortResources* record);

  // The record from a Windows full resource descriptor; driver may be null.
  static void _fill(PortResources* record, const CM_FULL_RESOURCE_DESCRIPTOR* resources, uint32_t descriptorCount,
                    const char* driver);
  // A port of a multi-port card: the card's resources converted by the
  // layouts of key ("SERVICE,instance"), the hardware-id filter choosing
  // between the memory layouts of one key. 0 or qxErrorCode(QXERROR_NOT_FOUND, 1).
  static int32_t _convertByLayout(PortResources* record, const char* key, const char* filterId,
                                  const CM_FULL_RESOURCE_DESCRIPTOR* card, uint32_t descriptorCount);

 private:
  int32_t _fromRegistryServices(const char* name, PortResources* record, bool serial);
  int32_t _fromPciNode(const char* name, PortResources* record);
  int32_t _fromFirmware(const char* name, PortResources* record);
  int32_t _fromWindowsDevice(const char* name, PortResources* record);
};

}  // namespace QXC
