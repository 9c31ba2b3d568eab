// The USB3 Vision classes against the camera model behind the XHCI model:
// discovery by descriptors, opening over the control channel, the manifest
// and its URL, register access through the port, events, and streaming
// blocks into buffers.
#include "u3v_camera_fixture.h"

#include "cpl/tests/reported.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/u3vcontrolchannel.h"
#include "krnl0lib/camera/u3veventchannel.h"
#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/camera/u3vstream.h"
#include "krnl0lib/camera/krnlcameradevice.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;

// Copies the characters into a std::string, so that comparisons go by content and a failure prints
// the text.
std::string text(const GenTlText& t) { return std::string(t.c_str()); }

class U3vCameraSystem : public U3vSystemFixture {};

TEST_F(U3vCameraSystem, DiscoveryKeepsOnlyTheCameraWithItsTexts) {
  XhciUsbNode* camera = attach(1);
  XhciUsbNode* mouse = attach(2);
  XhciUsbNode* storage = attach(3);
  ASSERT_TRUE(camera && mouse && storage);
  U3VInterface iface(nullptr);
  int32_t results[3] = {-1, -1, -1};
  // The camera is examined last. The count of 1 below therefore also shows that the two refused
  // devices left no entry in the interface's list.
  inTask([&] {
    results[0] = iface.examine(mouse);
    results[1] = iface.examine(storage);
    results[2] = iface.examine(camera);
  });
  EXPECT_EQ(results[0], 0x10411000);
  EXPECT_EQ(results[1], 0x10411000);
  EXPECT_TRUE(reported(0x10411000, "Cannot get U3V camera info, invalid descriptors."));
  EXPECT_EQ(results[2], 0);
  ASSERT_EQ(iface.getDeviceCount(), 1);
  GenTlDevice* info = iface.getDevice(0);
  EXPECT_EQ(info->getType(), GenTlU3VDeviceInfo);
  EXPECT_EQ(text(info->getTlType()), "U3V");
  EXPECT_EQ(text(info->getVendor()), "Orvane Imaging");
  EXPECT_EQ(text(info->getModel()), "U3V Model 1");
  EXPECT_EQ(text(info->getSerialNumber()), "U3V0001");
  EXPECT_EQ(text(info->getVersion()), "1.0");
  EXPECT_EQ(text(info->getUserDefinedName()), "bench");
  EXPECT_EQ(text(info->getId()), "ORV-U3V-0001");
  // The pattern is vendor, model, two spaces, then id and serial number in parentheses. The
  // user-defined name "bench" is not part of it.
  EXPECT_EQ(text(info->getDisplayName()), "Orvane Imaging U3V Model 1  (ORV-U3V-0001 : U3V0001)");
  EXPECT_EQ(text(iface.getId()), "TODO: XHCI Controller unique identifier");
  EXPECT_EQ(text(iface.getName()), "TODO: Display name of XHCI Controller");
  // Discovery keeps no USB device open: every node can be claimed again.
  for (XhciUsbNode* n : {camera, mouse, storage}) {
    // claim(true, 0) answers false when nobody held the node before, and it takes the claim in
    // doing so. The claim(false, 0) after it releases the node again.
    EXPECT_FALSE(n->claim(true, 0));
    n->claim(false, 0);
  }
  // The read-only info refuses what needs an open device.
  GenTlStream* stream = nullptr;
  // Starts at 0, the success code, so the checks below pass only if both calls really return the
  // refusal.
  int32_t refused[2] = {};
  inTask([&] {
    refused[0] = info->openStream(GenTlText("x"), &stream);
    refused[1] = info->installEventHandler(GenTlDeviceEventHandler());
  });
  EXPECT_EQ(refused[0], 0x100A0000);
  EXPECT_EQ(refused[1], 0x100A0000);
  EXPECT_TRUE(reported(0x100A0000, "Cannot open camera stream enum on readonly object."));
  GenTlDevice* none = nullptr;
  int32_t missing = 0;
  // openDevice looks the id up among the devices examined before. An unknown id is an error of its
  // own and not a null device with code 0.
  inTask([&] { missing = iface.openDevice(GenTlText("no such GUID"), &none); });
  EXPECT_EQ(missing, 0x101F0000);
  EXPECT_TRUE(reported(0x101F0000, "Cannot open camera, camera not found."));
}

