/*
 * Takes a camera from discovery to a channel ready for grabbing, through the function table that
 * talpa() returns. The order is discover, choose, open, set up. The choice stores a device number
 * in the shared settings, and opening hands the record's addresses to the library under that
 * number. Setup then tunes the open device and writes values reported by the library back into the
 * same settings, where the sweep reads them. Once GEVInit has succeeded, a fatal library status
 * releases the device before it is returned.
 */
#include "talpadevice.h"

#include "console.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace gevbench {

namespace {

// The stream port goes into both the init record and the openStreamChannel call, so a change here
// reaches the two places together.
constexpr uint16_t kStreamPort = 49150, kControlPort = 49149;
constexpr int32_t kDiscoveryWaitMs = 200;
constexpr uint16_t kPacketsOutOfOrder = 10;
// Upper search limit used when the camera's own maximum is negative.
constexpr uint32_t kDefaultMaxPacket = 20000;
constexpr uint16_t kDefaultIncrement = 4;

// inet_ntop reads the address bytes in memory order, so no swap is needed: bytes C0 A8 01 0A give
// 192.168.1.10. The buffer has room for the longest address, 15 characters, and its terminator.
std::string dotted(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{networkOrder};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The init record of GEVInit: camera address, two ports, adapter address
// and mask, adapter name.
#pragma pack(push, 1)
struct InitRecord {
  // The addresses and the mask are passed on in the byte order of the discovery record, while the
  // ports are plain host integers.
  uint32_t cameraIp;
  uint16_t streamPort;
  uint16_t controlPort;
  uint32_t adapterIp;
  uint32_t adapterMask;
  char adapterName[talpa::kRecordAdapterNameBytes];
};
#pragma pack(pop)

// Handed to the library as a raw pointer, so the offsets matter: 0, 4, 8, 12, 16 and 20 for the
// value fields. The pads spell out the gaps that alignment would leave, which keeps them zero when
// the struct is value-initialized.
struct ChannelParameters {
  uint32_t first;
  uint32_t packetTimeout;
  uint8_t retries;
  uint8_t pad1[3];
  uint32_t interval;
  uint8_t flag;
  uint8_t pad2[3];
  uint32_t retention;
};
// Stops the build when a changed field alters the total size.
static_assert(sizeof(ChannelParameters) == 24);

}  // namespace

// The area starts zeroed, so a call that writes nothing reads as a count of 0. An error and an
// empty network both return an empty list and differ in the message printed.
DeviceList discoverTalpaDevices() {
  std::vector<uint8_t> area(talpa::kDiscoveryBytes, 0);
  const uint16_t status = talpa().discovery(area.data(), 0, kDiscoveryWaitMs, 0, 0);
  if (status != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVDiscovery error: %04X\n", status);
    return {};
  }
  DeviceList devices = parseDiscoveryResult(area.data(), area.size());
  if (devices.empty()) std::fprintf(consoleOut(), "[INFO] - No Vombat found.\n");
  return devices;
}

// Prints the devices and, with two or more in an interactive run, asks for one. In other cases, or
// when the answer does not start with a number, camera_no keeps its earlier value.
void chooseTalpaDevice(const DeviceList& devices, bool interactive) {
  using namespace talpa;
  TestSettings& s = settings();
  for (size_t i = 0; i < devices.size(); ++i) {
    // Another kind of Device is passed over but still takes up a number, so the printed numbers
    // match list positions counted from 1.
    const auto* d = dynamic_cast<const SDevice*>(devices[i].get());
    if (d == nullptr) continue;
    std::fprintf(consoleOut(), "\n\n");
    std::fprintf(consoleOut(), "[INFO] - Device: %d\n", static_cast<int>(i + 1));
    for (uint32_t offset : {kRecordText1, kRecordText2, kRecordText3})
      std::fprintf(consoleOut(), "[INFO] - %s\n", d->text(offset, kRecordTextBytes).c_str());
    std::fprintf(consoleOut(), "[INFO] - IP: %s\n", dotted(d->ip()).c_str());
    std::fprintf(consoleOut(), "[INFO] - Adapter-IP: %s\n", dotted(d->adapterIp()).c_str());
    std::fprintf(consoleOut(), "[INFO] - Adapter-Mask: %s\n", dotted(d->adapterMask()).c_str());
    std::fprintf(consoleOut(), "[INFO] - Adapter-Name: %s\n",
                 d->text(kRecordAdapterName, kRecordAdapterNameBytes).c_str());
  }
  if (devices.size() >= 2 && interactive) {
    std::fprintf(consoleOut(), "Select Device: ");
    std::fflush(consoleOut());
    const std::string answer = readLine("", "");
    int number = 0;
    if (std::sscanf(answer.c_str(), "%d", &number) == 1) s.camera_no = static_cast<uint8_t>(number);
    std::fprintf(consoleOut(), "camera: %d\n", s.camera_no);
  }
}

void reportTalpa(const std::string& label, uint16_t status) {
  std::fprintf(consoleOut(), "[ERROR] - %s: %s\n", label.c_str(), statusName(status).c_str());
}

// The order is fixed: releaseFirst, then close. Both statuses are dropped, so the failure paths
// can call this and still return the error that brought them here.
void releaseTalpaDevice(uint8_t deviceNumber) {
  talpa().releaseFirst(deviceNumber);
  talpa().close(deviceNumber);
}

// Returns 0 or the library's status. Every later call uses the device number given to GEVInit
// here, so camera_no must not change while the device is open.
int32_t openTalpaDevice(SDevice& device) {
  TestSettings& s = settings();
  const uint8_t n = s.camera_no;
  InitRecord init{};
  init.cameraIp = device.ip();
  init.streamPort = kStreamPort;
  init.controlPort = kControlPort;
  init.adapterIp = device.adapterIp();
  init.adapterMask = device.adapterMask();
  const std::string adapter = device.text(talpa::kRecordAdapterName, talpa::kRecordAdapterNameBytes);
  // The record was zeroed above and one byte is held back, so the name stays terminated even when
  // it fills the field.
  std::memcpy(init.adapterName, adapter.data(), std::min(adapter.size(), sizeof init.adapterName - 1));
  // A failure here returns without a release, since the device was not opened.
  uint16_t status = talpa().init(n, &init, talpaLogCallback, 0, 1);
  if (status != 0) {
    reportTalpa("GEVInit", status);
    return status;
  }
  // For failures after GEVInit: prints the label, releases the device and passes the status on as
  // a positive number.
  auto failed = [&](const char* label, uint16_t st) {
    reportTalpa(label, st);
    releaseTalpaDevice(n);
    return static_cast<int32_t>(st);
  };
  if ((status = talpa().setDetailedLog(n, 0)) != 0) return failed("GEVSetDetailedLog", status);
  if ((status = talpa().initXml(n)) != 0) return failed("GEVInitXml", status);
  // The message channel is optional: no status from this call ends the opening.
  if (talpa().registerMessageChannel(n, onMessageChannelEvent) == talpa::kStatusNotSupported)
    std::fprintf(consoleOut(), "[INFO] - Message channel not Supported\n");
  if ((status = talpa().openStreamChannel(n, device.adapterIp(), kStreamPort, 0)) != 0)
    return failed("GEVOpenStreamChannel", status);
  // The && skips the call altogether for the SWIR variant; the assignment runs only when use_swir
  // is off.
  if (!s.use_swir && (status = talpa().setPacketResend(n, 0)) != 0) return failed("GEVSetPacketResend", status);
  return 0;
}

// Turns the camera's signed 64-bit limits into the search's unsigned ones. A minimum of -1 becomes
// 0, a maximum of -1 becomes 20000 and an increment of 1 becomes 4, while 576, 9000 and 8 pass
// unchanged. Values above UINT32_MAX are clamped first, because the cast would otherwise wrap them
// to a small number.
void packetSearchLimits(const talpa::FeatureParameter& p, uint32_t* minimum, uint32_t* maximum, uint16_t* increment) {
  *minimum = p.minimum < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(p.minimum, UINT32_MAX));
  *maximum = p.maximum < 0 ? kDefaultMaxPacket : static_cast<uint32_t>(std::min<int64_t>(p.maximum, UINT32_MAX));
  *increment = p.increment == 1 ? kDefaultIncrement : p.increment;
}

