// A GenTL consumer of our own, written against the standard's declarations
// only: loads qn_tl_gev_velora.cti (the first argument) with dlopen and runs
// the standard sequence from GCInitLib to GCCloseLib, printing what it sees:
// the interfaces of the adapter configuration, every info command of every
// module, the camera's description read through its remote port with its
// features, buffers of both kinds, images from the new-buffer event, stop,
// flush, revoke and close.
//
//   gentl_consumer <cti> [--interfaces N] [--images N] [--camera model|aravis] [--rounds N]
//
// --interfaces: how many interfaces the configuration must publish (default
// 1); --images: images taken into the consumer's own buffers (default 1000);
// --camera: whose register values the features are checked against (the
// camera model of the simulated PC, or aravis's fake camera); --rounds: how
// often the library is initialised and closed again, later rounds taking 50
// images (default 1). Exit code 0
// when every step answered as the standard says, 1 otherwise.
#include "GenTLLibrary.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

int failures = 0;

const char* name(GC_ERROR code) {
  switch (code) {
    case GC_ERR_SUCCESS: return "GC_ERR_SUCCESS";
    case GC_ERR_ERROR: return "GC_ERR_ERROR";
    case GC_ERR_NOT_INITIALIZED: return "GC_ERR_NOT_INITIALIZED";
    case GC_ERR_NOT_IMPLEMENTED: return "GC_ERR_NOT_IMPLEMENTED";
    case GC_ERR_RESOURCE_IN_USE: return "GC_ERR_RESOURCE_IN_USE";
    case GC_ERR_INVALID_HANDLE: return "GC_ERR_INVALID_HANDLE";
    case GC_ERR_INVALID_ID: return "GC_ERR_INVALID_ID";
    case GC_ERR_NO_DATA: return "GC_ERR_NO_DATA";
    case GC_ERR_INVALID_PARAMETER: return "GC_ERR_INVALID_PARAMETER";
    case GC_ERR_TIMEOUT: return "GC_ERR_TIMEOUT";
    case GC_ERR_ABORT: return "GC_ERR_ABORT";
    case GC_ERR_INVALID_BUFFER: return "GC_ERR_INVALID_BUFFER";
    case GC_ERR_NOT_AVAILABLE: return "GC_ERR_NOT_AVAILABLE";
    case GC_ERR_BUFFER_TOO_SMALL: return "GC_ERR_BUFFER_TOO_SMALL";
    case GC_ERR_BUSY: return "GC_ERR_BUSY";
    default: return "another code";
  }
}

bool expect(const char* step, GC_ERROR got, GC_ERROR wanted) {
  std::printf("consumer: %s -> %s (%d)\n", step, name(got), got);
  if (got != wanted) {
    std::printf("consumer: FAILED %s: wanted %s\n", step, name(wanted));
    ++failures;
  }
  return got == wanted;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("consumer: FAILED %s\n", what.c_str());
    ++failures;
  }
}

struct Command {
  int32_t command;
  const char* label;
};