TEST_F(U3vCameraSystem, OpensReadsTheManifestStreamsAndDeliversEvents) {
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  U3VDevice* device = nullptr;
  int32_t opened = -1;
  inTask([&] {
    ASSERT_EQ(iface.examine(node), 0);
    GenTlDevice* d = nullptr;
    opened = iface.openDevice(GenTlText("ORV-U3V-0001"), &d);
    device = static_cast<U3VDevice*>(d);
  });
  ASSERT_EQ(opened, 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getType(), GenTlU3VDevice);
  EXPECT_EQ(text(device->getDisplayName()), "Orvane Imaging U3V Model 1  (ORV-U3V-0001 : U3V0001)");
  EXPECT_EQ(device->maxAckTransferLength, 1024u);
  EXPECT_EQ(device->sirmAddress, cameras::u3v::kSirm);
  EXPECT_EQ(device->eirmAddress, cameras::u3v::kEirm);
  EXPECT_NE(device->eventChannel, nullptr);
  EXPECT_TRUE(camera_->eventsEnabled());
  // The default camera does not ask for an endpoint restart. The U3vCameraVariant configuration
  // below is the opposite case.
  EXPECT_EQ(device->restartEndpointsOnStop, 0);
  // Request ids count from 0 after the channel opened.
  const auto commands = camera_->commands();
  ASSERT_GE(commands.size(), 3u);
  // The index doubles as the expected id: the first three commands the model logged must carry 0,
  // 1 and 2.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(commands[i].requestId, i);

  // The manifest's one file, as a local URL.
  GenTlPort* port = device->getPort();
  ASSERT_EQ(port->getUrlCount(), 1);
  char expected[128];
  // The URL holds file name, address and length, separated by semicolons. Address and length are
  // hexadecimal without a prefix, hence %zx for the size of the model's file.
  std::snprintf(expected, sizeof expected, "local:orvane_imaging_u3v_model_1_1_0.xml;10000;%zx?SchemaVersion=1.1.0",
                camera_->descriptionFile().size());
  EXPECT_EQ(text(port->getUrl(0)), expected);
  // An index of -1 selects the same entry as index 0.
  EXPECT_EQ(port->getUrlEntry(-1), port->getUrlEntry(0));

  std::vector<uint8_t> file(camera_->descriptionFile().size());
  uint32_t width = 0, height = 0;
  int32_t results[4] = {-1, -1, -1, -1};
  inTask([&] {
    // The whole file is requested in one call. The port splits it into pieces that fit the
    // camera's acknowledge maximum, and the comparison below shows that they are joined without
    // gaps.
    results[0] = port->readMem(cameras::u3v::kDescriptionFile, file.data(), int32_t(file.size()));
    const uint32_t w = 400, h = 250;
    results[1] = port->writeMem(cameras::u3v::kWidth, &w, 4, false);
    results[2] = port->writeMem(cameras::u3v::kHeight, &h, 4, false);
    port->readMem(cameras::u3v::kWidth, &width, 4);
    port->readMem(cameras::u3v::kHeight, &height, 4);
    uint8_t beyond[8];
    // The first address past the camera's memory. The camera itself refuses it, and its status
    // comes back converted by cameraStatus.
    results[3] = port->readMem(cameras::u3v::kMemorySize, beyond, 8);
  });
  EXPECT_EQ(results[0], 0) << recentReports();
  EXPECT_EQ(file, camera_->descriptionFile());
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(width, 400u);
  EXPECT_EQ(height, 250u);
  EXPECT_EQ(results[3], int32_t(cameraStatus(cameras::u3v::kStatusInvalidAddress)));

  // 50 blocks through the stream into four buffers, each checked.
  GenTlStream* stream = nullptr;
  std::vector<GenTlBuffer*> buffers;
  std::vector<std::pair<uint32_t, uint64_t>> dropped;
  int delivered = 0, checked = 0, contentErrors = 0;
  int32_t started = -1;
  uint64_t firstId = 0;
  inTask([&] {
    ASSERT_EQ(device->refreshStreams(), 0);
    ASSERT_EQ(device->getStreamCount(), 1);
    EXPECT_EQ(text(device->getStreamName(0)), "ORV-U3V-0001\\STREAM_0");
    ASSERT_EQ(device->openStream(device->getStreamName(0), &stream), 0);
    // The payload size is read after width and height were written, because the buffers must hold
    // a whole image of 400 * 250 = 100000 bytes.
    const int32_t payload = stream->readPayloadSize();
    EXPECT_EQ(payload, 400 * 250);
    for (int i = 0; i < 4; ++i) {
      GenTlBuffer* b = nullptr;
      ASSERT_EQ(stream->allocBuffer(&b, payload, reinterpret_cast<void*>(uintptr_t(i + 1))), 0);
      ASSERT_EQ(stream->queueBuffer(b), 0);
      buffers.push_back(b);
    }
    // Both handlers hold references to locals of the test, which must outlive the stream. The
    // comma expression counts the block and still returns 0.
    stream->installBufferHandler(GenTlBufferHandler([&delivered](GenTlStream*) { return ++delivered, 0; }));
    stream->installErrorHandler(GenTlStreamErrorHandler([&dropped](GenTlStream*, GenTlErrorEvent* e) {
      dropped.emplace_back(uint32_t(e->getCode()), static_cast<U3VStreamEventDroppedBlock*>(e)->blockId);
      return 0;
    }));
    started = stream->start(-1);
    if (started != 0) return;
    // Read once the stream runs and before anything is sent, so it is the id of the first block
    // the loop will receive.
    firstId = camera_->nextBlockId();
    for (int n = 0; n < 50; ++n) {
      if (camera_->sendBlocks(1) != 1) break;
      // Waits until this round's block was handed over: in round n = 0 delivered must reach 1, in
      // round 49 it must reach 50. Sending the next block only then keeps the four buffers from
      // running out.
      settle([&] { return delivered > n; });
      GenTlBuffer* out = nullptr;
      while (stream->popOutputBuffer(&out) == 0) {
        const auto* bytes = static_cast<const uint8_t*>(out->getBase());
        for (uint32_t i = 0; i < uint32_t(out->getSizeFilled()); ++i) {
          if (bytes[i] != cameras::U3vCamera::pixel(out->getFrameId(), i)) {
            ++contentErrors;
            break;
          }
        }
        // The expected id is firstId plus the blocks accepted so far. A lost, repeated or
        // reordered block therefore stops the count, and checked cannot reach 50 afterwards.
        if (out->getSizeFilled() == 400 * 250 && out->getWidth() == 400 && out->getHeight() == 250 &&
            out->getFrameId() == firstId + uint64_t(checked))
          ++checked;
        // The buffer goes back to the stream, so four buffers are enough for 50 blocks.
        stream->queueBuffer(out);
      }
    }
  });
  ASSERT_EQ(started, 0);
  // A payload of 100000 bytes does not fit one transfer of 0x10000 = 65536 bytes. The second
  // transfer takes the remaining 34464, which gives the count of 2 in the next check.
  EXPECT_EQ(camera_->read32(cameras::u3v::kSirm + 0x1C), 0x10000u);  // transfer size
  EXPECT_EQ(camera_->read32(cameras::u3v::kSirm + 0x20), 2u);        // transfer count
  EXPECT_EQ(camera_->read32(cameras::u3v::kSirm + 0x18), 56u);       // leader size, aligned to 8
  EXPECT_EQ(camera_->read32(cameras::u3v::kSirm + 0x2C), 40u);       // trailer size
  EXPECT_TRUE(camera_->streamEnabled());
  EXPECT_EQ(delivered, 50);
  EXPECT_EQ(checked, 50);
  EXPECT_EQ(contentErrors, 0);
  EXPECT_TRUE(dropped.empty());

  // A trailer of another block drops that block; the next one arrives.
  inTask([&] {
    camera_->injectTrailerIdMismatch();
    camera_->sendBlocks(2);
    // Both outcomes are awaited: the drop of the first block, and the second block raising
    // delivered from 50 to 51.
    settle([&] { return !dropped.empty() && delivered >= 51; });
  });
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].first, 0x27101000u);
  EXPECT_EQ(delivered, 51);

  // An event from the camera reaches the installed handler.
  std::atomic<int> events{0};
  uint64_t eventId = 0;
  int32_t dataSize = 0;
  std::string eventName;
  inTask([&] {
    ASSERT_EQ(device->installEventHandler(GenTlDeviceEventHandler([&](GenTlDevice*, GenTlGenApiEvent* e) {
                eventId = e->getEventId();
                dataSize = e->getDataSize();
                eventName = text(e->getEventName());
                // Counted last, after the values were stored, because the waiting loop takes a
                // nonzero count as the sign that they can be read.
                events++;
                return 0;
              })),
              0);
    const uint32_t one = 1;
    // Writing this register makes the camera model send its test event. The handler must be
    // installed before that.
    ASSERT_EQ(port->writeMem(cameras::u3v::kEventGenerate, &one, 4, false), 0);
    // The test takes the controller's events itself here. Wait times are in units of 100 ns, so
    // 10000 is 1 ms and the loop gives up after about one second of the task's time.
    for (int i = 0; i < 1000 && events.load() == 0; ++i) {
      controller_->pollEvents();
      Task::current()->waitForWakeup(10000);
    }
  });
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(eventId, cameras::u3v::kTestEventId);
  EXPECT_EQ(eventName, "9001");
  EXPECT_EQ(dataSize, 16);

  // Stop, flush, revoke and close: the camera's stream and events go off.
  int32_t closing[3] = {-1, -1, -1};
  inTask([&] {
    // The order matters: transfers are stopped first, then the buffers are flushed out of the
    // stream's queues, then they are revoked, and the stream goes before its device.
    closing[0] = stream->stop(false);
    closing[1] = stream->flush(2);
    stream->flush(4);
    // Cleared from -1 first, since OR-ing into -1 would stay -1. After that, any revokeBuffer that
    // fails leaves a nonzero result.
    closing[2] = 0;
    for (GenTlBuffer* b : buffers) closing[2] |= stream->revokeBuffer(b);
    delete stream;
    delete device;
  });
  EXPECT_EQ(closing[0], 0);
  EXPECT_EQ(closing[1], 0);
  EXPECT_EQ(closing[2], 0);
  EXPECT_FALSE(camera_->streamEnabled());
  EXPECT_FALSE(camera_->eventsEnabled());
  EXPECT_FALSE(node->claim(true, 0)) << "the device gave its claim back";
  node->claim(false, 0);
}


