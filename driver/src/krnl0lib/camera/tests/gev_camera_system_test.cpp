// The GigE Vision classes against the camera model on the virtual wire:
// discovery, opening with control privilege, the heartbeat across the
// camera's time-out, loss and return of the camera, the packet-size probe,
// 1,000 blocks without loss and with injected loss, ForceIP, actions and
// events.
#include "gev_camera_wire.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevport.h"

#include <map>
#include <set>

namespace QXC {
namespace {

using namespace gvsptest;
namespace gev = cameras::gev;

// Host byte order, as controlIp holds it. currentIp is in network order, so the discovery test
// swaps this value before comparing.
constexpr uint32_t kCameraIp = 0xA9FE6401;  // 169.254.100.1
// Seventeen characters with upper-case hex digits. The spelling matters because openDevice
// compares identifiers exactly, and the ForceIP test copies exactly this length.
const char* kCameraId = "02:4F:52:56:00:01";

TEST_F(GevWire, DiscoversOpensAndKeepsControlWithTheHeartbeat) {
  makeCamera(cameraConfig());
  std::vector<uint32_t> errors;
  // The body runs as a real-time task while the host thread advances the virtual clock, so its
  // waits end only because run() keeps stepping time. A failed ASSERT leaves just the lambda;
  // run() still ends, since the task sets its done flag after the body returns.
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    // Task time counts in units of 100 ns, 10,000 to the millisecond, so the 400 ms bound below is
    // 4,000,000 units.
    const int64_t before = _taskMasterTime();
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    EXPECT_GE(_taskMasterTime() - before, 400 * kMs) << "discovery collects for 400 ms";
    ASSERT_EQ(iface.getDeviceCount(), 1) << "the broadcast answer and the unicast one give one entry";
    auto* info = static_cast<GevDeviceInfo*>(iface.getDevice(0));
    EXPECT_STREQ(info->getId().c_str(), kCameraId);
    EXPECT_STREQ(info->getVendor().c_str(), "Orvane Test Cameras");
    EXPECT_STREQ(info->getModel().c_str(), "OTC-GV1");
    EXPECT_STREQ(info->getSerialNumber().c_str(), "OTC0001");
    EXPECT_EQ(info->controlIp, kCameraIp);
    EXPECT_EQ(info->controlPort, 3956);
    EXPECT_EQ(info->currentIp, __builtin_bswap32(kCameraIp)) << "network order";
    EXPECT_EQ(info->getType(), GenTlGevDeviceInfo);
    EXPECT_EQ(info->openStream(GenTlText("STREAM0"), nullptr), QXERROR_NOT_SUPPORTED);

    GenTlDevice* opened = nullptr;
    EXPECT_EQ(iface.openDevice(GenTlText("02:4f:52:56:00:01"), &opened), QXERROR_NOT_FOUND)
        << "identifiers compare exactly";
    ASSERT_EQ(iface.openDevice(GenTlText(kCameraId), &opened), 0);
    auto* device = static_cast<GevDevice*>(opened);
    // The handler only records codes. The vector is declared outside the body and so outlives the
    // device that reports into it.
    device->installErrorHandler(GenTlDeviceErrorHandler([&](GenTlObject*, GenTlErrorEvent* e) {
      errors.push_back(uint32_t(e->getCode()));
      return 0;
    }));
    EXPECT_EQ(camera->registerValue(gev::kCcp), 2u) << "control access";
    EXPECT_EQ(device->controlChannel->accessResult, GevControlChannel::kControl);
    EXPECT_EQ(camera->registerValue(gev::kHeartbeatTimeout), 3000u);
    EXPECT_EQ(camera->controllerIp(), 0xA9FE1A01u);
    EXPECT_STREQ(device->getModel().c_str(), "OTC-GV1");
    EXPECT_EQ(device->getStreamCount(), 1);
    EXPECT_STREQ(device->getStreamName(0).c_str(), "STREAM0");
    EXPECT_STREQ(device->getStreamName(-1).c_str(), "STREAM0");
    EXPECT_EQ(device->versionMajor, 2u);
    EXPECT_EQ(device->getPort()->getUrlCount(), 2) << "no manifest: the two bootstrap URLs";
    EXPECT_NE(std::string(device->getPort()->getUrl(0).c_str()).find("Local:"), std::string::npos);

    // 10 s with the camera's 3 s time-out: control stays.
    sleepFor(10'000 * kMs);
    EXPECT_EQ(camera->heartbeatExpiries(), 0);
    EXPECT_EQ(camera->registerValue(gev::kCcp), 2u);
    EXPECT_TRUE(errors.empty());

    // The camera goes: one lost report; it comes back: one reconnection.
    camera->setPowered(false);
    // The limit is virtual time, so a slow host stretches the wait without making it fail. Loss is
    // noticed some time after power goes, hence a wait on the error list and not a fixed sleep.
    ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }, 20'000 * kMs));
    // Three more seconds without power: a loss reported repeatedly would add entries here and
    // break the exact two-element comparison below.
    sleepFor(3000 * kMs);
    camera->setPowered(true);
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 2; }, 20'000 * kMs));
    // Leaves room for a surplus reconnection report before the list is compared, and for control
    // to be back when the register is read.
    sleepFor(3000 * kMs);
    EXPECT_EQ(errors, (std::vector<uint32_t>{0x102A0000, 0x270F0000}));
    EXPECT_EQ(camera->registerValue(gev::kCcp), 2u) << "control taken again";

