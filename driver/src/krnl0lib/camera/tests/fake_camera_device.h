// A camera device without a transport: its memory is a byte array behind a
// port with URL entries, every write to it is logged, and its streams only
// record how they were started and stopped. The camera objects see it as
// any GenTL device of the given type.
#pragma once

#include "krnl0lib/camera/cameraeventqueue.h"
#include "krnl0lib/camera/gentl.h"
#include "qxerror.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace QXC::testing {

// Addresses used with the fake port have to stay below this 2 MiB end.
constexpr uint32_t kFakeMemoryBytes = 0x200000;

class FakePort : public GenTlPort {
 public:
  struct Write {
    uint64_t address;
    std::vector<uint8_t> bytes;
    // The first four bytes as a big-endian word (registers of our model).
    uint32_t word() const {
      uint32_t v = 0;
      // A write shorter than four bytes is not padded: 12 34 gives 0x1234, not 0x12340000. Bytes
      // after the fourth are ignored.
      for (size_t i = 0; i < 4 && i < bytes.size(); ++i) v = v << 8 | bytes[i];
      return v;
    }
  };

  FakePort() : memory(kFakeMemoryBytes) {}
  int32_t readMem(uint64_t address, void* data, int32_t count) override {
    // The sign is tested first because a negative count would turn into a huge unsigned number. A
    // refused read is not counted, so reads holds successful ones.
    if (count < 0 || address + uint64_t(count) > memory.size()) return QXERROR_OUT_OF_RANGE;
    ++reads;
    std::memcpy(data, memory.data() + address, size_t(count));
    return 0;
  }
  // A write reaches memory and the log together, or neither when its range is refused. The last
  // argument has no effect here.
  int32_t writeMem(uint64_t address, const void* data, int32_t count, bool) override {
    if (count < 0 || address + uint64_t(count) > memory.size()) return QXERROR_OUT_OF_RANGE;
    std::memcpy(memory.data() + address, data, size_t(count));
    const auto* p = static_cast<const uint8_t*>(data);
    // The log takes its own copy of the bytes, so an entry stays valid after the caller reuses its
    // buffer and after later writes to the same address.
    writes.push_back({address, std::vector<uint8_t>(p, p + count)});
    return 0;
  }
  int32_t getUrlCount() override { return int32_t(urls.size()); }
  const GenTlUrlEntry* getUrlEntry(int32_t) override { return nullptr; }
  GenTlText getUrl(int32_t index) override {
    // An index outside the list gives an empty text instead of an error.
    return index >= 0 && index < int32_t(urls.size()) ? GenTlText(urls[size_t(index)].c_str()) : GenTlText();
  }

  // Places a file and names it by a URL of its own.
  void addFile(const std::string& name, uint64_t address, const std::vector<uint8_t>& bytes) {
    // The copy is not checked against the memory size; the caller picks an address that leaves
    // room for the whole file.
    std::memcpy(memory.data() + address, bytes.data(), bytes.size());
    char url[128];
    // Address and size are written in hexadecimal, as the URL format wants: 64 bytes of a.xml at
    // 0x10000 become Local:a.xml;10000;40. The text is cut at 127 characters, so names have to be
    // short enough for the numbers to fit.
    std::snprintf(url, sizeof url, "Local:%s;%llX;%zX", name.c_str(), static_cast<unsigned long long>(address),
                  bytes.size());
    // Files get their URL index in the order they are added, after any URL already in the list.
    urls.push_back(url);
  }
  // Sets a register directly, so neither writes nor reads notices it. The shifts run 24, 16, 8, 0,
  // which puts 0x11223344 into memory as 11 22 33 44.
  void put32(uint64_t address, uint32_t bigEndian) {
    for (int i = 0; i < 4; ++i) memory[address + uint64_t(i)] = uint8_t(bigEndian >> (24 - 8 * i));
  }
  // The inverse of put32: each step moves the value up by one byte and adds the next, without
  // counting as a port read.
  uint32_t get32(uint64_t address) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | memory[address + uint64_t(i)];
    return v;
  }

  std::vector<uint8_t> memory;
  std::vector<std::string> urls;
  // Successful writes in the order they came, so a test can check the register sequence and not
  // just the final memory.
  std::vector<Write> writes;
  int reads = 0;
};

