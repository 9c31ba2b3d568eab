// The comparison path's description of a camera: its discovery record.
#include "talpadevice.h"

#include <cstring>

namespace gevbench {

namespace {

// Copies the four bytes because a field inside the record need not lie on a four-byte boundary.
// The byte order stays as stored, so dotted() can hand the value straight to inet_ntop.
uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint32_t SDevice::ip() const { return word(record.data() + talpa::kRecordIp); }
uint32_t SDevice::adapterIp() const { return word(record.data() + talpa::kRecordAdapterIp); }
uint32_t SDevice::adapterMask() const { return word(record.data() + talpa::kRecordAdapterMask); }
std::string SDevice::text(uint32_t offset, uint32_t size) const {
  return textOf(reinterpret_cast<const char*>(record.data()) + offset, size);
}

// The version texts and the consistency flag come from setupTalpaChannel, so this belongs after
// it. With use_swir set, that step reads the firmware version alone.
void SDevice::writeCameraSection(std::ostream& out) const {
  using namespace talpa;
  out << "\nTest results:\n";
  out << "Used Camera: " << text(kRecordText1, kRecordTextBytes) << " " << text(kRecordText2, kRecordTextBytes) << " "
      << text(kRecordText3, kRecordTextBytes) << "   SerialNo.: " << text(kRecordSerial, kRecordSerialBytes) << "\n";
  out << "Package consistency: " << packageConsistency << "  Package Version: " << textOf(packageVersion)
      << "   Firmware Version: " << textOf(firmwareVersion) << "   FPGA version: " << textOf(fpgaVersion)
      << "   Sensor file description: " << textOf(sensorFileVersion) << "\n";
}

DeviceList parseDiscoveryResult(const uint8_t* area, size_t size) {
  DeviceList devices;
  if (area == nullptr || size < 4) return devices;
  // The size check above keeps this unsigned subtraction from wrapping. The division drops a
  // trailing partial record.
  const size_t held = (size - 4) / talpa::kDeviceRecordBytes;
  // The first byte is the claimed count: 5 claimed in an area with room for 2 gives 2 devices.
  const size_t count = std::min<size_t>(area[0], held);
  for (size_t i = 0; i < count; ++i) {
    auto d = std::make_shared<SDevice>();
    std::memcpy(d->record.data(), area + 4 + i * talpa::kDeviceRecordBytes, talpa::kDeviceRecordBytes);
    d->name = d->text(talpa::kRecordText2, talpa::kRecordTextBytes);
    devices.push_back(d);
  }
  return devices;
}

}  // namespace gevbench