// Opens the camera on port 1 inside a task and hands the device over.
U3VDevice* openOnPort1(U3vSystemFixture& f, XhciUsbNode* node, U3VInterface& iface, int32_t* code) {
  // Must run inside a task. The code of the step that failed, or 0, is left in *code, and the
  // caller deletes the device it gets.
  U3VDevice* device = nullptr;
  *code = iface.examine(node);
  if (*code != 0) return nullptr;
  // The id is taken from what examine found and not written out, so the function also serves
  // fixtures with another camera configuration.
  GenTlDevice* d = nullptr;
  *code = iface.openDevice(iface.getDevice(0)->getId(), &d);
  device = static_cast<U3VDevice*>(d);
  (void)f;
  return device;
}

TEST_F(U3vCameraSystem, StreamFaultsOnTheWireAreDroppedOrRecovered) {
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  std::vector<std::pair<uint32_t, uint64_t>> dropped;
  int32_t codes[4] = {-1, -1, -1, -1};
  int delivered = 0;
  inTask([&] {
    int32_t code = -1;
    U3VDevice* device = openOnPort1(*this, node, iface, &code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(device->refreshStreams(), 0);
    GenTlStream* stream = nullptr;
    ASSERT_EQ(device->openStream(device->getStreamName(0), &stream), 0);
    GenTlStream* none = nullptr;
    // Stream names are compared with regard to case: the camera's stream is called STREAM_0, so
    // the lower-case spelling must not be found.
    codes[3] = device->openStream(GenTlText("ORV-U3V-0001\\stream_0"), &none);
    std::vector<GenTlBuffer*> buffers(2);
    // The loop variable is a reference to the pointer, so allocBuffer stores each new buffer in
    // the vector, where the clean-up finds it.
    for (GenTlBuffer*& b : buffers) {
      ASSERT_EQ(stream->allocBuffer(&b, stream->readPayloadSize(), nullptr), 0);
      ASSERT_EQ(stream->queueBuffer(b), 0);
    }
    stream->installBufferHandler(GenTlBufferHandler([&delivered](GenTlStream*) { return ++delivered, 0; }));
    stream->installErrorHandler(GenTlStreamErrorHandler([&dropped](GenTlStream*, GenTlErrorEvent* e) {
      dropped.emplace_back(uint32_t(e->getCode()), static_cast<U3VStreamEventDroppedBlock*>(e)->blockId);
      return 0;
    }));
    // The camera answers the first enable with "stream endpoint halted":
    // the endpoint is cleared and the set-up runs once more.
    camera_->injectHaltOnEnable();
    codes[0] = stream->start(-1);
    // A block cut after its first payload transfer, then a whole one.
    camera_->injectTruncatedBlock();
    // The fault applies to the first block only. Block 1 is cut and dropped, block 2 is delivered,
    // and the wait needs both before the stream is stopped.
    camera_->sendBlocks(2);
    settle([&] { return !dropped.empty() && delivered >= 1; });
    codes[1] = stream->stop(false);
    // A block larger than the only buffer left: dropped when a transfer
    // finds no room.
    stream->flush(2);
    stream->flush(4);
    for (GenTlBuffer* b : buffers) stream->revokeBuffer(b);
    // The old pointers were revoked in the loop above. Replacing them keeps the clean-up at the
    // end from revoking them a second time.
    buffers.assign(1, nullptr);
    // 0x10000 is 65536 bytes, less than the camera's image needs, and no second buffer is queued
    // that could take the block.
    ASSERT_EQ(stream->allocBuffer(&buffers[0], 0x10000, nullptr), 0);
    ASSERT_EQ(stream->queueBuffer(buffers[0]), 0);
    ASSERT_EQ(stream->start(-1), 0);
    camera_->sendBlocks(1);
    settle([&] { return dropped.size() >= 2; });
    stream->stop(false);
    // An alignment of 128 KiB cannot be met.
    camera_->write32(cameras::u3v::kSirm, 17u << 24);
    // The top byte of the register is an exponent: 17 stands for 2^17 = 131072 bytes. start reads
    // it anew each time, so the stream that ran before is now refused without being reopened.
    codes[2] = stream->start(-1);
    // The buffer was queued before the earlier start, so it is flushed before it is revoked
    // although this start failed.
    stream->flush(4);
    for (GenTlBuffer* b : buffers) stream->revokeBuffer(b);
    delete stream;
    delete device;
  });
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[2], 0x10411000);
  EXPECT_TRUE(reported(0x10411000, "Unable to fulfill alignment for U3V stream."));
  EXPECT_EQ(codes[3], 0x101F0000);
  EXPECT_TRUE(reported(0x101F0000, "Cannot open camera stream, stream not found."));
  ASSERT_EQ(dropped.size(), 2u);
  // The two codes tell the causes apart: 0x27130000 for the block that was cut short, 0x27140000
  // for the one that outgrew its buffer.
  EXPECT_EQ(dropped[0], std::make_pair(0x27130000u, uint64_t(1)));
  EXPECT_EQ(dropped[1].first, 0x27140000u);
  // Block ids go on counting across stop and start: the first run used 1 and 2, so the oversized
  // block is 3.
  EXPECT_EQ(dropped[1].second, 3u);
  EXPECT_EQ(delivered, 1);  // block 2
}