    // The device must be destroyed before the last check, because giving up control is part of
    // closing. The interface is still alive at this point.
    delete device;
    EXPECT_EQ(camera->registerValue(gev::kCcp), 0u) << "closing gives control back";
  });
}

// Channel counts are the camera's word: a count past what the bootstrap
// registers hold makes no name per channel.
TEST_F(GevWire, ChannelCountsAreBoundedByTheBootstrapRegisters) {
  cameras::GigeCameraConfig config = cameraConfig();
  // 0x00100000 is 1,048,576 channels. The device must cut this to 512, so the last valid name has
  // index 511, and the seven message channels below become one.
  config.streamChannelCount = 0x00100000;
  config.messageChannelCount = 7;
  makeCamera(config);
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    GenTlDevice* opened = nullptr;
    ASSERT_EQ(iface.openDevice(GenTlText(kCameraId), &opened), 0);
    auto* device = static_cast<GevDevice*>(opened);
    EXPECT_EQ(device->getStreamCount(), 512);
    EXPECT_STREQ(device->getStreamName(511).c_str(), "STREAM511");
    EXPECT_EQ(device->messageChannelCount, 1);
    delete device;
  });
}

// Anyone may answer a discovery: the list stops growing at 256 cameras.
TEST_F(GevWire, DiscoveryKeepsAtMost256Answers) {
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    // The answers go straight into _collect, so neither a link nor wire traffic is involved. Each
    // one needs its own MAC, since repeated answers from one camera share an entry. For i = 299
    // the last two MAC bytes are 0x01 and 0x2B, and the sender is 169.254.2.43.
    for (uint32_t i = 0; i < 300; ++i) {
      // Zeroed on each pass, so the status field reads as success and the fields not set below
      // stay empty. The size is the 8-byte header plus 248 bytes of data.
      uint8_t ack[8 + 248] = {};
      ack[3] = 0x03;  // DISCOVERY_ACK
      ack[5] = 248;   // length
      ack[6] = ack[7] = 0xFF;  // the broadcast request id
      ack[18] = 0x02;  // MAC 02:00:00:00:hi:lo
      ack[22] = uint8_t(i >> 8);
      ack[23] = uint8_t(i);
      GevBroadcastLink::Packet packet{ack, sizeof ack, SocketAddress{ipv4Address(0xA9FE0100 + i), kProtocolUdp, 3956}};
      iface._collect(packet);
    }
    EXPECT_EQ(iface.getDeviceCount(), 256);
  });
}

