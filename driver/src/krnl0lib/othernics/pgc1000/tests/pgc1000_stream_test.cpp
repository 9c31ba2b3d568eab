// A GigE Vision camera model on the wire of a PGC1000 port, streamed through
// the camera service's GigE Vision stream opened with the frame grabber's
// stream name: the card filters and assembles the blocks, the stream link
// takes them back in order and delivers them; blocks that lost packets on
// the wire are reported as dropped, never delivered.
#include "pgc1000_stream_fixture.h"

#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"
#include "krnl0lib/camera/gevbufferplc2pgc1000.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/gevstreamlinkplc2pgc1000.h"
#include "krnl0lib/network/ethertypedispatcher.h"
#include "krnl0lib/network/macconsumer.h"

#include <map>

namespace QXC {
namespace {

struct Reception {
  std::map<uint64_t, int> delivered;
  std::map<uint64_t, uint32_t> dropped;
  int badBytes = 0;
};

class Pgc1000Stream : public Pgc1000StreamFixture {
 protected:
  void TearDown() override {
    camera_.reset();
    if (holder_) {
      inTask([&] {
        ipRef_.reset();
        macRef_.reset();
      });
      closeAdapter(holder_);
    }
    Pgc1000StreamFixture::TearDown();
  }

  // Port 0 opened through the factory, with IPv4 169.254.26.1/16 on it.
  void openPortWithIp() {
    ASSERT_EQ(openPort(0, adapter_, holder_), 0) << reports();
    inTask([&] {
      macRef_ = _NetRef(new MacConsumer());
      ASSERT_EQ(static_cast<MacConsumer*>(macRef_.get())->attach(adapter_), 0);
      _NetRef dispatcher;
      ASSERT_EQ(macRef_->getDispatcher(NetConsumer::kIpv4, &dispatcher), 0);
      Ipv4Config c{};
      const uint8_t ip[4] = {169, 254, 26, 1}, mask[4] = {255, 255, 0, 0};
      std::memcpy(c.address, ip, 4);
      std::memcpy(c.subnetMask, mask, 4);
      ASSERT_EQ(static_cast<EtherTypeDispatcher*>(dispatcher.get())->createIpv4(&ipRef_, c, true), 0);
    });
    gev_.ip = static_cast<Ipv4*>(ipRef_.get());
    gev_.mac = static_cast<MacConsumer*>(macRef_.get());
    gev_.controller = adapter_;
    gev_.maxFrameSize = adapter_->getMaxFrameSize();
  }