class U3vCameraVariant : public U3vSystemFixture {
 protected:
  // Changes values that opening reads from the camera: a response time of 500 ms, no event channel
  // and acknowledges of at most 512 bytes. The test checks what each of them leads to.
  cameras::U3vCameraConfig cameraConfig() override {
    cameras::U3vCameraConfig c;
    c.vendor = "The BAUMER group";
    c.maxResponseMs = 500;
    c.events = false;
    c.maxAckTransfer = 512;
    return c;
  }
};

TEST_F(U3vCameraVariant, OpenFollowsTheCamerasBootstrapRegisters) {
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  int32_t code = -1, handler = -1, read = -1;
  int32_t timeout = 0, maxRead = 0, maxWrite = 0;
  size_t before = 0;
  uint8_t restart = 0;
  bool eventChannel = true;
  std::vector<uint8_t> bytes(1000);
  inTask([&] {
    U3VDevice* device = openOnPort1(*this, node, iface, &code);
    // A failed open only leaves the task here. The ASSERT on code after the task reports it.
    if (device == nullptr) return;
    restart = device->restartEndpointsOnStop;
    eventChannel = device->eventChannel != nullptr;
    handler = device->installEventHandler(GenTlDeviceEventHandler());
    device->controlChannel->getTimeouts(&timeout, nullptr, nullptr);
    maxRead = device->controlChannel->getMaxReadLength();
    maxWrite = device->controlChannel->getMaxWriteLength();
    // Taken after opening, so that the commands of the open are left out and only those of the
    // next read are compared.
    before = camera_->commands().size();
    read = device->getPort()->readMem(cameras::u3v::kDescriptionFile, bytes.data(), 1000);
    delete device;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(restart, 1);
  EXPECT_TRUE(reported(0, "For this U3V camera the stream endpoints will be restarted when acquisition is stopped."));
  EXPECT_FALSE(eventChannel);
  EXPECT_EQ(handler, 0x100A0000);
  EXPECT_TRUE(reported(0x100A0000, "Cannot install camera event handler, no event channel."));
  // Timeouts are in units of 100 ns: 500 ms * 10000 = 5000000.
  EXPECT_EQ(timeout, 5'000'000);  // 500 ms
  // An acknowledge of 512 bytes less its 12-byte header leaves 500, and the largest multiple of 8
  // in that is 496.
  EXPECT_EQ(maxRead, 496);
  // Writes are limited by the command maximum, so the smaller acknowledge maximum does not reduce
  // this value.
  EXPECT_EQ(maxWrite, 1000);
  EXPECT_EQ(read, 0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), camera_->descriptionFile().begin()));
  const auto commands = camera_->commands();
  std::vector<uint32_t> lengths;
  for (size_t i = before; i < commands.size(); ++i) lengths.push_back(commands[i].length);
  // The read of 1000 bytes is split at the limit of 496: two full pieces make 992, and the last
  // one carries the remaining 8.
  EXPECT_EQ(lengths, (std::vector<uint32_t>{496, 496, 8}));
}