// The info commands of the standard, module by module.
const Command kSystemInfo[] = {
    {0, "TL_INFO_ID"},          {1, "TL_INFO_VENDOR"},      {2, "TL_INFO_MODEL"},
    {3, "TL_INFO_VERSION"},     {4, "TL_INFO_TLTYPE"},      {5, "TL_INFO_NAME"},
    {6, "TL_INFO_PATHNAME"},    {7, "TL_INFO_DISPLAYNAME"}, {8, "TL_INFO_CHAR_ENCODING"},
    {9, "TL_INFO_GENTL_VER_MAJOR"}, {10, "TL_INFO_GENTL_VER_MINOR"},
};
const Command kInterfaceInfo[] = {{0, "INTERFACE_INFO_ID"}, {1, "INTERFACE_INFO_DISPLAYNAME"}, {2, "INTERFACE_INFO_TLTYPE"}};
const Command kDeviceInfo[] = {
    {0, "DEVICE_INFO_ID"},           {1, "DEVICE_INFO_VENDOR"},        {2, "DEVICE_INFO_MODEL"},
    {3, "DEVICE_INFO_TLTYPE"},       {4, "DEVICE_INFO_DISPLAYNAME"},   {5, "DEVICE_INFO_ACCESS_STATUS"},
    {6, "DEVICE_INFO_USER_DEFINED_NAME"}, {7, "DEVICE_INFO_SERIAL_NUMBER"}, {8, "DEVICE_INFO_VERSION"},
    {9, "DEVICE_INFO_TIMESTAMP_FREQUENCY"},
};
const Command kStreamInfo[] = {
    {0, "STREAM_INFO_ID"},           {1, "STREAM_INFO_NUM_DELIVERED"},   {2, "STREAM_INFO_NUM_UNDERRUN"},
    {3, "STREAM_INFO_NUM_ANNOUNCED"}, {4, "STREAM_INFO_NUM_QUEUED"},     {5, "STREAM_INFO_NUM_AWAIT_DELIVERY"},
    {6, "STREAM_INFO_NUM_STARTED"},  {7, "STREAM_INFO_PAYLOAD_SIZE"},    {8, "STREAM_INFO_IS_GRABBING"},
    {9, "STREAM_INFO_DEFINES_PAYLOADSIZE"}, {10, "STREAM_INFO_TLTYPE"},  {11, "STREAM_INFO_NUM_CHUNKS_MAX"},
    {12, "STREAM_INFO_BUF_ANNOUNCE_MIN"}, {13, "STREAM_INFO_BUF_ALIGNMENT"},
};
const Command kBufferInfo[] = {
    {0, "BUFFER_INFO_BASE"},          {1, "BUFFER_INFO_SIZE"},           {2, "BUFFER_INFO_USER_PTR"},
    {3, "BUFFER_INFO_TIMESTAMP"},     {4, "BUFFER_INFO_NEW_DATA"},       {5, "BUFFER_INFO_IS_QUEUED"},
    {6, "BUFFER_INFO_IS_ACQUIRING"},  {7, "BUFFER_INFO_IS_INCOMPLETE"},  {8, "BUFFER_INFO_TLTYPE"},
    {9, "BUFFER_INFO_SIZE_FILLED"},   {10, "BUFFER_INFO_WIDTH"},         {11, "BUFFER_INFO_HEIGHT"},
    {12, "BUFFER_INFO_XOFFSET"},      {13, "BUFFER_INFO_YOFFSET"},       {14, "BUFFER_INFO_XPADDING"},
    {15, "BUFFER_INFO_YPADDING"},     {16, "BUFFER_INFO_FRAMEID"},       {17, "BUFFER_INFO_IMAGEPRESENT"},
    {18, "BUFFER_INFO_IMAGEOFFSET"},  {19, "BUFFER_INFO_PAYLOADTYPE"},   {20, "BUFFER_INFO_PIXELFORMAT"},
    {21, "BUFFER_INFO_PIXELFORMAT_NAMESPACE"}, {22, "BUFFER_INFO_DELIVERED_IMAGEHEIGHT"},
    {23, "BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE"}, {24, "BUFFER_INFO_CHUNKLAYOUTID"},
    {25, "BUFFER_INFO_FILENAME"},     {26, "BUFFER_INFO_PIXEL_ENDIANNESS"}, {27, "BUFFER_INFO_DATA_SIZE"},
    {28, "BUFFER_INFO_TIMESTAMP_NS"}, {29, "BUFFER_INFO_DATA_LARGER_THAN_BUFFER"},
    {30, "BUFFER_INFO_CONTAINS_CHUNKDATA"},
};