class FakeDevice : public GenTlDevice {
 public:
  // The transport name is kept as a pointer, so it has to outlive the device; a string literal
  // does.
  FakeDevice(int32_t type, const char* transport) : type_(type), transport_(transport) {}
  int32_t getType() override { return type_; }
  GenTlInterface* getInterface() override { return nullptr; }
  GenTlText getId() override { return GenTlText(id.c_str()); }
  GenTlText getTlType() override { return GenTlText(transport_); }
  // Refreshing changes nothing and is merely counted, since the device reports no streams of its
  // own.
  int32_t refreshStreams() override {
    ++refreshes;
    return 0;
  }
  int32_t getStreamCount() override { return 0; }
  GenTlText getStreamName(int32_t) override { return GenTlText(); }
  GenTlPort* getPort() override { return &port; }
  // Streams cannot be opened through the device; a test that needs one builds a FakeStream or
  // BufferStream itself.
  int32_t openStream(const GenTlText&, GenTlStream**) override { return QXERROR_NOT_SUPPORTED; }
  // Both handlers are stored in public members, so a test can call them as if the device had
  // raised an error or an event. Installing again replaces the earlier handler.
  int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) override {
    errorHandler = handler;
    return 0;
  }
  int32_t installEventHandler(const GenTlDeviceEventHandler& handler) override {
    eventHandler = handler;
    return 0;
  }
  GenTlText getDisplayName() override { return GenTlText(model.c_str()); }
  GenTlText getVendor() override { return GenTlText(vendor.c_str()); }
  GenTlText getModel() override { return GenTlText(model.c_str()); }
  GenTlText getUserDefinedName() override { return GenTlText(userName.c_str()); }
  GenTlText getSerialNumber() override { return GenTlText(serial.c_str()); }
  GenTlText getVersion() override { return GenTlText(version.c_str()); }
  int64_t getTimestampFrequency() override { return 0; }
  bool isBigEndian() override { return bigEndian; }

  FakePort port;
  std::string id = "FAKE-0001", vendor = "Orvane", model = "Fake", serial = "F1", userName = "", version = "1";
  bool bigEndian = false;
  int refreshes = 0;
  GenTlDeviceErrorHandler errorHandler;
  GenTlDeviceEventHandler eventHandler;

 private:
  int32_t type_;
  const char* transport_;
};

// What a stream was asked, in order: "start:<frames>", "stop", "abort".
class FakeStream : public GenTlStream {
 public:
  // The journal belongs to the caller and has to outlive the stream. Streams that share one
  // journal leave their calls in a common order, and the name in front of each entry tells them
  // apart.
  FakeStream(std::vector<std::string>* journal, const std::string& name) : name(name), journal_(journal) {}
  int32_t getType() override { return GenTlU3VStream; }
  GenTlDevice* getDevice() override { return nullptr; }
  GenTlText getName() override { return GenTlText(name.c_str()); }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  int32_t getBufferCount() override { return 0; }
  GenTlBuffer* getBuffer(int32_t) override { return nullptr; }
  int32_t announceBuffer(void*, int32_t, void*) override { return QXERROR_NOT_SUPPORTED; }
  int32_t allocBuffer(GenTlBuffer**, int32_t, void*) override { return QXERROR_NOT_SUPPORTED; }
  int32_t revokeBuffer(GenTlBuffer*) override { return QXERROR_NOT_SUPPORTED; }
  int32_t start(int64_t frameCount) override {
    // The entry is written before the result is returned, so a start made to fail through
    // startResult still shows up. A stream named s0 started for 5 frames logs "s0 start:5".
    journal_->push_back(name + " start:" + std::to_string(frameCount));
    return startResult;
  }
  int32_t stop(bool abort) override {
    // An abort and an ordinary stop leave different entries but return the same stopResult.
    journal_->push_back(name + (abort ? " abort" : " stop"));
    return stopResult;
  }
  int32_t flush(int32_t) override { return 0; }
  int32_t installBufferHandler(const GenTlBufferHandler&) override { return 0; }
  int32_t installErrorHandler(const GenTlStreamErrorHandler&) override { return 0; }
  int32_t popOutputBuffer(GenTlBuffer**) override { return QXERROR_NO_DATA; }
  int32_t queueBuffer(GenTlBuffer*) override { return QXERROR_NOT_SUPPORTED; }
  int32_t getAnnouncedCount() override { return 0; }
  int32_t getQueuedCount() override { return 0; }
  int32_t getOutputCount() override { return 0; }
  int32_t readPayloadSize() override { return 0; }
  bool isAcquiring() override { return false; }
  bool canReadPayloadSize() override { return false; }
  int32_t constant27() override { return 1; }
  int32_t constant28() override { return 4; }