TEST_F(GevWire, DiscoveryWithoutACameraFindsNothingAfter400Ms) {
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    const int64_t before = _taskMasterTime();
    // An empty result is not an error: refresh returns 0 and still spends the whole collecting
    // time, because it cannot know that no camera will answer.
    EXPECT_EQ(iface.refresh(0), 0);
    EXPECT_GE(_taskMasterTime() - before, 400 * kMs);
    EXPECT_EQ(iface.getDeviceCount(), 0);
    GenTlDevice* d = nullptr;
    EXPECT_EQ(iface.openDevice(GenTlText(kCameraId), &d), QXERROR_NOT_FOUND);
    EXPECT_TRUE(reportedText(QXERROR_NOT_FOUND, "Cannot open camera, camera not found."));
  });
  // A copy, so the fixture's own adapter keeps its IPv4 layer. Creating a link without one must
  // fail and leave the output pointer null.
  GevAdapter none = gev;
  none.ip = nullptr;
  GevBroadcastLink* link = nullptr;
  EXPECT_EQ(GevBroadcastLink::create(&link, none), 0x10377000);
  EXPECT_EQ(link, nullptr);
}

TEST_F(GevWire, ForceIpWaitsForItsAcknowledgeAndActionsReachTheCamera) {
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    QXCameraForceIp record{34, {}, __builtin_bswap32(0xA9FE6464), __builtin_bswap32(0xFFFF0000), 0};
    std::memcpy(record.hardwareId, kCameraId, 17);
    ASSERT_EQ(iface.forceIp(record), 0);
    EXPECT_EQ(camera->ip(), 0xA9FE6464u);
    ASSERT_EQ(iface.refresh(0), 0);
    ASSERT_EQ(iface.getDeviceCount(), 1);
    EXPECT_EQ(static_cast<GevDeviceInfo*>(iface.getDevice(0))->controlIp, 0xA9FE6464u);

    // Another camera's identifier: no answer within 400 ms.
    std::memcpy(record.hardwareId, "02:4F:52:56:00:09", 17);
    const int64_t before = _taskMasterTime();
    EXPECT_EQ(iface.forceIp(record), CAMERA_COMMAND_TIMEOUT);
    EXPECT_GE(_taskMasterTime() - before, 400 * kMs);
    EXPECT_TRUE(reportedText(CAMERA_COMMAND_TIMEOUT, "Camera forceip command timed out."));
    // The record still names the camera that does not exist, so success here can come only from
    // not waiting for an answer.
    record.ip = 0;
    EXPECT_EQ(iface.forceIp(record), 0) << "no acknowledge awaited";

    // The MAC fills the low 48 bits and the number after '#' goes above them: 2 becomes the
    // leading 0x0002.
    EXPECT_EQ(GevInterface::parseCameraName("00:11:22:33:44:55#2"), 0x0002001122334455ull);

    // Actions: the camera's keys are set through its control channel.
    GenTlDevice* opened = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &opened), 0);
    auto* device = static_cast<GevDevice*>(opened);
    // The camera acts on a command only if both keys match and the group masks share a bit. The
    // action below sends mask 0x01 against 0x0F, which share bit 0. The keys must be in place
    // before the broadcast goes out.
    ASSERT_EQ(device->controlChannel->writeReg(gev::kActionDeviceKey, 0x12345678, false), 0);
    ASSERT_EQ(device->controlChannel->writeReg(gev::kActionGroupKey, 0x26, false), 0);
    ASSERT_EQ(device->controlChannel->writeReg(gev::kActionGroupMask, 0x0F, false), 0);
    QXCameraAction action{28, 0x12345678, 0x26, 0x01, 0, 0};
    ASSERT_EQ(iface.broadcastAction(action), 0);
    // The broadcast brings no acknowledge, so the test has to poll the model. The unicast action
    // further down is acknowledged, and its effect is checked at once.
    ASSERT_TRUE(waitUntil([&] { return camera->actions().size() == 1; }, 1000 * kMs));
    action.flags = kCameraActionScheduled;
    // The two 32-bit halves differ, so a time sent with its words exchanged would not compare
    // equal.
    action.actionTime = 0x0000000100000002ull;
    EXPECT_EQ(device->controlChannel->action(&action, false), 0) << "unicast, acknowledged";
    ASSERT_EQ(camera->actions().size(), 2u);
    EXPECT_FALSE(camera->actions()[0].scheduled);
    EXPECT_TRUE(camera->actions()[1].scheduled);
    EXPECT_EQ(camera->actions()[1].time, 0x0000000100000002ull);
    delete device;
  });
}

