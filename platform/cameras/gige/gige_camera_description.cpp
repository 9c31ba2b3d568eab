// The camera model's GenICam description, and the ZIP archive it is served in
// when the model is asked for a zipped description.
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace cameras {
namespace {

using namespace gev;

// The longest result is "0xFFFFFFFF", ten characters and the terminator, so the 16-byte buffer
// cannot truncate.
std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// Hexadecimal digits without a prefix, as a chunk id is written.
std::string hexDigits(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return text;
}

// Big-endian matches the way the model keeps its bootstrap words. Length is in bytes: 4 for one
// register, 8 where a node spans a high word and the low word after it. The pPort name must stay
// "Device", the port declared at the end of the description.
std::string intReg(const std::string& name, uint32_t address, const std::string& access, int length = 4) {
  return "  <IntReg Name=\"" + name + "\">\n    <Address>" + hex(address) + "</Address>\n    <Length>" +
         std::to_string(length) + "</Length>\n    <AccessMode>" + access +
         "</AccessMode>\n    <pPort>Device</pPort>\n    <Cachable>NoCache</Cachable>\n"
         "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
}

// The register holds the bits of a 32-bit IEEE float, which _streamTick copies back into a float
// for the line time and the frame rate. The access mode is fixed at RW, so a read-only float would
// need a further parameter.
std::string floatReg(const std::string& name, uint32_t address) {
  return "  <FloatReg Name=\"" + name + "\">\n    <Address>" + hex(address) +
         "</Address>\n    <Length>4</Length>\n    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n"
         "    <Cachable>NoCache</Cachable>\n    <Endianess>BigEndian</Endianess>\n  </FloatReg>\n";
}

// Length is the size of the register field, not of the text in it: the default serial "OTC0001"
// has 7 characters in a field of 16.
std::string stringReg(const std::string& name, uint32_t address, int length, const std::string& access) {
  return "  <StringReg Name=\"" + name + "\">\n    <Address>" + hex(address) + "</Address>\n    <Length>" +
         std::to_string(length) + "</Length>\n    <AccessMode>" + access +
         "</AccessMode>\n    <pPort>Device</pPort>\n  </StringReg>\n";
}

// Here value is the name of the node that holds the number. Limits come as whole elements, so a
// caller can pass a constant such as <Max>65535</Max> or a reference such as
// <pMax>SensorWidth</pMax>. The extra text goes in unchanged and must bring its own indentation
// and newline.
std::string integer(const std::string& name, const std::string& value, const std::string& min,
                    const std::string& max, const std::string& extra = "") {
  return "  <Integer Name=\"" + name + "\">\n    <pValue>" + value + "</pValue>\n    " + min + "\n    " + max +
         "\n" + extra + "  </Integer>\n";
}

// The command value is fixed at 1. The timestamp latch needs another value, and
// gigeCameraDescription finds its node by the exact text made here, spaces and newline included,
// so a change of layout must be made there too.
std::string command(const std::string& name, const std::string& reg) {
  return "  <Command Name=\"" + name + "\">\n    <pValue>" + reg +
         "</pValue>\n    <CommandValue>1</CommandValue>\n  </Command>\n";
}

// Unlike integer(), this takes the limits as bare numbers and adds the Min and Max elements
// itself.
std::string floatNode(const std::string& name, const std::string& reg, const std::string& min,
                      const std::string& max, const std::string& unit) {
  return "  <Float Name=\"" + name + "\">\n    <pValue>" + reg + "</pValue>\n    <Min>" + min + "</Min>\n    <Max>" +
         max + "</Max>\n    <Unit>" + unit + "</Unit>\n  </Float>\n";
}

// Entry values are written in decimal: the configuration's default pixel format 0x01080001 appears
// as 17301505.
std::string enumeration(const std::string& name, const std::string& reg,
                        const std::vector<std::pair<std::string, uint32_t>>& entries) {
  std::string x = "  <Enumeration Name=\"" + name + "\">\n";
  for (const auto& [entry, value] : entries)
    x += "    <EnumEntry Name=\"" + entry + "\">\n      <Value>" + std::to_string(value) + "</Value>\n    </EnumEntry>\n";
  x += "    <pValue>" + reg + "</pValue>\n  </Enumeration>\n";
  return x;
}

std::string category(const std::string& name, const std::vector<std::string>& features) {
  std::string x = "  <Category Name=\"" + name + "\" NameSpace=\"Standard\">\n";
  for (const auto& f : features) x += "    <pFeature>" + f + "</pFeature>\n";
  return x + "  </Category>\n";
}

}  // namespace

// Joins the node texts in one string. Nodes refer to each other by name, so their order is free,
// but a name given in a category or a pValue must also be defined by a node somewhere in the text.
// Of the configuration, only the model name, the line-scan settings and the path MTU change the
// result.
std::string gigeCameraDescription(const GigeCameraConfig& config) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<RegisterDescription ModelName=\"" + config.model + "\" VendorName=\"Orvane\" ToolTip=\"GigE Vision camera "
      "model of the simulated wire\" StandardNameSpace=\"GEV\" SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" "
      "SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\" "
      "ProductGuid=\"5E0B3A8C-3C1E-4F5B-9C59-0A4E5B7F1C01\" VersionGuid=\"5E0B3A8C-3C1E-4F5B-9C59-0A4E5B7F1C02\" "
      "xmlns=\"http://www.genicam.org/GenApi/Version_1_1\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_1 GenApiSchema.xsd\">\n";
  // ChunkDataControl is listed here, although its category follows only further down with the
  // chunk nodes.
  x += category("Root", {"DeviceControl", "ImageFormatControl", "AcquisitionControl", "AnalogControl",
                         "EventControl", "ChunkDataControl", "TransportLayerControl"});
  x += category("DeviceControl", {"DeviceVendorName", "DeviceModelName", "DeviceVersion",
                                  "DeviceManufacturerInfo", "DeviceID", "DeviceUserID"});
  x += category("ImageFormatControl", {"SensorWidth", "SensorHeight", "Width", "Height", "OffsetX", "OffsetY",
                                       "PixelFormat"});
  std::vector<std::string> acquisition = {"AcquisitionMode", "AcquisitionStart", "AcquisitionStop",
                                           "AcquisitionFrameCount", "AcquisitionFrameRate", "ExposureTime",
                                           "TriggerMode", "TriggerSource", "TriggerSoftware"};
  // Must go by the same condition as the node's definition below, or the category would name a
  // node that does not exist. The frame rate stays listed in both modes, though _streamTick takes
  // its period from the line time in line-scan mode.
  if (config.lineScan) acquisition.push_back("AcquisitionLineTime");
  x += category("AcquisitionControl", acquisition);
  x += category("AnalogControl", {"Gain"});
  x += category("EventControl", {"TestEventGenerate"});
  x += category("TransportLayerControl", {"PayloadSize", "GevSCPSPacketSize", "GevSCPSFireTestPacket",
                                          "GevSCPSDoNotFragment", "GevSCPD", "GevHeartbeatTimeout",
                                          "GevTimestampTickFrequency", "GevTimestampControlLatch",
                                          "GevTimestampValue", "TLParamsLocked"});
  x += stringReg("DeviceVendorName", kManufacturer, 32, "RO");
  x += stringReg("DeviceModelName", kModel, 32, "RO");
  x += stringReg("DeviceVersion", kDeviceVersion, 32, "RO");
  x += stringReg("DeviceManufacturerInfo", kManufacturerInfo, 48, "RO");
  x += stringReg("DeviceID", kSerial, 16, "RO");
  x += stringReg("DeviceUserID", kUserName, 16, "RW");

  x += integer("SensorWidth", "SensorWidthReg", "<Min>1</Min>", "<Max>65535</Max>");
  x += intReg("SensorWidthReg", kSensorWidth, "RO");
  x += integer("SensorHeight", "SensorHeightReg", "<Min>1</Min>", "<Max>65535</Max>");
  x += intReg("SensorHeightReg", kSensorHeight, "RO");
  // The upper limit follows the SensorWidth node, so a host reads it from the camera: 1024 with
  // the default configuration.
  x += integer("Width", "WidthReg", "<Min>1</Min>", "<pMax>SensorWidth</pMax>", "    <Inc>1</Inc>\n");
  x += intReg("WidthReg", kWidth, "RW");
  x += integer("Height", "HeightReg", "<Min>1</Min>", "<pMax>SensorHeight</pMax>", "    <Inc>1</Inc>\n");
  x += intReg("HeightReg", kHeight, "RW");
  x += integer("OffsetX", "OffsetXReg", "<Min>0</Min>", "<pMax>SensorWidth</pMax>");
  x += intReg("OffsetXReg", kOffsetX, "RW");
  x += integer("OffsetY", "OffsetYReg", "<Min>0</Min>", "<pMax>SensorHeight</pMax>");
  x += intReg("OffsetYReg", kOffsetY, "RW");
  // The stream code takes the bytes per pixel from bits 16 to 23 of the format: 0x01080001 has
  // 0x08 there, 8 bits or 1 byte. A format added here must therefore have a whole number of bytes
  // per pixel.
  x += enumeration("PixelFormat", "PixelFormatReg", {{"Mono8", kMono8}, {"Mono16", kMono16}, {"RGB8", kRgb8}});
  x += intReg("PixelFormatReg", kPixelFormat, "RW");

  x += enumeration("AcquisitionMode", "AcquisitionModeReg",
                   {{"Continuous", 0}, {"SingleFrame", 1}, {"MultiFrame", 2}});
  x += intReg("AcquisitionModeReg", kAcquisitionMode, "RW");
  x += command("AcquisitionStart", "AcquisitionStartReg");
  x += intReg("AcquisitionStartReg", kAcquisitionStart, "WO");
  x += command("AcquisitionStop", "AcquisitionStopReg");
  x += intReg("AcquisitionStopReg", kAcquisitionStop, "WO");
  x += integer("AcquisitionFrameCount", "AcquisitionFrameCountReg", "<Min>1</Min>", "<Max>65535</Max>");
  x += intReg("AcquisitionFrameCountReg", kFrameCount, "RW");
  // The lower limit keeps the divisor in _streamTick away from zero. Its period is 1e9 divided by
  // the rate, in nanoseconds: about 10 s at 0.1 Hz and 10 us at 100000 Hz.
  x += floatNode("AcquisitionFrameRate", "AcquisitionFrameRateReg", "0.1", "100000", "Hz");
  x += floatReg("AcquisitionFrameRateReg", kFrameRate);
  if (config.lineScan) {
    // std::to_string writes six decimals, so the default minimum becomes "10.000000". The block
    // period is this time multiplied by the height: 100 us and 48 lines give 4.8 ms.
    x += floatNode("AcquisitionLineTime", "AcquisitionLineTimeReg", std::to_string(config.minLineTimeUs),
                   std::to_string(kMaxLineTimeUs), "us");
    x += floatReg("AcquisitionLineTimeReg", kLineTime);
  }
  x += floatNode("ExposureTime", "ExposureTimeReg", "10", "1000000", "us");
  x += floatReg("ExposureTimeReg", kExposureTime);
  x += enumeration("TriggerMode", "TriggerModeReg", {{"Off", 0}, {"On", 1}});
  x += intReg("TriggerModeReg", kTriggerMode, "RW");
  x += enumeration("TriggerSource", "TriggerSourceReg", {{"Software", 0}, {"Line0", 1}});
  x += intReg("TriggerSourceReg", kTriggerSource, "RW");
  x += command("TriggerSoftware", "TriggerSoftwareReg");
  x += intReg("TriggerSoftwareReg", kTriggerSoftware, "WO");
  x += floatNode("Gain", "GainReg", "0", "24", "dB");
  x += floatReg("GainReg", kGain);
  x += command("TestEventGenerate", "TestEventGenerateReg");
  x += intReg("TestEventGenerateReg", kTestEventGenerate, "WO");

  x += category("ChunkDataControl", {"ChunkModeActive", "ChunkTimestamp"});
  x += "  <Boolean Name=\"ChunkModeActive\">\n    <pValue>ChunkModeActiveReg</pValue>\n    <OnValue>1</OnValue>\n"
       "    <OffValue>0</OffValue>\n  </Boolean>\n";
  // _sendBlock reads this register anew for every block, so a change takes effect with the next
  // image.
  x += intReg("ChunkModeActiveReg", kChunkModeActive, "RW");
  // Read from the chunk of the buffer last handed to the node map.
  x += "  <IntReg Name=\"ChunkTimestamp\">\n    <Address>0x0</Address>\n    <Length>8</Length>\n"
       "    <AccessMode>RO</AccessMode>\n    <pPort>ChunkTimestampPort</pPort>\n    <Cachable>NoCache</Cachable>\n"
       "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  // The id binds the port to the chunk that _sendBlock appends under the same constant. Address 0
  // in the node above is the start of that chunk's data, where the 8 timestamp bytes lie in
  // big-endian order.
  x += "  <Port Name=\"ChunkTimestampPort\">\n    <ChunkID>" + hexDigits(kChunkIdTimestamp) + "</ChunkID>\n  </Port>\n";

  x += integer("PayloadSize", "PayloadSizeReg", "<Min>0</Min>", "<Max>2147483647</Max>");
  x += intReg("PayloadSizeReg", kPayloadSize, "RO");
  // A line-scan camera names the packet sizes its path takes, so that the
  // largest one can be chosen by its maximum.
  const std::string packetSizeRegister = config.lineScan ? "GevSCPSPacketSizeReg" : "GevSCPSPacketSize";
  // In line-scan mode the feature name belongs to this Integer, which carries the limits, and the
  // masked register below takes the name with "Reg". Otherwise the register itself bears the
  // feature name. Either way the name exists exactly once.
  if (config.lineScan)
    x += integer("GevSCPSPacketSize", packetSizeRegister, "<Min>576</Min>",
                 "<Max>" + std::to_string(config.pathMtu) + "</Max>", "    <Inc>4</Inc>\n");
  // Bits of a big-endian register are counted from the most significant, so 16 to 31 are the low
  // half, the part _sendBlock reads with the mask 0xFFFF. A register value of 0x400005DC gives a
  // packet size of 1500.
  x += "  <MaskedIntReg Name=\"" + packetSizeRegister + "\">\n    <Address>" + hex(kScps) +
       "</Address>\n    <Length>4</Length>\n    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n"
       "    <Cachable>NoCache</Cachable>\n    <LSB>31</LSB>\n    <MSB>16</MSB>\n    <Sign>Unsigned</Sign>\n"
       "    <Endianess>BigEndian</Endianess>\n  </MaskedIntReg>\n";
  // Bit 0 is mask 0x80000000 and bit 1 is 0x40000000. Both share a register with the packet size,
  // so a host must read the word, change its bit and write it back, which is why the nodes are RW.
  // The first pair spells out its type because the element type of the list is deduced from it.
  for (const auto& [name, bit] : {std::pair<std::string, int>{"GevSCPSFireTestPacket", 0}, {"GevSCPSDoNotFragment", 1}}) {
    x += "  <Boolean Name=\"" + name + "\">\n    <pValue>" + name + "Reg</pValue>\n    <OnValue>1</OnValue>\n"
         "    <OffValue>0</OffValue>\n  </Boolean>\n";
    x += "  <MaskedIntReg Name=\"" + name + "Reg\">\n    <Address>" + hex(kScps) +
         "</Address>\n    <Length>4</Length>\n    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n"
         "    <Cachable>NoCache</Cachable>\n    <Bit>" + std::to_string(bit) + "</Bit>\n"
         "    <Endianess>BigEndian</Endianess>\n  </MaskedIntReg>\n";
  }
  x += intReg("GevSCPD", kScpd, "RW");
  x += intReg("GevHeartbeatTimeout", kHeartbeatTimeout, "RW");
  // Eight bytes from the address of the high word take in the following word too, so the host sees
  // one 64-bit number.
  x += intReg("GevTimestampTickFrequency", kTickFrequencyHigh, "RO", 8);
  x += command("GevTimestampControlLatch", "GevTimestampControlLatchReg");
  // Written out in full because intReg would add a Cachable element, which this node does not
  // have.
  x += "  <IntReg Name=\"GevTimestampControlLatchReg\">\n    <Address>" + hex(kTimestampControl) +
       "</Address>\n    <Length>4</Length>\n    <AccessMode>WO</AccessMode>\n    <pPort>Device</pPort>\n"
       "    <Sign>Unsigned</Sign>\n    <Endianess>BigEndian</Endianess>\n  </IntReg>\n";
  x += intReg("GevTimestampValue", kTimestampHigh, "RO", 8);
  x += integer("TLParamsLocked", "TLParamsLockedReg", "<Min>0</Min>", "<Max>1</Max>");
  x += intReg("TLParamsLockedReg", kTlParamsLocked, "RW");
  // The port to which the register nodes above refer, apart from the chunk timestamp. The host
  // attaches its register access to it by this name.
  x += "  <Port Name=\"Device\"/>\n</RegisterDescription>\n";
  // The command value of the latch is 2, not 1.
  const std::string latch = "<pValue>GevTimestampControlLatchReg</pValue>\n    <CommandValue>1</CommandValue>";
  // The register name in the search text makes it match this one command and no other with value
  // 1. The text must equal the output of command() character for character; without a match the
  // description stays as it is, with 1 for the latch.
  const auto at = x.find(latch);
  if (at != std::string::npos)
    x.replace(at, latch.size(), "<pValue>GevTimestampControlLatchReg</pValue>\n    <CommandValue>2</CommandValue>");
  return x;
}