  std::string name;
  int32_t startResult = 0;
  int32_t stopResult = 0;

 private:
  std::vector<std::string>* journal_;
};

// A buffer with two views of its own (driver and application).
class FakeBuffer : public GenTlBuffer {
 public:
  // The two views are separate blocks of equal size, so bytes written through one never appear in
  // the other. A test can therefore tell which view the code under test used.
  FakeBuffer(int32_t size, void* userContext) : driver(size_t(size)), application(size_t(size)), context(userContext) {}
  int32_t getType() override { return GenTlU3VBuffer; }
  GenTlStream* getStream() override { return nullptr; }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  void* getBase() override { return driver.data(); }
  int32_t getSize() override { return int32_t(driver.size()); }
  void* getUserContext() override { return context; }
  // A buffer always reports itself completely filled, whether or not a frame was delivered.
  int32_t getSizeFilled() override { return int32_t(driver.size()); }
  bool hasNewData() override { return true; }
  bool isQueued() override { return queued; }
  bool isAcquiring() override { return false; }
  bool isIncomplete() override { return false; }
  bool isImagePresent() override { return true; }
  bool containsChunkData() override { return false; }
  bool isDataLargerThanBuffer() override { return false; }
  int32_t getPayloadType() override { return 1; }
  int64_t getImageOffset() override { return 0; }
  GenTlText getFileName() override { return GenTlText(); }
  uint64_t getFrameId() override { return frameId; }
  uint64_t getTimestamp() override { return 0; }
  int32_t getWidth() override { return 8; }
  int32_t getHeight() override { return 4; }
  int32_t getXOffset() override { return 0; }
  int32_t getYOffset() override { return 0; }
  int32_t getXPadding() override { return 0; }
  int32_t getYPadding() override { return 0; }
  uint32_t getPixelFormat() override { return 0x01080001; }
  int32_t getPixelFormatNamespace() override { return 4; }
  int32_t getDeliveredImageHeight() override { return 4; }
  int32_t getDeliveredChunkPayloadSize() override { return 0; }
  uint32_t getChunkLayoutId() override { return 0; }
  void* getUserBase() override { return application.data(); }

  std::vector<uint8_t> driver, application;
  void* context;
  bool queued = false;
  uint64_t frameId = 0;
};