  void stream(const cameras::GigeCameraConfig& config, uint64_t blocks, Reception& r) {
    camera_ = std::make_unique<cameras::GigeCameraModel>(wire_, config);
    GevInterface* iface = nullptr;
    GevDevice* device = nullptr;
    GevStream* s = nullptr;
    // The interface's socket at passive level: its first pools come from
    // Windows memory there.
    onWindowsThread([&] {
      iface = new GevInterface(gev_);
      ASSERT_EQ(iface->createLink(), 0);
    });
    run([&] {
      ASSERT_EQ(iface->refresh(0), 0);
      ASSERT_GE(iface->getDeviceCount(), 1);
      GenTlDevice* d = nullptr;
      ASSERT_EQ(iface->openDevice(iface->getDevice(0)->getId(), &d), 0);
      device = static_cast<GevDevice*>(d);
      GenTlStream* opened = nullptr;
      ASSERT_EQ(device->openStream(GenTlText("STREAM0(PLC2PGC1000)"), &opened), 0) << reports();
      s = static_cast<GevStream*>(opened);
    });
    ASSERT_NE(s, nullptr);
    // The card's stream filter names the camera and this host.
    EXPECT_EQ(model_->peek(0xB000 + 0x08), 0xA9FE1A01u);
    EXPECT_EQ(model_->peek(0xB000 + 0x0C), camera_->ip());
    EXPECT_EQ(model_->peek(0xB000 + 0x10), s->link->localPort());
    EXPECT_EQ(model_->peek(0xB000 + 0x14), 0x5A00000u);
    EXPECT_NE(camera_->registerValue(0x0D04) & 0xFFFF, 0u) << "the probe found a packet size";
    const int32_t bytes = int32_t(config.width * config.height);
    std::vector<GenTlBuffer*> buffers;
    onWindowsThread([&] {
      for (int i = 0; i < 16; ++i) {
        GenTlBuffer* b = nullptr;
        ASSERT_EQ(s->allocBuffer(&b, bytes, nullptr), 0) << reports();
        buffers.push_back(b);
      }
    });
    ASSERT_EQ(buffers.size(), 16u);
    run([&] {
      // The stream goes below even when a step fails.
      [&] {
        for (GenTlBuffer* b : buffers) ASSERT_EQ(s->queueBuffer(b), 0);
        // More buffers than the ring holds wait in the input queue.
        EXPECT_EQ(s->getQueuedCount(), 16);
        s->installBufferHandler(GenTlBufferHandler([&](GenTlStream* st) {
          GenTlBuffer* out = nullptr;
          while (st->popOutputBuffer(&out) == 0) {
            const uint64_t id = out->getFrameId();
            const std::vector<uint8_t> image = camera_->imageOf(id - 1);
            if (out->isIncomplete() || out->getSizeFilled() != int32_t(image.size()) ||
                std::memcmp(image.data(), out->getBase(), image.size()) != 0 || out->getWidth() != int32_t(config.width))
              ++r.badBytes;
            ++r.delivered[id];
            st->queueBuffer(out);
          }
          return 0;
        }));
        s->installErrorHandler(GenTlStreamErrorHandler([&](GenTlStream*, GenTlErrorEvent* e) {
          r.dropped[static_cast<GevStreamEventDroppedBlock*>(e)->blockId] = uint32_t(e->getCode());
          return 0;
        }));
        ASSERT_EQ(s->start(0), 0);
        streaming_ = true;
        ASSERT_EQ(device->controlChannel->writeReg(cameras::gev::kAcquisitionStart, 1, false), 0);
        ASSERT_TRUE(waitUntil([&] { return camera_->blocksSent() >= blocks; }, 60'000 * kMs))
            << "heartbeat expiries " << camera_->heartbeatExpiries() << ", acquiring " << camera_->acquiring();
        ASSERT_EQ(device->controlChannel->writeReg(cameras::gev::kAcquisitionStop, 1, false), 0);
        waitUntil([] { return false; }, 100 * kMs);
      }();
      streaming_ = false;
      s->stop(false);
      EXPECT_EQ(s->flush(4), 0);
      EXPECT_EQ(s->getQueuedCount(), 0) << "the flush took every posted buffer back";
      delete s;
      delete device;
      delete iface;
    });
  }

  Plc2NicAdapter* adapter_ = nullptr;
  _Ptr<Device> holder_;
  _NetRef macRef_, ipRef_;
  GevAdapter gev_;
};

TEST_F(Pgc1000Stream, AThousandBlocksArriveCompleteWithoutLoss) {
  openPortWithIp();
  Reception r;
  stream(cameraConfig(), 1000, r);
  const uint64_t sent = camera_->blocksSent();
  EXPECT_GE(sent, 1000u);
  EXPECT_EQ(r.delivered.size(), sent);
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.badBytes, 0);
  EXPECT_EQ(uint64_t(model_->blocksCompleted()), sent);
  EXPECT_EQ(model_->blocksDropped(), 0);
  EXPECT_TRUE(camera_->lostPackets().empty());
}

// Every block the camera sent whole arrives whole; every block that lost a
// packet on the wire is reported as dropped and never delivered.
TEST_F(Pgc1000Stream, WithLossEveryIncompleteBlockIsReported) {
  openPortWithIp();
  cameras::GigeCameraConfig c = cameraConfig();
  c.lossRate = 0.02;
  c.lossSeed = 64;
  Reception r;
  stream(c, 1000, r);
  const uint64_t sent = camera_->blocksSent();
  std::map<uint64_t, uint32_t> lost;
  for (const auto& l : camera_->lostPackets()) ++lost[l.blockId];
  ASSERT_FALSE(lost.empty());
  int whole = 0, reported = 0;
  for (uint64_t b = 1; b < sent; ++b) {  // the last block has no successor to close it
    if (lost.count(b) == 0) {
      EXPECT_EQ(r.delivered.count(b), 1u) << "block " << b;
      EXPECT_EQ(r.dropped.count(b), 0u) << "block " << b;
      ++whole;
    } else if (lost[b] < 5) {
      EXPECT_EQ(r.delivered.count(b), 0u) << "block " << b;
      EXPECT_EQ(r.dropped.count(b), 1u) << "block " << b;
      ++reported;
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(r.badBytes, 0);
  EXPECT_EQ(model_->blocksDropped(), 0) << "every block found a buffer";
}

TEST_F(Pgc1000Stream, AnOrdinaryAdapterHasNoFrameGrabberStream) {
  GevAdapter plain;
  plain.ip = nullptr;
  SocketConfig config{};
  GevStreamLinkPlc2Pgc1000 link(plain, config, nullptr);
  EXPECT_EQ(uint32_t(link.create()), 0x10460000u);
  EXPECT_TRUE(reported("Cannot create stream link, requires PLC2 PGC1000 adapter"));
}

}  // namespace
}  // namespace QXC