// The camera's transfer maximums are its own register values: one that
// leaves a command or acknowledge no room for data fails the access with an
// error instead of looping on pieces of 0 bytes, and the event maximum sizes
// the event buffers only up to a bound.
struct TransferLimits {
  // Goes into the failure messages. It contains spaces, which a test name must not, so the cases
  // are named by their index.
  const char* what;
  uint32_t maxCommand, maxAck;  // as the camera's registers said them
  uint32_t maxEvent;
  int32_t readCode, writeCode;  // an 8-byte read and a 4-byte write
  uint32_t eventBuffer;         // the event link's transfer size
};

class U3vCameraTransferLimits : public U3vSystemFixture, public ::testing::WithParamInterface<TransferLimits> {
 protected:
  // Only the event maximum comes from the configuration, because the event buffers are sized while
  // the camera is opened.
  cameras::U3vCameraConfig cameraConfig() override {
    cameras::U3vCameraConfig c;
    c.maxEventTransfer = GetParam().maxEvent;
    return c;
  }
};

TEST_P(U3vCameraTransferLimits, AccessFailsOrAdvances) {
  const TransferLimits& t = GetParam();
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  int32_t code = -1, read = -1, write = -1;
  uint32_t eventBuffer = 0;
  inTask([&] {
    U3VDevice* device = openOnPort1(*this, node, iface, &code);
    if (device == nullptr) return;
    // Without an event channel or link eventBuffer stays 0, and the comparison at the end fails
    // instead of the test crashing.
    if (device->eventChannel != nullptr && device->eventChannel->link != nullptr) {
      eventBuffer = device->eventChannel->link->transferSize;
    }
    // Set only after the open, which needs working transfers of its own. The reads and writes that
    // follow go by these two fields.
    device->maxCommandTransferLength = t.maxCommand;
    device->maxAckTransferLength = t.maxAck;
    uint64_t size = 0;
    read = device->getPort()->readMem(cameras::u3v::kWidth, &size, 8);
    const uint32_t width = 320;
    write = device->getPort()->writeMem(cameras::u3v::kWidth, &width, 4, false);
    delete device;
  });
  ASSERT_EQ(code, 0) << t.what << ": " << recentReports();
  EXPECT_EQ(read, t.readCode) << t.what;
  EXPECT_EQ(write, t.writeCode) << t.what;
  // The message is looked for only where a failure is expected. Read and write have separate
  // texts, so a case shows which direction was refused.
  if (t.readCode != 0) {
    EXPECT_TRUE(reported(t.readCode, "Cannot read camera memory, maximum transfer length of the camera leaves no room "
                                     "for data."))
        << t.what;
  }
  if (t.writeCode != 0) {
    EXPECT_TRUE(reported(t.writeCode, "Cannot write camera memory, maximum transfer length of the camera leaves no "
                                      "room for data."))
        << t.what;
  }
  EXPECT_EQ(eventBuffer, t.eventBuffer) << t.what;
}