// Reads one info value the way consumers do: size query, then the value. A
// command the producer does not offer may answer that it has none; any other
// failure, or a value larger than the size it asked for, counts.
void printInfo(const Command& c, const std::function<GC_ERROR(int32_t, INFO_DATATYPE*, void*, size_t*)>& query) {
  INFO_DATATYPE type = 0;
  size_t size = 0;
  GC_ERROR code = query(c.command, &type, nullptr, &size);
  if (code == GC_ERR_NOT_IMPLEMENTED || code == GC_ERR_NOT_AVAILABLE || code == GC_ERR_NO_DATA) {
    std::printf("consumer:   %s: %s\n", c.label, name(code));
    return;
  }
  if (code != GC_ERR_SUCCESS) {
    std::printf("consumer:   %s: FAILED %s (%d)\n", c.label, name(code), code);
    ++failures;
    return;
  }
  std::vector<char> value(size + 1, '\0');
  size_t given = size;
  code = query(c.command, &type, value.data(), &given);
  if (code != GC_ERR_SUCCESS || given > size) {
    std::printf("consumer:   %s: FAILED %s with the size it asked for\n", c.label, name(code));
    ++failures;
    return;
  }
  uint64_t number = 0;
  std::memcpy(&number, value.data(), given < sizeof number ? given : sizeof number);
  switch (type) {
    case INFO_DATATYPE_STRING: std::printf("consumer:   %s = \"%s\"\n", c.label, value.data()); break;
    case INFO_DATATYPE_PTR: std::printf("consumer:   %s = %s\n", c.label, number != 0 ? "(an address)" : "null"); break;
    case INFO_DATATYPE_FLOAT64: {
      double d = 0;
      std::memcpy(&d, value.data(), sizeof d);
      std::printf("consumer:   %s = %g\n", c.label, d);
      break;
    }
    default: std::printf("consumer:   %s = %llu\n", c.label, static_cast<unsigned long long>(number));
  }
}

template <size_t N>
void printAll(const char* module, const Command (&commands)[N],
              const std::function<GC_ERROR(int32_t, INFO_DATATYPE*, void*, size_t*)>& query) {
  std::printf("consumer: %s info\n", module);
  for (const Command& c : commands) printInfo(c, query);
}

// The features checked against the camera: a register of the description
// found by its feature's name (through pValue, as a node map would), or a
// bootstrap register of GigE Vision where the description names none.
struct Feature {
  const char* name;
  uint32_t bootstrap;  // 0: found in the description
  size_t textLength;   // 0: a 32-bit number
  const char* text;
  uint32_t number;
};

// The camera model of the simulated PC, as it starts.
const Feature kModelFeatures[] = {
    {"DeviceVendorName", 0x48, 32, "Orvane Test Cameras", 0},
    {"DeviceModelName", 0x68, 32, "OTC-GV1", 0},
    {"DeviceVersion", 0x88, 32, "1.0.0", 0},
    {"DeviceSerialNumber", 0xD8, 16, "OTC0001", 0},
    {"GevMACAddressHigh", 0x08, 0, nullptr, 0x024F},
    {"GevMACAddressLow", 0x0C, 0, nullptr, 0x52560001},
    {"GevCCP", 0xA00, 0, nullptr, 0x2},  // control, not exclusive: the producer holds it
    {"Width", 0, 0, nullptr, 64},
    {"Height", 0, 0, nullptr, 48},
    {"PixelFormat", 0, 0, nullptr, 0x01080001},  // Mono8
    {"SensorWidth", 0, 0, nullptr, 1024},
    {"SensorHeight", 0, 0, nullptr, 768},
    {"PayloadSize", 0, 0, nullptr, 64 * 48},
};