// Builds the archive in memory as local header, compressed data, central directory and end record.
// Compression and checksum come first because the local header, which precedes the data, already
// states both sizes and the CRC. Sizes and offsets are 32-bit fields, so the content must stay
// below 4 GB.
std::vector<uint8_t> zipSingleFile(const std::string& name, const std::string& content) {
  // Raw deflate, as ZIP stores it.
  std::vector<uint8_t> deflated(compressBound(uLong(content.size())) + 64);
  // Zeroed allocator fields make zlib use its own default allocation, and they must be set before
  // deflateInit2.
  z_stream z{};
  // Negative window bits select raw deflate with a 32 KB window, without the zlib header and
  // checksum. A ZIP entry of method 8 must not contain those.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The cast is needed where zlib declares next_in without const; deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = uInt(content.size());
  z.next_out = deflated.data();
  z.avail_out = uInt(deflated.size());
  // The whole input is present and the buffer is sized for the worst case, so a single call with
  // Z_FINISH completes the stream.
  deflate(&z, Z_FINISH);
  // Cut to the bytes really written, since both headers take the compressed size from this vector.
  deflated.resize(z.total_out);
  deflateEnd(&z);
  // ZIP defines the checksum over the uncompressed content, not over the deflated bytes.
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));

  std::vector<uint8_t> zip;
  // ZIP fields are little-endian, unlike the camera's registers: the signature 0x04034B50 goes out
  // as the bytes 50 4B 03 04.
  auto u16 = [&](uint32_t v) { zip.push_back(uint8_t(v)), zip.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  // Writes either the local or the central header, so that the fields they share cannot differ.
  // Without the name, the local one is 30 bytes and the central one 46. The commas between calls
  // are operators, which run from left to right and so keep the field order.
  auto header = [&](bool central) {
    u32(central ? 0x02014B50 : 0x04034B50);
    if (central) u16(20);        // made by
    u16(20), u16(0), u16(8);     // version needed, flags, deflate
    // The date packs years since 1980, month and day as year * 512 + month * 32 + day, so 0x21 is
    // month 1, day 1. With a fixed date, the same input gives the same archive.
    u16(0), u16(0x21);           // time, date (1980-01-01)
    u32(crc), u32(uint32_t(deflated.size())), u32(uint32_t(content.size()));
    // Length of the name, then of the extra field, which is not used.
    u16(uint32_t(name.size())), u16(0);
    if (central) {
      // The local header offset is 0 because the only entry starts at the first byte of the
      // archive.
      u16(0), u16(0), u16(0), u32(0), u32(0);  // comment, disk, attributes, local header offset
    }
    zip.insert(zip.end(), name.begin(), name.end());
  };
  header(false);
  zip.insert(zip.end(), deflated.begin(), deflated.end());
  // Must be taken after the data and before the central header. With a 10-byte name and 3000
  // deflated bytes it is 30 + 10 + 3000 = 3040, and the central directory then takes 46 + 10 = 56
  // bytes.
  const uint32_t centralAt = uint32_t(zip.size());
  header(true);
  const uint32_t centralSize = uint32_t(zip.size()) - centralAt;
  // End record of 22 bytes: two disk numbers, the entries on this disk and in total, the size and
  // offset of the central directory, and an empty comment. Readers start from here to find the
  // directory, so it must come last.
  u32(0x06054B50), u16(0), u16(0), u16(1), u16(1), u32(centralSize), u32(centralAt), u16(0);
  return zip;
}

}  // namespace cameras