// A read loses 12 bytes of the acknowledge to the header: 20 leaves 8, one register piece, while
// 16 leaves 4, too little for a piece. A write loses 20 bytes of the command to header and
// address: 28 leaves 8, 24 leaves 4. An event maximum of 1000 becomes a buffer of 1024, larger
// ones end at 65536. The value 0xFFFFFFFF covers rounding up in 32 bits, which would wrap to a
// tiny buffer if the bound were applied afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, U3vCameraTransferLimits,
    ::testing::Values(TransferLimits{"acknowledge of 16", 1024, 16, 1000, 0x10410000, 0, 1024},
                      TransferLimits{"acknowledge of 0", 1024, 0, 1000, 0x10410000, 0, 1024},
                      TransferLimits{"acknowledge of 20: a register a piece", 1024, 20, 1000, 0, 0, 1024},
                      TransferLimits{"command of 24", 24, 1024, 1000, 0, 0x10410000, 1024},
                      TransferLimits{"command of 28: a register a piece", 28, 1024, 1000, 0, 0, 1024},
                      TransferLimits{"event maximum of 64 MiB", 1024, 1024, 64u << 20, 0, 0, 64 * 1024},
                      TransferLimits{"event maximum of 4 GiB - 1", 1024, 1024, 0xFFFFFFFF, 0, 0, 64 * 1024}),
    [](const ::testing::TestParamInfo<TransferLimits>& info) { return std::to_string(info.index); });