// aravis's fake camera (arv-fake-gv-camera-0.8), as it starts.
const Feature kAravisFeatures[] = {
    {"DeviceVendorName", 0x48, 32, "Aravis", 0},
    {"DeviceModelName", 0x68, 32, "Fake", 0},
    {"DeviceSerialNumber", 0xD8, 16, "GV01", 0},
    {"GevMACAddressHigh", 0x08, 0, nullptr, 0},
    {"GevMACAddressLow", 0x0C, 0, nullptr, 0},
    {"GevCCP", 0xA00, 0, nullptr, 0x2},
    {"Width", 0, 0, nullptr, 512},
    {"Height", 0, 0, nullptr, 512},
    {"PixelFormat", 0, 0, nullptr, 0x01080001},
    {"SensorWidth", 0, 0, nullptr, 2048},
    {"SensorHeight", 0, 0, nullptr, 2048},
};

// The text between <tag> and </tag> inside the node named feature (up to
// the node's own closing tag, so past an enumeration's entries), or "".
std::string nodeElement(const std::string& xml, const std::string& feature, const std::string& tag) {
  const size_t at = xml.find("Name=\"" + feature + "\"");
  const size_t start = at == std::string::npos ? std::string::npos : xml.rfind('<', at);
  if (start == std::string::npos) return "";
  const size_t kindEnd = xml.find_first_of(" \t\r\n", start);
  const std::string kind = xml.substr(start + 1, kindEnd - start - 1);
  const size_t end = xml.find("</" + kind + ">", at);
  size_t open = xml.find("<" + tag + ">", at);
  if (open == std::string::npos || open > end) return "";
  open += tag.size() + 2;
  const size_t stop = xml.find("</" + tag + ">", open);
  return stop == std::string::npos ? "" : xml.substr(open, stop - open);
}

// The register address of a feature: its own Address, or that of the node
// its pValue names (a few steps at most).
bool featureAddress(const std::string& xml, std::string feature, uint64_t& address) {
  for (int step = 0; step < 4; ++step) {
    const std::string text = nodeElement(xml, feature, "Address");
    if (!text.empty()) {
      address = std::strtoull(text.c_str(), nullptr, 0);
      return true;
    }
    feature = nodeElement(xml, feature, "pValue");
    if (feature.empty()) return false;
  }
  return false;
}

constexpr uint64_t kDeviceMode = 0x4;  // GigE Vision bootstrap
constexpr uint32_t kDeviceModeBigEndian = 0x80000000;

uint32_t bigEndian32(const uint8_t* b) { return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]; }

void checkFeatures(GenTLLibrary& gentl, PORT_HANDLE remote, const std::string& xml, bool aravis) {
  const Feature* begin = aravis ? kAravisFeatures : kModelFeatures;
  const size_t count = aravis ? std::size(kAravisFeatures) : std::size(kModelFeatures);
  int checked = 0;
  for (const Feature* f = begin; f != begin + count; ++f) {
    uint64_t address = f->bootstrap;
    if (address == 0 && !featureAddress(xml, f->name, address)) {
      check(false, std::string("the description names no register for ") + f->name);
      continue;
    }
    if (f->textLength != 0) {
      std::vector<char> text(f->textLength + 1, '\0');
      size_t size = f->textLength;
      if (!expect(f->name, gentl.GCReadPort(remote, address, text.data(), &size), GC_ERR_SUCCESS)) continue;
      std::printf("consumer:   feature %s = \"%s\"\n", f->name, text.data());
      check(std::string(text.data()) == f->text, std::string(f->name) + ": wanted \"" + f->text + "\"");
    } else {
      uint8_t bytes[4] = {};
      size_t size = sizeof bytes;
      if (!expect(f->name, gentl.GCReadPort(remote, address, bytes, &size), GC_ERR_SUCCESS)) continue;
      uint32_t value = bigEndian32(bytes);
      if (f->bootstrap == 0xA00) value &= 0x3;  // the control bits
      std::printf("consumer:   feature %s (0x%llx) = 0x%x\n", f->name, static_cast<unsigned long long>(address), value);
      check(value == f->number, std::string(f->name) + ": wanted " + std::to_string(f->number));
    }
    ++checked;
  }
  std::printf("consumer: %d features checked against the camera\n", checked);
}