namespace {

// The text inside has to bring its own line break, or the closing row of marks continues its line.
void printBangFrame(const std::string& inside) {
  std::fprintf(consoleOut(), "\n%s\n", std::string(68, '!').c_str());
  std::fprintf(consoleOut(), "%s", inside.c_str());
  std::fprintf(consoleOut(), "%s\n\n", std::string(68, '!').c_str());
  std::fprintf(consoleOut(),
               "Did you release the GevBenchTool in the Firewall settings?\nPlease enable the program in Domain, "
               "private and public settings!\n\n");
}

// A failed read is printed and nothing more, so one missing text does not end the setup.
void readDeviceText(uint8_t n, const char* feature, DeviceText& into) {
  const uint16_t status = talpa().getFeatureString(n, feature, into.data(), static_cast<uint32_t>(into.size()));
  if (status != 0) reportTalpa(std::string("GEVGetFeatureString (") + feature + ")", status);
}

}  // namespace

// Needs a device opened by openTalpaDevice under the same camera_no. Heartbeat failures are fatal
// and release the device; the other library failures are printed and the setup goes on. The return
// value is 0, a positive status, or -1 when the user declines to continue, which no 16-bit status
// can equal.
int32_t setupTalpaChannel(SDevice& device) {
  TestSettings& s = settings();
  const uint8_t n = s.camera_no;
  uint16_t status = 0;
  auto failed = [&](const char* label, uint16_t st) {
    reportTalpa(label, st);
    releaseTalpaDevice(n);
    return static_cast<int32_t>(st);
  };
  // A configured rate of 0 leaves the device's rate alone. The read that follows then replaces the
  // setting with the rate in force.
  if (s.heart_beat_rate != 0 && (status = talpa().setHeartbeatRate(n, s.heart_beat_rate)) != 0)
    return failed("GEVSetHeartbeatRate", status);
  if ((status = talpa().getHeartbeatRate(n, &s.heart_beat_rate)) != 0) return failed("GEVGetHeartbeatRate", status);
  // Value-initialization also zeroes the first field and the pads, which are not set below.
  ChannelParameters channel{};
  channel.packetTimeout = 5000;
  channel.retries = 3;
  channel.interval = 200;
  channel.flag = 0;
  channel.retention = 2000;
  if ((status = talpa().setChannelParameter(n, &channel)) != 0) reportTalpa("GEVSetChannelParameter", status);
  if (!s.use_swir) {
    if ((status = talpa().setPacketsOutOfOrder(n, kPacketsOutOfOrder)) != 0)
      reportTalpa("GEVSetPacketsOutOfOrder", status);
    if ((status = talpa().setFeatureInteger(n, "GevSCPD", 0)) != 0)
      reportTalpa("GEVSetPacketsOutOfOrder (GevSCPD)", status);
  }
  talpa::FeatureParameter limits{};
  if ((status = talpa().getFeatureParameter(n, "GevSCPSPacketSize", &limits)) != 0) {
    reportTalpa("GEVGetFeatureParameter (GevSCPSPacketSize)", status);
  } else {
    uint32_t minimum = 0, maximum = 0;
    uint16_t increment = 0, found = 0;
    packetSearchLimits(limits, &minimum, &maximum, &increment);
    status = talpa().testFindMaxPacketSize(n, &found, minimum, maximum, increment);
    if (status != 0) {
      printBangFrame("[ERROR] - GEVTestFindMaxPacketSize: " + statusName(status) + "\n");
    } else {
      // Kept from a successful search alone, so a failed one leaves the earlier packet size in
      // place.
      s.image_info.packetSize = found;
    }
    // Checked apart from the status: a search can report success and still find nothing, and a
    // failed one may leave found at its initial 0, which prints both frames.
    if (found == 0) {
      printBangFrame("[ERROR] - GEVTestFindMaxPacketSize: \n");
      std::fprintf(consoleOut(), "Do you want to continue with the test(Not recommended!)?\n");
      std::fprintf(consoleOut(), "Press y(es) or n(o)\n");
      std::fflush(consoleOut());
      // Any key other than a lowercase y ends the setup, an uppercase Y included.
      if (keys().readKey() != 'y') {
        talpa().close(n);
        return -1;
      }
    }
    std::fprintf(consoleOut(), "[INFO] - Find maximal packet size: %d.\n", found);
  }
  if (!s.use_swir) {
    if ((status = talpa().getFeatureBoolean(n, "DevicePackageConsistency", &device.packageConsistency)) != 0)
      reportTalpa("GEVGetFeatureBoolean (DevicePackageConsistency)", status);
    readDeviceText(n, "DeviceSensorFileVersion", device.sensorFileVersion);
    readDeviceText(n, "DevicePackageVersion", device.packageVersion);
    readDeviceText(n, "DeviceFPGAVersion", device.fpgaVersion);
  }
  readDeviceText(n, "DeviceFirmwareVersion", device.firmwareVersion);
  // Same pattern as the heartbeat: 0 means no request, and the count read back becomes the
  // setting.
  if (s.ring_buffer_count != 0 && (status = talpa().setBufferCount(n, s.ring_buffer_count)) != 0)
    reportTalpa("GEVSetBufferCount", status);
  if ((status = talpa().getBufferCount(n, &s.ring_buffer_count)) != 0) reportTalpa("GEVGetBufferCount", status);
  return 0;
}