TEST_F(U3vCameraSystem, TheCameraObjectBuildsItsNodeMapFromTheManifest) {
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  int32_t attached = -1, set[2] = {-1, -1}, got = -1;
  int64_t payload = 0;
  bool nodeMap = false;
  inTask([&] {
    int32_t code = -1;
    U3VDevice* device = openOnPort1(*this, node, iface, &code);
    ASSERT_EQ(code, 0);
    auto* camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0u);
    // The camera object takes the device over: only camera is deleted below, and that also closes
    // the device's event channel.
    attached = camera->attachDevice(device);
    nodeMap = camera->nodeMap != nullptr;
    const int64_t width = 400, height = 250;
    // Features are set by name with 8-byte integers, whereas the camera's registers are 32 bits
    // wide. The read32 checks below show that the values arrived in the registers.
    set[0] = camera->setFeature("Width", &width, 8);
    set[1] = camera->setFeature("Height", &height, 8);
    got = camera->getFeature("PayloadSize", &payload, 8);
    delete camera;
  });
  EXPECT_EQ(attached, 0);
  EXPECT_TRUE(nodeMap);
  EXPECT_EQ(set[0], 0);
  EXPECT_EQ(set[1], 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(payload, 400 * 250);
  EXPECT_EQ(camera_->read32(cameras::u3v::kWidth), 400u);
  EXPECT_EQ(camera_->read32(cameras::u3v::kHeight), 250u);
  EXPECT_FALSE(camera_->eventsEnabled()) << "closing the camera closed its event channel";
}