// The consumer's own thread: the driver and the simulated PC share the
// process, so the process's figure would count them too.
double consumerCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// A camera without extended ids counts its blocks in 16 bits, 0 left out.
constexpr uint64_t kLastBlockId = 0xFFFF, kWrapFrom = 0xF000;

// Takes count images from the new-buffer event, checking each buffer and
// counting gaps in the frame ids, and queues each buffer again.
void collect(GenTLLibrary& gentl, DS_HANDLE ds, EVENT_HANDLE event, int count, size_t payload, const char* label) {
  uint64_t last = 0;
  uint64_t lost = 0;
  int taken = 0;
  const auto start = std::chrono::steady_clock::now();
  for (; taken < count; ++taken) {
    EVENT_NEW_BUFFER_DATA data{};
    size_t size = sizeof data;
    const GC_ERROR got = gentl.EventGetData(event, &data, &size, 10000);
    if (got != GC_ERR_SUCCESS) {
      expect("EventGetData", got, GC_ERR_SUCCESS);
      break;
    }
    INFO_DATATYPE type = 0;
    size_t filled = 0;
    uint64_t frame = 0;
    void* base = nullptr;
    size = sizeof filled;
    gentl.DSGetBufferInfo(ds, data.BufferHandle, 9, &type, &filled, &size);  // BUFFER_INFO_SIZE_FILLED
    size = sizeof frame;
    gentl.DSGetBufferInfo(ds, data.BufferHandle, 16, &type, &frame, &size);  // BUFFER_INFO_FRAMEID
    size = sizeof base;
    gentl.DSGetBufferInfo(ds, data.BufferHandle, 0, &type, &base, &size);  // BUFFER_INFO_BASE
    if (filled != payload || base == nullptr) {
      check(false, "image " + std::to_string(taken) + ": " + std::to_string(filled) + " bytes");
      break;
    }
    if (taken == 0) {
      printAll("buffer", kBufferInfo, [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) {
        return gentl.DSGetBufferInfo(ds, data.BufferHandle, c, t, b, s);
      });
    } else if (frame > last) {
      lost += frame - last - 1;
    } else if (last >= kWrapFrom && frame < last) {
      lost += (kLastBlockId - last) + (frame - 1);  // 16-bit block ids go on at 1
    } else {
      check(false, "frame " + std::to_string(frame) + " after " + std::to_string(last));
    }
    last = frame;
    if (gentl.DSQueueBuffer(ds, data.BufferHandle) != GC_ERR_SUCCESS) {
      check(false, "DSQueueBuffer after image " + std::to_string(taken));
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("consumer: %s: %d images in %.2f s, %.1f frames/s, %llu lost\n", label, taken, seconds,
              seconds > 0 ? taken / seconds : 0.0, static_cast<unsigned long long>(lost));
  check(taken == count, std::string(label) + ": all images");
}

void streamSequence(GenTLLibrary& gentl, DEV_HANDLE dev, size_t payload, int images) {
  uint32_t streams = 0;
  expect("DevGetNumDataStreams", gentl.DevGetNumDataStreams(dev, &streams), GC_ERR_SUCCESS);
  char id[64] = {};
  size_t size = sizeof id;
  if (!expect("DevGetDataStreamID", gentl.DevGetDataStreamID(dev, 0, id, &size), GC_ERR_SUCCESS)) return;
  DS_HANDLE ds = nullptr;
  if (!expect("DevOpenDataStream", gentl.DevOpenDataStream(dev, id, &ds), GC_ERR_SUCCESS)) return;
  auto streamInfo = [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) { return gentl.DSGetInfo(ds, c, t, b, s); };

  // Buffers in the consumer's memory.
  std::vector<std::vector<uint8_t>> memory(8, std::vector<uint8_t>(payload));
  std::vector<BUFFER_HANDLE> buffers;
  for (size_t i = 0; i < memory.size(); ++i) {
    BUFFER_HANDLE handle = nullptr;
    if (!expect("DSAnnounceBuffer", gentl.DSAnnounceBuffer(ds, memory[i].data(), payload, &memory[i], &handle),
                GC_ERR_SUCCESS)) return;
    buffers.push_back(handle);
    expect("DSQueueBuffer", gentl.DSQueueBuffer(ds, handle), GC_ERR_SUCCESS);
  }
  EVENT_HANDLE event = nullptr;
  if (!expect("GCRegisterEvent", gentl.GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS)) return;
  printAll("data stream", kStreamInfo, streamInfo);
  const double cpuBefore = consumerCpuSeconds();
  expect("DSStartAcquisition", gentl.DSStartAcquisition(ds, 0, GENTL_INFINITE), GC_ERR_SUCCESS);
  collect(gentl, ds, event, images, payload, "consumer memory");
  std::printf("consumer: consumer-side CPU %.1f us per image\n",
              images > 0 ? (consumerCpuSeconds() - cpuBefore) * 1e6 / images : 0.0);
  expect("DSStopAcquisition", gentl.DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  printAll("data stream", kStreamInfo, streamInfo);
  expect("DSFlushQueue (all discard)", gentl.DSFlushQueue(ds, 4), GC_ERR_SUCCESS);
  for (size_t i = 0; i < buffers.size(); ++i) {
    void* base = nullptr;
    void* user = nullptr;
    expect("DSRevokeBuffer", gentl.DSRevokeBuffer(ds, buffers[i], &base, &user), GC_ERR_SUCCESS);
    check(base == memory[i].data() && user == &memory[i], "the revoked buffer gives back its memory and pointer");
  }

  // Buffers that borrow the driver's images.
  buffers.clear();
  for (int i = 0; i < 4; ++i) {
    BUFFER_HANDLE handle = nullptr;
    if (!expect("DSAllocAndAnnounceBuffer", gentl.DSAllocAndAnnounceBuffer(ds, payload, nullptr, &handle),
                GC_ERR_SUCCESS)) return;
    buffers.push_back(handle);
  }
  expect("DSFlushQueue (unqueued to input)", gentl.DSFlushQueue(ds, 3), GC_ERR_SUCCESS);
  expect("DSStartAcquisition", gentl.DSStartAcquisition(ds, 0, GENTL_INFINITE), GC_ERR_SUCCESS);
  collect(gentl, ds, event, images < 50 ? images : 50, payload, "borrowed driver images");
  expect("DSStopAcquisition (kill)", gentl.DSStopAcquisition(ds, 1), GC_ERR_SUCCESS);
  expect("DSFlushQueue (all discard)", gentl.DSFlushQueue(ds, 4), GC_ERR_SUCCESS);
  for (BUFFER_HANDLE b : buffers) expect("DSRevokeBuffer", gentl.DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
  expect("EventKill", gentl.EventKill(event), GC_ERR_SUCCESS);
  EVENT_NEW_BUFFER_DATA data{};
  size = sizeof data;
  expect("EventGetData after the kill", gentl.EventGetData(event, &data, &size, 1000), GC_ERR_ABORT);
  expect("GCUnregisterEvent", gentl.GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  expect("DSClose", gentl.DSClose(ds), GC_ERR_SUCCESS);
}

void deviceSequence(GenTLLibrary& gentl, IF_HANDLE iface, const char* device, int images, bool aravis) {
  DEV_HANDLE dev = nullptr;
  if (!expect("IFOpenDevice", gentl.IFOpenDevice(iface, device, 3, &dev), GC_ERR_SUCCESS)) return;  // control
  printAll("device", kDeviceInfo, [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) {
    return gentl.DevGetInfo(dev, c, t, b, s);
  });
  PORT_HANDLE remote = nullptr;
  if (!expect("DevGetPort", gentl.DevGetPort(dev, &remote), GC_ERR_SUCCESS)) return;
  INFO_DATATYPE type = 0;
  char url[600] = {};
  size_t size = sizeof url;
  if (!expect("GCGetPortURLInfo", gentl.GCGetPortURLInfo(remote, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS)) return;
  std::printf("consumer: the camera's description: %s\n", url);
  // "local:<file>;<address hex>;<size hex>": the description in camera memory.
  char file[256] = {};
  unsigned long long address = 0, length = 0;
  if (std::sscanf(url, "%*[Ll]ocal:%255[^;];%llx;%llx", file, &address, &length) != 3 || length == 0 ||
      length > (64u << 20)) {
    check(false, std::string("a local URL: ") + url);
    return;
  }
  std::string xml(length, '\0');
  size = length;
  if (!expect("GCReadPort (description)", gentl.GCReadPort(remote, address, xml.data(), &size), GC_ERR_SUCCESS)) return;
  xml.resize(std::strlen(xml.c_str()));
  const bool zipped = std::string(file).find(".zip") != std::string::npos;
  std::printf("consumer: read %zu bytes of %s\n", size, file);
  check(zipped || xml.find("RegisterDescription") != std::string::npos, "the description is GenICam XML");
  checkFeatures(gentl, remote, xml, aravis);

  // Make the image small (32 by 48), as a consumer sets up its stream; the
  // payload is the camera's PayloadSize register, or (where the description
  // computes it) width by height of the Mono8 image. A camera without memory
  // writes gets its registers' bytes in the order its device mode register
  // names (bit 31: big-endian).
  uint64_t widthAddress = 0, heightAddress = 0, payloadAddress = 0;
  size_t payload = 0;
  auto read32 = [&](uint64_t at, const char* what) {
    uint8_t bytes[4] = {};
    size_t length = sizeof bytes;
    expect(what, gentl.GCReadPort(remote, at, bytes, &length), GC_ERR_SUCCESS);
    return bigEndian32(bytes);
  };
  const bool bigEndianDevice = (read32(kDeviceMode, "GCReadPort (device mode)") & kDeviceModeBigEndian) != 0;
  auto write32 = [&](uint64_t at, uint32_t value, const char* what) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(value >> (bigEndianDevice ? 24 - 8 * i : 8 * i));
    size_t length = sizeof bytes;
    expect(what, gentl.GCWritePort(remote, at, bytes, &length), GC_ERR_SUCCESS);
  };
  if (featureAddress(xml, "Width", widthAddress) && featureAddress(xml, "Height", heightAddress)) {
    write32(widthAddress, 32, "GCWritePort (Width 32)");
    write32(heightAddress, 48, "GCWritePort (Height 48)");
    const size_t width = read32(widthAddress, "GCReadPort (Width)");
    const size_t height = read32(heightAddress, "GCReadPort (Height)");
    std::printf("consumer: image %zu by %zu\n", width, height);
    check(width == 32 && height == 48, "the camera takes the image size");
    payload = featureAddress(xml, "PayloadSize", payloadAddress) ? read32(payloadAddress, "GCReadPort (PayloadSize)")
                                                                 : width * height;
  }
  if (payload > (64u << 20)) {
    check(false, "a payload of at most 64 MiB, not " + std::to_string(payload));
    payload = 0;
  }
  std::printf("consumer: payload %zu bytes an image\n", payload);
  if (payload == 0) {
    check(false, "a payload size");
  } else {
    streamSequence(gentl, dev, payload, images);
  }
  expect("DevClose", gentl.DevClose(dev), GC_ERR_SUCCESS);
}

// One use of the library, GCInitLib to GCCloseLib.
void librarySequence(GenTLLibrary& gentl, unsigned wantedInterfaces, int images, bool aravis) {
  if (!expect("GCInitLib", gentl.GCInitLib(), GC_ERR_SUCCESS)) return;
  printAll("system", kSystemInfo, [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) {
    return gentl.GCGetInfo(c, t, b, s);
  });
  TL_HANDLE system = nullptr;
  if (expect("TLOpen", gentl.TLOpen(&system), GC_ERR_SUCCESS)) {
    printAll("system module", kSystemInfo, [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) {
      return gentl.TLGetInfo(system, c, t, b, s);
    });
    bool8_t changed = false;
    expect("TLUpdateInterfaceList", gentl.TLUpdateInterfaceList(system, &changed, 2500), GC_ERR_SUCCESS);
    uint32_t count = 0;
    expect("TLGetNumInterfaces", gentl.TLGetNumInterfaces(system, &count), GC_ERR_SUCCESS);
    std::printf("consumer: %u interfaces\n", count);
    check(count == wantedInterfaces, "interfaces: wanted " + std::to_string(wantedInterfaces));
    bool streamed = false;
    for (uint32_t i = 0; i < count; ++i) {
      char id[512] = {};
      size_t size = sizeof id;
      if (!expect("TLGetInterfaceID", gentl.TLGetInterfaceID(system, i, id, &size), GC_ERR_SUCCESS)) continue;
      std::printf("consumer: interface %u \"%s\"\n", i, id);
      IF_HANDLE iface = nullptr;
      if (!expect("TLOpenInterface", gentl.TLOpenInterface(system, id, &iface), GC_ERR_SUCCESS)) continue;
      printAll("interface", kInterfaceInfo, [&](int32_t c, INFO_DATATYPE* t, void* b, size_t* s) {
        return gentl.IFGetInfo(iface, c, t, b, s);
      });
      expect("IFUpdateDeviceList", gentl.IFUpdateDeviceList(iface, &changed, 3000), GC_ERR_SUCCESS);
      uint32_t devices = 0;
      expect("IFGetNumDevices", gentl.IFGetNumDevices(iface, &devices), GC_ERR_SUCCESS);
      std::printf("consumer: %u cameras on interface %u\n", devices, i);
      if (devices > 0 && !streamed) {
        char device[512] = {};
        size = sizeof device;
        if (expect("IFGetDeviceID", gentl.IFGetDeviceID(iface, 0, device, &size), GC_ERR_SUCCESS)) {
          std::printf("consumer: camera \"%s\"\n", device);
          deviceSequence(gentl, iface, device, images, aravis);
          streamed = true;
        }
      }
      expect("IFClose", gentl.IFClose(iface), GC_ERR_SUCCESS);
    }
    check(streamed, "a camera streamed");
    expect("TLClose", gentl.TLClose(system), GC_ERR_SUCCESS);
  }
  expect("GCCloseLib", gentl.GCCloseLib(), GC_ERR_SUCCESS);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <qn_tl_gev_velora.cti> [--interfaces N] [--images N] [--camera model|aravis] [--rounds N]\n", argv[0]);
    return 2;
  }
  unsigned wantedInterfaces = 1;
  int images = 1000;
  bool aravis = false;
  int rounds = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--interfaces") wantedInterfaces = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (option == "--images") images = std::atoi(argv[i + 1]);
    else if (option == "--camera") aravis = std::string(argv[i + 1]) == "aravis";
    else if (option == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || rounds > 10) rounds = 1;
  if (images < 1 || images > 1000000) images = 1000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    GenTLLibrary gentl(argv[1]);
    std::printf("consumer: loaded %s with %d GenTL functions\n", argv[1], gentl.resolved);
    for (int round = 1; round <= rounds; ++round) {
      // GCCloseLib took the PC down; the next system open brings it up again.
      if (round > 1) std::printf("consumer: round %d\n", round);
      librarySequence(gentl, wantedInterfaces, round == 1 ? images : std::min(images, 50), aravis);
    }
  } catch (const std::exception& error) {
    std::printf("consumer: %s\n", error.what());
    return 1;
  }
  std::printf("consumer: %s\n", failures == 0 ? "done" : "FAILED");
  return failures == 0 ? 0 : 1;
}