// The geometry is written after the first three reads have succeeded, so a failure there leaves
// info untouched. If the payload read fails, the new geometry stays beside the old payloadSize.
int32_t readTalpaImageInfo(uint8_t deviceNumber, ImageInfo& info) {
  int64_t width = 0, height = 0, format = 0, payload = 0;
  uint16_t status = talpa().getFeatureInteger(deviceNumber, "Width", &width);
  if (status != 0) {
    reportTalpa("GEVGetFeatureInteger (Width)", status);
    return status;
  }
  if ((status = talpa().getFeatureInteger(deviceNumber, "Height", &height)) != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVGetFeatureInteger(Height) error: %s\n", statusName(status).c_str());
    return status;
  }
  if ((status = talpa().getFeatureInteger(deviceNumber, "PixelFormat", &format)) != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVGetFeatureInteger(PixelFormat) error: %s\n", statusName(status).c_str());
    return status;
  }
  info.width = static_cast<uint32_t>(width);
  info.height = static_cast<uint32_t>(height);
  info.pixelFormat = static_cast<uint32_t>(format);
  // PixelFormat carries the bits per pixel in bits 16 to 23. Shifting by 19 instead of 16 divides
  // by 8, and the multiplication brings back whole bytes: 0x01080001 gives 1 * 8 = 8 and
  // 0x02180014 gives 3 * 8 = 24. A 12-bit packed format is rounded down to 8. The largest result,
  // 248, fits the uint8_t.
  info.bitsPerPixel = static_cast<uint8_t>(((info.pixelFormat >> 19) & 31) * 8);
  std::fprintf(consoleOut(), "[INFO] - Width: %d\n", info.width);
  std::fprintf(consoleOut(), "[INFO] - Height: %d\n", info.height);
  std::fprintf(consoleOut(), "[INFO] - BPP: %d\n", info.bitsPerPixel);
  std::fprintf(consoleOut(), "[INFO] - PixelFormat: %08X\n", info.pixelFormat);
  if ((status = talpa().getFeatureInteger(deviceNumber, "PayloadSize", &payload)) != 0) {
    std::fprintf(consoleOut(), "[ERROR] - GEVGetFeatureInteger(PayloadSize) error: %s\n", statusName(status).c_str());
    return status;
  }
  info.payloadSize = static_cast<uint32_t>(payload);
  return 0;
}