// Streams blocks from the model into heap buffers and checks every byte of
// the delivered ones; dropped blocks are collected with their codes.
struct Reception {
  // Both maps are keyed by block id. delivered counts arrivals, while dropped keeps the last code
  // reported for a block. badBytes counts buffers whose image differs, not single bytes.
  std::map<uint64_t, int> delivered;
  std::map<uint64_t, uint32_t> dropped;
  int badBytes = 0;
};

class GevStreamWire : public GevWire {
 protected:
  // Runs one complete stream and leaves the results in r. The camera model lives on after the run,
  // so callers can still ask it what was sent and lost. More than the requested number of blocks
  // may be sent, so callers compare with blocksSent() and not with blocks.
  void stream(cameras::GigeCameraConfig config, uint64_t blocks, Reception& r, bool extendedIds = false) {
    makeCamera(config);
    run([&] {
      GevInterface iface(gev);
      GevDevice* device = discoverAndOpen(iface);
      ASSERT_NE(device, nullptr);
      GenTlStream* opened = nullptr;
      ASSERT_EQ(device->openStream(GenTlText("STREAM0"), &opened), 0);
      auto* s = static_cast<GevStream*>(opened);
      EXPECT_EQ(camera->registerValue(gev::kScps), 0x400005DCu) << "1500 bytes found by the probe";
      EXPECT_EQ(camera->registerValue(gev::kScda), 0xA9FE1A01u);
      for (int i = 0; i < 16; ++i) {
        // One byte per pixel: 64 x 48 gives 3,072 bytes.
        auto* b = new HeapBuffer(int32_t(config.width * config.height));
        b->stream = s;
        // The buffer is entered by its base address while the map's mutex is held, and it is
        // linked to its stream and entered before it is queued.
        s->bufferMapMutex.request(0);
        s->announced.insert(reinterpret_cast<uintptr_t>(b->getBase()), b);
        s->bufferMapMutex.release();
        ASSERT_EQ(s->queueBuffer(b), 0);
      }
      s->installBufferHandler(GenTlBufferHandler([&](GenTlStream* st) {
        GenTlBuffer* out = nullptr;
        // Takes out all finished buffers, as one call may find several. Block ids start at 1 and
        // the model's images at 0, hence id - 1. The comparison must come before queueBuffer,
        // which hands the memory back to be overwritten. With 16 buffers for 1,000 blocks,
        // reception depends on this return.
        while (st->popOutputBuffer(&out) == 0) {
          const uint64_t id = out->getFrameId();
          const std::vector<uint8_t> image = camera->imageOf(id - 1);
          if (std::memcmp(image.data(), static_cast<HeapBuffer*>(out)->bytes(), image.size()) != 0) ++r.badBytes;
          ++r.delivered[id];
          st->queueBuffer(out);
        }
        return 0;
      }));
      s->installErrorHandler(GenTlStreamErrorHandler([&](GenTlStream*, GenTlErrorEvent* e) {
        r.dropped[static_cast<GevStreamEventDroppedBlock*>(e)->blockId] = uint32_t(e->getCode());
        return 0;
      }));
      // Set before acquisition starts, so that the whole stream uses one id format. Reading the
      // register back proves that the model accepted the mode.
      if (extendedIds) {
        ASSERT_EQ(device->controlChannel->writeReg(gev::kGvspConfig, gev::kGvspConfigExtendedIds, false), 0);
        ASSERT_EQ(camera->registerValue(gev::kGvspConfig) & gev::kGvspConfigExtendedIds, gev::kGvspConfigExtendedIds);
      }
      // The receiver starts before the camera. In the other order the first blocks could pass
      // unseen, and the tests account for blocks from id 1.
      ASSERT_EQ(s->start(0), 0);
      ASSERT_EQ(device->controlChannel->writeReg(gev::kAcquisitionStart, 1, false), 0);
      ASSERT_TRUE(waitUntil([&] { return camera->blocksSent() >= blocks; }, 60'000 * kMs));
      ASSERT_EQ(device->controlChannel->writeReg(gev::kAcquisitionStop, 1, false), 0);
      // Lets packets still on their way arrive after acquisition has stopped; otherwise the last
      // block could be missing from the count.
      sleepFor(100 * kMs);
      s->stop(false);
      delete s;
      delete device;
    });
  }
  void checkLoss(double rate);
  // Small, frequent images keep the runs short: at 500 per second, 1,000 blocks take about 2 s of
  // virtual time, far below the 60 s limit in stream().
  static cameras::GigeCameraConfig fast(cameras::GigeCameraConfig c) {
    c.width = 64, c.height = 48;
    c.frameRate = 500;
    return c;
  }
};

TEST_F(GevStreamWire, AThousandBlocksArriveCompleteWithoutLoss) {
  Reception r;
  stream(fast(cameraConfig()), 1000, r);
  const uint64_t sent = camera->blocksSent();
  EXPECT_GE(sent, 1000u);
  // The map's size counts distinct ids, so equality means that no sent block is missing.
  EXPECT_EQ(r.delivered.size(), sent);
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.badBytes, 0);
  EXPECT_TRUE(camera->lostPackets().empty());
}

TEST_F(GevStreamWire, ExtendedIdsStreamTheSame) {
  Reception r;
  stream(fast(cameraConfig()), 300, r, true);
  EXPECT_EQ(r.delivered.size(), camera->blocksSent());
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.badBytes, 0);
}