TEST_F(U3vCameraSystem, RefreshOnTheRunningControllerFindsOnlyTheCamera) {
  XhciUsbNode* camera = attach(1);
  XhciUsbNode* mouse = attach(2);
  XhciUsbNode* storage = attach(3);
  ASSERT_TRUE(camera && mouse && storage);
  // Drops reports left from attaching, so that the check for a missing message below can only see
  // what refresh and open report.
  ReportedErrors::clear();
  U3VInterface iface(node_);
  int32_t refreshed = -1, opened = -1;
  std::string display;
  inTask([&] {
    refreshed = iface.refresh(0);
    // getDevice(0) needs an entry. On any other count opened stays -1 and the ASSERT after the
    // task shows the count.
    if (iface.getDeviceCount() != 1) return;
    display = text(iface.getDevice(0)->getDisplayName());
    GenTlDevice* d = nullptr;
    opened = iface.openDevice(iface.getDevice(0)->getId(), &d);
    delete d;
  });
  EXPECT_EQ(refreshed, 0);
  ASSERT_EQ(iface.getDeviceCount(), 1);
  EXPECT_EQ(display, "Orvane Imaging U3V Model 1  (ORV-U3V-0001 : U3V0001)");
  EXPECT_EQ(opened, 0);
  // The mouse and the storage device were not examined and stay unclaimed.
  EXPECT_FALSE(reported(0x10411000, "Cannot get U3V camera info, invalid descriptors."));
  for (XhciUsbNode* n : {mouse, storage}) {
    // No claim and no device object on the node: refresh passed over it without opening it.
    EXPECT_EQ(n->claimBits, 0u);
    EXPECT_EQ(n->device, nullptr);
  }
  // An interface on another controller finds nothing here.
  U3VInterface other(mouse);
  int32_t none = -1;
  // The mouse's node stands in the place of the controller, and no camera hangs below it. Finding
  // nothing is not an error: refresh returns 0 and the list stays empty.
  inTask([&] { none = other.refresh(0); });
  EXPECT_EQ(none, 0);
  EXPECT_EQ(other.getDeviceCount(), 0);
}
}  // namespace
}  // namespace orvane_test