// Given to GEVInit as its log function. A null text prints an empty line, since passing null to %s
// is undefined.
bool talpaLogCallback(const char* text) {
  std::fprintf(consoleOut(), "%s\n", text != nullptr ? text : "");
  return false;
}

// Translates the event id into words and prints any data bytes ahead of that line. Nothing is
// stored, and a null event is ignored.
bool onMessageChannelEvent(uint8_t deviceNumber, const talpa::MessageEvent* event, void*, void*) {
  if (event == nullptr) return false;
  char head[64];
  std::snprintf(head, sizeof head, "[INFO] - Message Channel Device %d -> ", deviceNumber);
  std::string text = head;
  const uint16_t id = event->id;
  switch (id) {
    case 2: text += "trigger event"; break;
    case 5: text += "stream channel start of transfer"; break;
    case 6: text += "stream channel end of transfer"; break;
    case 7: text += "primary application switchover has been granted."; break;
    case 8: text += "indicates that the link speed has changed."; break;
    case 9: text += "execution of a Scheduled Action Command was late"; break;
    default:
      // Ids 0x8001 to 0x8FFF are errors and those from 0x9000 up are device-specific, shown with
      // their number. 0x8000 itself and unlisted low ids fall through to unknown.
      if (id >= 0x8001 && id <= 0x8FFF) {
        text += "error event";
      } else if (id >= 0x9000) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04X", id);
        text += std::string("device-specific event: ") + hex;
      } else {
        text += "unknown event";
      }
  }
  const uint16_t length = event->length;
  const uint8_t* data = event->data;
  // Both are tested because a length without a data pointer would make the loop read through null.
  if (length != 0 && data != nullptr) {
    std::fprintf(consoleOut(), "Event: len: %d\n", length);
    for (uint16_t i = 0; i < length; ++i) std::fprintf(consoleOut(), "Event: data: %02X\n", data[i]);
  }
  std::fprintf(consoleOut(), "%s\n", text.c_str());
  return false;
}

}  // namespace gevbench