// Every block the model sent whole arrives whole; every block it sent with
// some packets missing is reported with the count of packets that arrived
// (the model's log names the lost ones).
void GevStreamWire::checkLoss(double rate) {
  cameras::GigeCameraConfig c = fast(cameraConfig());
  c.lossRate = rate;
  c.lossSeed = 26;
  Reception r;
  stream(c, 1000, r);
  const uint64_t sent = camera->blocksSent();
  // 64 x 48 bytes in 1464-byte packets: leader, 3 payload packets, trailer.
  const uint32_t packets = 5;
  std::map<uint64_t, uint32_t> lost;
  // Turns the model's list of lost packets into a count per block. Blocks without an entry were
  // sent whole.
  for (const auto& l : camera->lostPackets()) ++lost[l.blockId];
  EXPECT_FALSE(lost.empty());
  int whole = 0, reported = 0;
  for (uint64_t b = 1; b < sent; ++b) {  // the last block has no successor to report it
    if (lost.count(b) == 0) {
      EXPECT_EQ(r.delivered.count(b), 1u) << "block " << b;
      EXPECT_EQ(r.dropped.count(b), 0u) << "block " << b;
      ++whole;
    } else if (lost[b] < packets) {
      EXPECT_EQ(r.delivered.count(b), 0u) << "block " << b;
      ASSERT_EQ(r.dropped.count(b), 1u) << "block " << b;
      // The low bits of the code hold the number of packets that arrived: with 2 of 5 lost, the
      // code is 0x27130003. A block that lost all 5 meets neither branch, as the receiver saw
      // nothing of it.
      EXPECT_EQ(r.dropped[b], 0x27130000u | (packets - lost[b])) << "block " << b << " stored what arrived";
      ++reported;
    }
  }
  // Together with the next check, this keeps the loop from passing without having tested both
  // kinds of block.
  EXPECT_GT(reported, 0);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(r.badBytes, 0);
  std::printf("loss %.0f%%: %d whole blocks delivered, %d incomplete reported\n", rate * 100, whole, reported);
}

TEST_F(GevStreamWire, OnePercentLoss) { checkLoss(0.01); }
TEST_F(GevStreamWire, TenPercentLoss) { checkLoss(0.10); }

}  // namespace
}  // namespace QXC