// A stream with announced buffers, an input and an output queue.
class BufferStream : public FakeStream {
 public:
  using FakeStream::FakeStream;
  // The stream owns the buffers that are still announced. Revoked ones have left the list and were
  // deleted then, so none is deleted twice.
  ~BufferStream() override {
    for (FakeBuffer* b : announced) delete b;
  }
  int32_t getBufferCount() override { return int32_t(announced.size()); }
  // An index out of range throws std::out_of_range here instead of returning an error code.
  GenTlBuffer* getBuffer(int32_t index) override { return announced.at(size_t(index)); }
  int32_t allocBuffer(GenTlBuffer** buffer, int32_t size, void* userContext) override {
    // A failed allocation announces nothing and leaves the caller's pointer as it was.
    if (failAlloc) return QXERROR_NO_MEMORY;
    announced.push_back(new FakeBuffer(size, userContext));
    *buffer = announced.back();
    return 0;
  }
  int32_t revokeBuffer(GenTlBuffer* buffer) override {
    auto* b = static_cast<FakeBuffer*>(buffer);
    // The refused buffer stays announced and keeps its place in both queues, as the check comes
    // before any list is touched.
    if (b == refuseRevoke) return QXERROR_BAD_PARAMETER;
    // The buffer has to be an announced one, because erasing at the end position is undefined. It
    // leaves the list and both queues before it is deleted, so no dangling pointer remains in
    // them.
    announced.erase(std::find(announced.begin(), announced.end(), b));
    input.erase(std::remove(input.begin(), input.end(), b), input.end());
    output.erase(std::remove(output.begin(), output.end(), b), output.end());
    delete b;
    return 0;
  }
  int32_t flush(int32_t mode) override {
    log.push_back("flush:" + std::to_string(mode));
    // Mode 4 empties both queues and marks every buffer as not queued. Mode 2 also clears them,
    // then queues every announced buffer again in announcement order. Other modes leave the queues
    // alone and just appear in the log.
    if (mode == 4) {
      for (FakeBuffer* b : announced) b->queued = false;
      input.clear();
      output.clear();
    } else if (mode == 2) {
      input.clear();
      output.clear();
      for (FakeBuffer* b : announced) b->queued = true, input.push_back(b);
    }
    return 0;
  }
  int32_t queueBuffer(GenTlBuffer* buffer) override {
    auto* b = static_cast<FakeBuffer*>(buffer);
    b->queued = true;
    input.push_back(b);
    return 0;
  }
  // Delivered buffers come out oldest first. With nothing delivered the caller gets
  // QXERROR_NO_DATA and its pointer is not written.
  int32_t popOutputBuffer(GenTlBuffer** buffer) override {
    if (output.empty()) return QXERROR_NO_DATA;
    *buffer = output.front();
    output.pop_front();
    return 0;
  }
  // The camera fills the oldest queued buffer.
  void deliver(uint64_t frameId) {
    // At least one buffer must be queued, since front() on an empty deque is undefined.
    FakeBuffer* b = input.front();
    input.pop_front();
    // The buffer stops counting as queued before it reaches the output, so one popped from there
    // has to go through queueBuffer before it can be filled again.
    b->queued = false;
    b->frameId = frameId;
    output.push_back(b);
  }
  int32_t readPayloadSize() override { return payloadSize; }
  bool isAcquiring() override { return acquiring; }
  bool canReadPayloadSize() override { return readsPayloadSize; }

  // This list owns the buffers; input, output and refuseRevoke merely point to them.
  std::vector<FakeBuffer*> announced;
  std::deque<FakeBuffer*> input, output;
  std::vector<std::string> log;
  bool failAlloc = false, acquiring = false, readsPayloadSize = false;
  int32_t payloadSize = 0;
  FakeBuffer* refuseRevoke = nullptr;
};

// Fills a queue as its resize would, with two views that are blocks of the
// test (tasks here run in no application process to map into).
inline void primeEventQueue(CameraEventQueue* queue, uint8_t* application, uint8_t* driver) {
  // Each of the two blocks needs room for kPacketCount times kPacketDataBytes bytes. Packet k has
  // the same offset in both, so the views correspond.
  for (int32_t k = 0; k < CameraEventQueue::kPacketCount; ++k) {
    auto* packet = new CameraEventPacket{};
    packet->capacity = CameraEventQueue::kPacketDataBytes;
    packet->free = 1;
    packet->applicationData = application + k * CameraEventQueue::kPacketDataBytes;
    uint8_t* data = driver + k * CameraEventQueue::kPacketDataBytes;
    packet->driverData = data;
    // The packet is filed under its driver address, so it can be found again from the data pointer
    // alone. The same packet also goes on the free list, which makes the whole queue available at
    // the start.
    queue->packets.insert(data, packet);
    queue->freeList.append(packet);
  }
}

}  // namespace QXC::testing
