// The USB3 Vision camera model's GenICam description: little-endian
// registers in the model's memory.
#include "cameras/u3v/u3v_camera.h"

#include <cstdio>

namespace cameras {
namespace {

using namespace u3v;

// The cast makes the argument match %llX on platforms where uint64_t is another type. The longest
// result, 0x and 16 digits with the closing zero, takes 19 of the 24 bytes. 0x6000 gives "0x6000".
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Length and byte order must match what put32 stores in the model's memory. NoCache makes the host
// read again each time, which matters for PayloadSize: it changes when Width or Height is written.
std::string intReg(const std::string& name, uint64_t address, const std::string& access) {
  return "  <IntReg Name=\"" + name + "\">\n    <Address>" + hex(address) +
         "</Address>\n    <Length>4</Length>\n    <AccessMode>" + access +
         "</AccessMode>\n    <pPort>Device</pPort>\n    <Cachable>NoCache</Cachable>\n"
         "    <Sign>Unsigned</Sign>\n    <Endianess>LittleEndian</Endianess>\n  </IntReg>\n";
}

// max is a complete XML element, not a number, so the limit can point to another node, as in
// <pMax>SensorWidth</pMax>.
std::string integer(const std::string& name, const std::string& reg, const std::string& max) {
  return "  <Integer Name=\"" + name + "\">\n    <pValue>" + reg + "</pValue>\n    <Min>1</Min>\n    " + max +
         "\n    <Inc>1</Inc>\n  </Integer>\n";
}

// Executing the command writes 1 to the register named by reg.
std::string command(const std::string& name, const std::string& reg) {
  return "  <Command Name=\"" + name + "\">\n    <pValue>" + reg +
         "</pValue>\n    <CommandValue>1</CommandValue>\n  </Command>\n";
}

}  // namespace

// Only the model name is taken from config; sizes and limits are read from registers at run time.
// The name goes in unescaped, so it must be valid inside an XML attribute.
std::string u3vCameraDescription(const U3vCameraConfig& config) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<RegisterDescription ModelName=\"" + config.model + "\" VendorName=\"Orvane\" ToolTip=\"USB3 Vision camera "
      "model behind the XHCI model\" StandardNameSpace=\"USB\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" "
      "SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\" "
      "ProductGuid=\"6A1C2B9D-4D2F-4A6C-8D6A-1B5F6C8A2D01\" VersionGuid=\"6A1C2B9D-4D2F-4A6C-8D6A-1B5F6C8A2D02\" "
      "xmlns=\"http://www.genicam.org/GenApi/Version_1_1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_1 GenApiSchema.xsd\">\n";
  x += "  <Category Name=\"Root\" NameSpace=\"Standard\">\n";
  // Each name must match a feature node defined below; the Reg nodes are reached through pValue
  // instead.
  for (const char* f : {"SensorWidth", "SensorHeight", "Width", "Height", "PixelFormat", "PayloadSize",
                        "AcquisitionMode", "AcquisitionStart", "AcquisitionStop", "TLParamsLocked",
                        "TestEventGenerate"})
    x += std::string("    <pFeature>") + f + "</pFeature>\n";
  x += "  </Category>\n";
  // Width's pMax refers to this node by name, so renaming it means changing both.
  x += "  <Integer Name=\"SensorWidth\">\n    <pValue>SensorWidthReg</pValue>\n  </Integer>\n";
  x += intReg("SensorWidthReg", kSensorWidth, "RO");
  x += "  <Integer Name=\"SensorHeight\">\n    <pValue>SensorHeightReg</pValue>\n  </Integer>\n";
  x += intReg("SensorHeightReg", kSensorHeight, "RO");
  x += integer("Width", "WidthReg", "<pMax>SensorWidth</pMax>");
  x += intReg("WidthReg", kWidth, "RW");
  x += integer("Height", "HeightReg", "<pMax>SensorHeight</pMax>");
  x += intReg("HeightReg", kHeight, "RW");
  // The constructor puts kMono8 in the register, so the feature starts on a listed entry.
  x += "  <Enumeration Name=\"PixelFormat\">\n    <EnumEntry Name=\"Mono8\">\n      <Value>" + hex(kMono8) +
       "</Value>\n    </EnumEntry>\n    <pValue>PixelFormatReg</pValue>\n  </Enumeration>\n";
  x += intReg("PixelFormatReg", kPixelFormat, "RW");
  x += "  <Integer Name=\"PayloadSize\">\n    <pValue>PayloadSizeReg</pValue>\n  </Integer>\n";
  x += intReg("PayloadSizeReg", kPayloadSize, "RO");
  x += "  <Enumeration Name=\"AcquisitionMode\">\n    <EnumEntry Name=\"Continuous\">\n      <Value>" +
       hex(kContinuous) + "</Value>\n    </EnumEntry>\n    <EnumEntry Name=\"SingleFrame\">\n      <Value>" +
       hex(kSingleFrame) + "</Value>\n    </EnumEntry>\n    <pValue>AcquisitionModeReg</pValue>\n  </Enumeration>\n";
  x += intReg("AcquisitionModeReg", kAcquisitionMode, "RW");
  x += command("AcquisitionStart", "AcquisitionStartReg");
  x += intReg("AcquisitionStartReg", kAcquisitionStart, "WO");
  x += command("AcquisitionStop", "AcquisitionStopReg");
  x += intReg("AcquisitionStopReg", kAcquisitionStop, "WO");
  // Written out because integer() fixes the minimum at 1, and this feature must also take 0.
  x += "  <Integer Name=\"TLParamsLocked\">\n    <pValue>TLParamsLockedReg</pValue>\n    <Min>0</Min>\n"
       "    <Max>1</Max>\n  </Integer>\n";
  x += intReg("TLParamsLockedReg", kTlParamsLocked, "RW");
  // Its four-byte write is what _command turns into a test event.
  x += command("TestEventGenerate", "TestEventGenerateReg");
  x += intReg("TestEventGenerateReg", kEventGenerate, "WO");
  // The port name must equal the pPort that intReg writes, or the registers would have no way to
  // the device.
  x += "  <Port Name=\"Device\"/>\n</RegisterDescription>\n";
  return x;
}

}  // namespace cameras
