// The GenTL side of the system test: only the producer's own declarations
// here, apart from the machine's headers (their types share names).
#include "gentl_system_sequence.h"

#include "cameras/gige/gige_bootstrap.h"
#include "include/QnGenTL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes an info function whose first parameter is the module's handle, so DevGetInfo and IFGetInfo
// both fit. The EXPECTs do not stop the test: a query that writes nothing yields an empty string
// from the zeroed buffer, and the caller's own comparison still runs.
std::string text(GC_ERROR (*query)(void*, int32_t, INFO_DATATYPE*, void*, size_t*), void* handle, int32_t command) {
  char value[512] = {};
  size_t size = sizeof value;
  INFO_DATATYPE type = 0;
  EXPECT_EQ(query(handle, command, &type, value, &size), GC_ERR_SUCCESS) << command;
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
  return value;
}

// A 32-bit camera register through the remote device's port, big-endian on the wire.
uint32_t readCamera32(PORT_HANDLE port, uint32_t address) {
  // Zeroed so that a failed read, which is only recorded here, returns 0 rather than indeterminate
  // bytes.
  uint8_t bytes[4] = {};
  size_t size = sizeof bytes;
  EXPECT_EQ(GCReadPort(port, address, bytes, &size), GC_ERR_SUCCESS) << std::hex << address;
  // The bytes 00 00 00 40 give 0x40, the 64 expected of Width. Each byte is widened to uint32_t
  // first, because a plain byte promotes to int and one of 0x80 or more shifted by 24 would reach
  // the sign bit.
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void writeCamera32(PORT_HANDLE port, uint32_t address, uint32_t value) {
  // The reverse of readCamera32: 32 goes out as 00 00 00 20.
  uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  size_t size = sizeof bytes;
  EXPECT_EQ(GCWritePort(port, address, bytes, &size), GC_ERR_SUCCESS) << std::hex << address;
}

std::string readCameraText(PORT_HANDLE port, uint32_t address, size_t length) {
  // One byte beyond the field stays zero, so a text that fills the whole register field still ends
  // where the string is built.
  std::vector<char> text(length + 1, '\0');
  size_t size = length;
  EXPECT_EQ(GCReadPort(port, address, text.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
  return text.data();
}

constexpr int kImages = 1000;
// 1536 bytes, used both as the announced buffer size and as the exact filled size expected. The
// camera starts at Width 64, which would need 3072, so this value holds only after deviceSequence
// has written the Width.
constexpr size_t kPayload = 32 * 48;  // Width 32 (written below) by Height 48, Mono8

// Collects count images from the new-buffer event, checking each buffer's
// geometry and that frame ids follow one another, and queues each again.
void collect(DS_HANDLE ds, EVENT_HANDLE event, int count, bool consumerMemory) {
  // The first image has no predecessor to compare with, so a second round of acquisition need not
  // carry on the frame ids of the first. A failed ASSERT leaves only this function; the caller
  // goes on with its next step.
  uint64_t last = 0;
  int gaps = 0;
  for (int i = 0; i < count; ++i) {
    EVENT_NEW_BUFFER_DATA data{};
    // The size goes in as the capacity and may come back changed, so it is set again for every
    // image.
    size_t size = sizeof data;
    ASSERT_EQ(EventGetData(event, &data, &size, 10000), GC_ERR_SUCCESS) << "image " << i;
    INFO_DATATYPE type = 0;
    size_t width = 0, height = 0, filled = 0;
    uint64_t frame = 0;
    void* base = nullptr;
    // One size serves the next three queries, since width, height and filled are all size_t; frame
    // and base have types of their own and set it anew.
    size = sizeof width;
    ASSERT_EQ(DSGetBufferInfo(ds, data.BufferHandle, 10, &type, &width, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(DSGetBufferInfo(ds, data.BufferHandle, 11, &type, &height, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(DSGetBufferInfo(ds, data.BufferHandle, 9, &type, &filled, &size), GC_ERR_SUCCESS);
    size = sizeof frame;
    ASSERT_EQ(DSGetBufferInfo(ds, data.BufferHandle, 16, &type, &frame, &size), GC_ERR_SUCCESS);
    size = sizeof base;
    ASSERT_EQ(DSGetBufferInfo(ds, data.BufferHandle, 0, &type, &base, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(width, 32u);
    EXPECT_EQ(height, 48u);
    EXPECT_EQ(filled, kPayload);
    EXPECT_NE(base, nullptr) << (consumerMemory ? "the consumer's memory" : "the borrowed driver image");
    if (i > 0) {
      EXPECT_GT(frame, last) << "buffers come in the camera's order";
      // Ids 7 then 10 pass the check above and add one to gaps, not two: it counts jumps in the
      // sequence, not missing frames. A repeated id fails the check.
      if (frame != last + 1) ++gaps;
    }
    last = frame;
    // Queued again only after everything has been read, since the producer may then refill it.
    // Without this the eight buffers of the first round would be used up long before 1,000 images.
    ASSERT_EQ(DSQueueBuffer(ds, data.BufferHandle), GC_ERR_SUCCESS);
  }
  // The camera model sends in real time: a host too busy to keep up loses
  // frames on the wire, which the benchmark counts; here they are only noted.
  testing::Test::RecordProperty(consumerMemory ? "lost_consumer_memory" : "lost_borrowed", gaps);
}

// One data stream: buffers of the consumer's memory (1,000 images), then
// buffers that borrow the driver's images; stop, flush, revoke, close.
void streamSequence(DEV_HANDLE dev) {
  uint32_t streams = 0;
  ASSERT_EQ(DevGetNumDataStreams(dev, &streams), GC_ERR_SUCCESS);
  ASSERT_EQ(streams, 1u);
  char id[64];
  size_t size = sizeof id;
  ASSERT_EQ(DevGetDataStreamID(dev, 0, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), "Stream0");
  DS_HANDLE ds = nullptr;
  // The refused open comes first, so ds is still null and is set by the valid open that follows.
  EXPECT_EQ(DevOpenDataStream(dev, "Stream9", &ds), GC_ERR_INVALID_ID);
  ASSERT_EQ(DevOpenDataStream(dev, id, &ds), GC_ERR_SUCCESS);
  DEV_HANDLE parent = nullptr;
  ASSERT_EQ(DSGetParentDev(ds, &parent), GC_ERR_SUCCESS);
  EXPECT_EQ(parent, dev);
  EXPECT_EQ(DSStartAcquisition(ds, 0, GENTL_INFINITE), GC_ERR_INVALID_BUFFER) << "no buffer announced";
  // Still no buffer announced, yet the error differs from the one above: an image count of 0 is
  // refused before the buffers are looked at.
  EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_PARAMETER);

  // Buffers in the consumer's memory.
  std::vector<std::vector<uint8_t>> memory(8, std::vector<uint8_t>(kPayload));
  // Handles are kept in the order of memory, so index i later ties a handle to its block and its
  // user pointer. The blocks must stay in place and alive until revoked, as the producer writes
  // images into them.
  std::vector<BUFFER_HANDLE> buffers;
  BUFFER_HANDLE handle = nullptr;
  EXPECT_EQ(DSAnnounceBuffer(ds, nullptr, kPayload, nullptr, &handle), -10001);
  for (size_t i = 0; i < memory.size(); ++i) {
    handle = reinterpret_cast<BUFFER_HANDLE>(uintptr_t{0x1234});  // a stale value the producer must not read
    // The user pointers are 1 to 8, so none is null and a mix-up between buffers shows when they
    // are handed back on revoke.
    ASSERT_EQ(DSAnnounceBuffer(ds, memory[i].data(), kPayload, reinterpret_cast<void*>(i + 1), &handle), GC_ERR_SUCCESS);
    ASSERT_NE(handle, reinterpret_cast<BUFFER_HANDLE>(uintptr_t{0x1234})) << "the new handle is written out";
    buffers.push_back(handle);
    ASSERT_EQ(DSQueueBuffer(ds, handle), GC_ERR_SUCCESS);
  }
  // buffers[0] is waiting in the queue: it can neither be queued twice nor revoked, and each
  // refusal has its own error.
  EXPECT_EQ(DSQueueBuffer(ds, buffers[0]), GC_ERR_RESOURCE_IN_USE);
  EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_BUSY);
  INFO_DATATYPE type = 0;
  size_t width = 0;
  size = sizeof width;
  EXPECT_EQ(DSGetBufferInfo(ds, buffers[0], 10, &type, &width, &size), GC_ERR_NOT_IMPLEMENTED) << "no image yet";
  EVENT_HANDLE event = nullptr;
  // Registered before acquisition starts, and kept for both rounds; it is unregistered only once
  // the second has ended.
  ASSERT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
  EVENT_NEW_BUFFER_DATA data{};
  size = sizeof data;
  // A time-out of 0 polls, so the check returns at once instead of waiting for an image.
  EXPECT_EQ(EventGetData(event, &data, &size, 0), GC_ERR_TIMEOUT) << "nothing delivered yet";

  ASSERT_EQ(DSStartAcquisition(ds, 0, GENTL_INFINITE), GC_ERR_SUCCESS);
  collect(ds, event, kImages, true);
  // The blocks were zero-filled on construction, so one non-zero byte in any of them shows that
  // image data arrived.
  bool filled = false;
  for (const auto& m : memory) {
    for (uint8_t byte : m) filled = filled || byte != 0;
  }
  EXPECT_TRUE(filled) << "the images were copied into the consumer's memory";
  ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
  EXPECT_NE(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS) << "not acquiring any more";
  uint64_t delivered = 0;
  size = sizeof delivered;
  ASSERT_EQ(DSGetInfo(ds, 1, &type, &delivered, &size), GC_ERR_SUCCESS);
  // Not an exact count: the camera keeps sending between the last collected image and the stop, so
  // more than 1,000 may have been delivered.
  EXPECT_GE(delivered, uint64_t(kImages));
  // The flush has to come before the revokes below, because a buffer that is still queued answers
  // GC_ERR_BUSY.
  ASSERT_EQ(DSFlushQueue(ds, 4), GC_ERR_SUCCESS);  // ACQ_QUEUE_ALL_DISCARD
  // Starts at 1 so that a query that leaves the value alone cannot pass as an empty queue.
  size_t queued = 1;
  size = sizeof queued;
  ASSERT_EQ(DSGetInfo(ds, 4, &type, &queued, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(queued, 0u);
  // Flushing empties the queues but withdraws no buffer, so all eight still count as announced.
  // This module register is read straight into a host integer, without the byte swap the camera's
  // registers need.
  uint32_t announced = 0;
  size = sizeof announced;
  ASSERT_EQ(GCReadPort(ds, 0x80100, &announced, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(announced, 8u);
  for (size_t i = 0; i < buffers.size(); ++i) {
    void* base = nullptr;
    void* user = nullptr;
    ASSERT_EQ(DSRevokeBuffer(ds, buffers[i], &base, &user), GC_ERR_SUCCESS);
    EXPECT_EQ(base, memory[i].data());
    EXPECT_EQ(user, reinterpret_cast<void*>(i + 1));
  }

  // Buffers without memory of their own borrow the driver's images.
  buffers.clear();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(DSAllocAndAnnounceBuffer(ds, kPayload, nullptr, &handle), GC_ERR_SUCCESS);
    // A non-null start value, so the null expected below must have been written by the query.
    void* base = reinterpret_cast<void*>(1);
    size = sizeof base;
    ASSERT_EQ(DSGetBufferInfo(ds, handle, 0, &type, &base, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(base, nullptr) << "no memory before the first image";
    buffers.push_back(handle);
  }
  // Puts all four buffers into the input queue in one call, in place of the DSQueueBuffer call
  // made for each buffer in the first round.
  ASSERT_EQ(DSFlushQueue(ds, 3), GC_ERR_SUCCESS);  // ACQ_QUEUE_UNQUEUED_TO_INPUT
  ASSERT_EQ(DSStartAcquisition(ds, 0, GENTL_INFINITE), GC_ERR_SUCCESS);
  collect(ds, event, 50, false);
  ASSERT_EQ(DSStopAcquisition(ds, 1), GC_ERR_SUCCESS);  // ACQ_STOP_FLAGS_KILL
  ASSERT_EQ(DSFlushQueue(ds, 4), GC_ERR_SUCCESS);
  for (BUFFER_HANDLE b : buffers) EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);

  // The order matters here: the killed event first answers a wait with an abort, and only after it
  // is unregistered does its handle become invalid.
  EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
  size = sizeof data;
  EXPECT_EQ(EventGetData(event, &data, &size, 1000), GC_ERR_ABORT);
  EXPECT_EQ(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
  EXPECT_EQ(EventGetData(event, &data, &size, 0), GC_ERR_INVALID_HANDLE) << "unregistered";
  ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
}

// The camera through its device module and its remote device's port: the
// description behind the first URL, features against the camera model's
// registers, the device registers, then the close.
void deviceSequence(IF_HANDLE iface, const char* device) {
  namespace gev = cameras::gev;
  DEV_HANDLE dev = nullptr;
  EXPECT_EQ(IFOpenDevice(iface, device, 1, &dev), GC_ERR_NOT_IMPLEMENTED) << "access flag 1 is not offered";
  ASSERT_EQ(IFOpenDevice(iface, device, 3, &dev), GC_ERR_SUCCESS);
  // dev is passed again, so the refused open must leave it untouched: the calls that follow still
  // use it.
  EXPECT_EQ(IFOpenDevice(iface, device, 3, &dev), GC_ERR_RESOURCE_IN_USE);
  IF_HANDLE parent = nullptr;
  ASSERT_EQ(DevGetParentIF(dev, &parent), GC_ERR_SUCCESS);
  EXPECT_EQ(parent, iface);
  EXPECT_EQ(text(&DevGetInfo, dev, 1), "Orvane Test Cameras");
  EXPECT_EQ(text(&DevGetInfo, dev, 7), "OTC0001");
  INFO_DATATYPE type = 0;
  int32_t access = 0;
  size_t size = sizeof access;
  ASSERT_EQ(DevGetInfo(dev, 5, &type, &access, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE) << "the producer holds control";

  PORT_HANDLE remote = nullptr;
  ASSERT_EQ(DevGetPort(dev, &remote), GC_ERR_SUCCESS);
  ASSERT_NE(remote, nullptr);
  char module[32];
  size = sizeof module;
  ASSERT_EQ(GCGetPortInfo(remote, PORT_INFO_MODULE, &type, module, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(module), "Device");
  uint32_t urls = 0;
  ASSERT_EQ(GCGetNumPortURLs(remote, &urls), GC_ERR_SUCCESS);
  EXPECT_EQ(urls, 2u);
  char url[600] = {};
  size = sizeof url;
  ASSERT_EQ(GCGetPortURLInfo(remote, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
  // "local:<file>;<address hex>;<size hex>": the description in camera memory.
  char file[256] = {};
  unsigned long long address = 0, length = 0;
  // The starred set accepts either case of the first letter and is not counted, hence 3 results.
  // "Local:a.xml;1000;2a0" gives a.xml, address 0x1000 and length 672. The limit of 255 leaves
  // room in file for the terminator.
  ASSERT_EQ(std::sscanf(url, "%*[Ll]ocal:%255[^;];%llx;%llx", file, &address, &length), 3) << url;
  ASSERT_GT(length, 0u);
  std::vector<char> description(length + 1, '\0');
  size = length;
  ASSERT_EQ(GCReadPort(remote, address, description.data(), &size), GC_ERR_SUCCESS);
  std::string xml(description.data());
  // rfind from position 0 can match only at the very start, so this tests a prefix; the
  // description must be readable as plain XML, not packed.
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml.substr(0, 40);
  EXPECT_NE(xml.find("RegisterDescription"), std::string::npos);

  // Features of the description against the camera model's registers.
  EXPECT_EQ(readCamera32(remote, gev::kWidth), 64u);
  EXPECT_EQ(readCamera32(remote, gev::kHeight), 48u);
  EXPECT_EQ(readCamera32(remote, gev::kPixelFormat), 0x01080001u) << "Mono8";
  EXPECT_EQ(readCamera32(remote, gev::kSensorWidth), 1024u);
  EXPECT_EQ(readCamera32(remote, gev::kSensorHeight), 768u);
  // Comparing both masked bits requires control to be set and exclusive access to be clear.
  EXPECT_EQ(readCamera32(remote, gev::kCcp) & (gev::kCcpExclusive | gev::kCcpControl), gev::kCcpControl);
  EXPECT_EQ(readCameraText(remote, gev::kManufacturer, 32), "Orvane Test Cameras");
  EXPECT_EQ(readCameraText(remote, gev::kModel, 32), "OTC-GV1");
  EXPECT_EQ(readCameraText(remote, gev::kDeviceVersion, 32), "1.0.0");
  EXPECT_EQ(readCameraText(remote, gev::kSerial, 16), "OTC0001");
  EXPECT_EQ(readCamera32(remote, gev::kMacHigh), 0x024Fu);
  EXPECT_EQ(readCamera32(remote, gev::kMacLow), 0x52560001u);
  // Needed beyond this check: streamSequence relies on the smaller image. The payload size
  // register must follow by itself, 32 * 48 = 1536, which equals kPayload.
  writeCamera32(remote, gev::kWidth, 32);
  EXPECT_EQ(readCamera32(remote, gev::kWidth), 32u);
  EXPECT_EQ(readCamera32(remote, gev::kPayloadSize), 32u * 48u);
  size = 4;
  EXPECT_EQ(GCReadPort(remote, gev::kWidth, nullptr, &size), GC_ERR_INVALID_PARAMETER);

  // The device's own registers: the control channel's time-outs one byte apart.
  uint32_t retries = 0, retriesAfter = 0, ack = 500;
  // The two addresses are adjacent while the values are four bytes wide, so in plain memory they
  // would overlap. Reading the neighbour before and after the write shows that each address stands
  // for a whole value.
  size = sizeof retries;
  ASSERT_EQ(GCReadPort(dev, 0x70602, &retries, &size), GC_ERR_SUCCESS);
  size = sizeof ack;
  ASSERT_EQ(GCWritePort(dev, 0x70601, &ack, &size), GC_ERR_SUCCESS);
  // Cleared so that the 500 read back must come from the producer and not from the value just
  // written.
  ack = 0;
  ASSERT_EQ(GCReadPort(dev, 0x70601, &ack, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(ack, 500u);
  ASSERT_EQ(GCReadPort(dev, 0x70602, &retriesAfter, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(retriesAfter, retries) << "only the written value changes";
  char id[256];
  size = sizeof id;
  ASSERT_EQ(GCReadPort(dev, 0x70000, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), device);
  streamSequence(dev);

  ASSERT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  size = 4;
  // The remote port was never closed on its own; its handle ends with the device. id serves only
  // as scratch space here.
  EXPECT_EQ(GCReadPort(remote, gev::kWidth, id, &size), GC_ERR_INVALID_HANDLE) << "closed with its device";
  EXPECT_EQ(DevGetInfo(dev, 0, &type, id, &size), GC_ERR_INVALID_HANDLE);
}

}  // namespace

// Opens system, interface, device and stream in turn and closes them in reverse, trying handles
// once more after their close. The adapter's name must equal the interface's ID. A failed ASSERT
// only returns from here, so the caller has to ask for failures itself.
void GenTLConfiguredInterfaceSequence(const std::string& adapter) {
  ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
  TL_HANDLE system = nullptr;
  // The backend starts the process's file agent and loads the kernel DLL through it.
  ASSERT_EQ(TLOpen(&system), GC_ERR_SUCCESS);
  ASSERT_NE(system, nullptr);
  bool8_t changed = false;
  // The list has to be updated before interfaces are counted or opened by ID; the first update
  // reports a change.
  ASSERT_EQ(TLUpdateInterfaceList(system, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  uint32_t interfaces = 0;
  ASSERT_EQ(TLGetNumInterfaces(system, &interfaces), GC_ERR_SUCCESS);
  ASSERT_EQ(interfaces, 1u) << "the dual link whose second adapter is missing is left out";
  char id[512];
  size_t size = sizeof id;
  ASSERT_EQ(TLGetInterfaceID(system, 0, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), adapter);

  IF_HANDLE iface = nullptr;
  ASSERT_EQ(TLOpenInterface(system, id, &iface), GC_ERR_SUCCESS);
  EXPECT_EQ(TLOpenInterface(system, id, &iface), GC_ERR_RESOURCE_IN_USE);
  TL_HANDLE parent = nullptr;
  ASSERT_EQ(IFGetParentTL(iface, &parent), GC_ERR_SUCCESS);
  EXPECT_EQ(parent, system);
  EXPECT_EQ(text(&IFGetInfo, iface, INTERFACE_INFO_ID), adapter);
  EXPECT_EQ(text(&IFGetInfo, iface, 0xA001), "");
  INFO_DATATYPE type = 0;
  size = sizeof id;
  // id is both the name looked up and the buffer the answer is written to.
  EXPECT_EQ(TLGetInterfaceInfo(system, id, INTERFACE_INFO_ID, &type, id, &size), GC_ERR_SUCCESS)
      << "an open interface answers for itself";

  ASSERT_EQ(IFUpdateDeviceList(iface, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  uint32_t devices = 0;
  ASSERT_EQ(IFGetNumDevices(iface, &devices), GC_ERR_SUCCESS);
  ASSERT_EQ(devices, 1u);
  char device[512];
  size = sizeof device;
  ASSERT_EQ(IFGetDeviceID(iface, 0, device, &size), GC_ERR_SUCCESS);
  EXPECT_NE(std::string(device), "");
  char model[512] = {};
  size = sizeof model;
  ASSERT_EQ(IFGetDeviceInfo(iface, device, 2, &type, model, &size), GC_ERR_SUCCESS);
  EXPECT_NE(std::string(model).find("OTC0001"), std::string::npos) << model;
  int32_t access = 0;
  size = sizeof access;
  ASSERT_EQ(IFGetDeviceInfo(iface, device, 5, &type, &access, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE);

  // The interface's registers through its port.
  uint32_t count = 0;
  size = sizeof count;
  ASSERT_EQ(GCReadPort(iface, 0x60410, &count, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(count, 1u);
  char registerText[256];
  size = sizeof registerText;
  ASSERT_EQ(GCReadPort(iface, 0x6010C, registerText, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(registerText), device);
  char module[32];
  size = sizeof module;
  ASSERT_EQ(GCGetPortInfo(iface, PORT_INFO_MODULE, &type, module, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(module), "TLInterface");
  // This compiles because the handle types are interchangeable pointers, so the producer itself
  // has to tell the kinds of handle apart at run time.
  EXPECT_EQ(IFGetInfo(system, INTERFACE_INFO_ID, &type, id, &size), GC_ERR_INVALID_HANDLE)
      << "a system handle is no interface handle";

  // changed is still true from the first update, so the producer must write false for the check to
  // pass.
  ASSERT_EQ(IFUpdateDeviceList(iface, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_FALSE(changed) << "the same camera again";

  deviceSequence(iface, device);

  ASSERT_EQ(IFClose(iface), GC_ERR_SUCCESS);
  EXPECT_EQ(IFGetNumDevices(iface, &devices), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(TLClose(system), GC_ERR_SUCCESS);
  // Asked before GCCloseLib, so the error concerns the closed handle and not a library that is no
  // longer initialised.
  EXPECT_EQ(TLGetNumInterfaces(system, &interfaces), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
}
