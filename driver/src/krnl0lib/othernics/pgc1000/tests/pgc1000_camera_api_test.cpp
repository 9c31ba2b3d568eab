// A GigE Vision camera model on PGC1000 port 0, streamed as an application
// streams it: the adapter handle opened on the port with QX_openNetworkAdapterEx,
// the camera enumerated and opened, its stream created on the frame grabber's
// receiver (channel 0 with the PGC1000 selector), images taken with
// QX_recvCameraImage and given back, dropped blocks reported to a stream-error
// handler, then the stream, camera and adapter closed by their functions.
#include "pgc1000_stream_fixture.h"

#include "kernel/handle.h"
#include "hw/heap.h"
#include "hw/memory.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/camerasvc.h"
#include "krnl0lib/camera/krnlcamerainterface.h"
#include "krnl0lib/frame/process.h"
#include "nt/object.h"
#include "nt/process.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/network/packetsvc.h"
#include "krnl0lib/realtime/taskapi.h"
#include "qxcamera.h"

#include <array>
#include <cstring>
#include <map>

namespace QXC {
namespace {

constexpr int32_t Q = int32_t(QXF_NO_CHECK);
constexpr int32_t kNoData = 0x170B0000;
constexpr int32_t kStreamErrorHandler = 9;
const char* kCameraId = "02:4F:52:56:00:01";
const uint8_t kHandleIp[12] = {169, 254, 26, 5, 255, 255, 0, 0, 0, 0, 0, 0};

// Keeps the error code and block id of every stream-error record it is
// signalled with.
class DroppedBlocks final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeEvent;
  static constexpr int kRecords = 4096;
  using KrnlSignal::KrnlSignal;
  int32_t signal(CallContext* context, int32_t) override {
    // type, error code, stream handle, camera handle, block id
    uint8_t record[512] = {};
    context->getContext(record);
    context->release();
    const int n = count.load();
    if (n < kRecords) {
      std::memcpy(&codes[size_t(n)], record + 4, 4);
      std::memcpy(&blockIds[size_t(n)], record + 16, 8);
      count.store(n + 1);
    }
    return 0;
  }

  std::array<int32_t, kRecords> codes{};
  std::array<uint64_t, kRecords> blockIds{};
  std::atomic<int> count{0};
};

struct Reception {
  std::map<uint64_t, int> delivered;
  std::map<uint64_t, int32_t> dropped;
  int badBytes = 0;
  int outOfOrder = 0;
};

class Pgc1000CameraApi : public Pgc1000StreamFixture {
 protected:
  static constexpr int kHeapRegions = 16;

  void SetUp() override {
    Pgc1000StreamFixture::SetUp();
    if (HasFatalFailure()) return;
    // The application whose tasks call the functions: buffers are mapped
    // into its memory, and the tasks this thread makes belong to it.
    app_ = windows_->processes().createProcess("app.exe", nt::Token{true, false}, false);
    process_ = std::make_unique<Process>(app_);
    _setThreadTaskProcess(uint64_t(PsGetCurrentThreadId()), process_.get());
    handles_ = std::make_unique<HandleSvc>();
    packets_ = std::make_unique<PacketSvc>();
    cameras_ = std::make_unique<CameraSvc>();
    ASSERT_EQ(openPort(0, port_, holder_), 0) << reports();
    // The functions allocate on real-time tasks from the root heap. Its
    // refill is a Windows timer, which this machine has no Windows processor
    // to run: the heap gets its regions here, at passive level, instead.
    whileAdvancing([&] {
      for (int i = 0; i < kHeapRegions; ++i) memoryRoot_->rootHeap->refill();
    });
    inTask([&] {
      // The connection the handle is opened on: an adapter object whose
      // controller is the port the factory opened.
      base_ = new KrnlNetworkAdapter(kTypeNetworkAdapter, _string<char>(), 0u, _string<char>(), nullptr, nullptr);
      base_->networkAdapter = holder_;
      handles_->publish(base_);
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      ASSERT_EQ(QX_openNetworkAdapterEx(&adapter_, base_->handle, &c, 0), 0) << reports();
      uint8_t ip[12];
      std::memcpy(ip, kHandleIp, sizeof ip);
      ASSERT_EQ(QX_execNetworkCommand(adapter_, 3, ip, 0), 0) << reports();
      ASSERT_EQ(_allocHandle<DroppedBlocks>(&dropped_, _string<char>(), 0u), 0);
    });
    ReportedErrors::clear();
  }
  void TearDown() override {
    camera_.reset();
    run([&] {
      if (dropped_ != nullptr) _close(dropped_, true);
      if (adapter_ != 0) QX_closeNetwork(adapter_, Q);
      if (base_ != nullptr) _close(base_, true);
    });
    cameras_.reset();
    if (holder_) closeAdapter(holder_);
    closeAll();
    // The fixture's tasks belong to the application: they go before it.
    stopTasks();
    whileAdvancing([this] { tasks_.clear(); });
    // The thread settings' map and the services' tables live in driver
    // memory, which the machine's teardown frees: emptied first, the map
    // leaves nothing for the program's exit to destroy.
    _clearTaskSettings();
    process_.reset();
    if (app_ != nullptr) {
      windows_->processes().exitProcess(app_, 0);
      ObDereferenceObject(app_);
    }
    packets_.reset();
    handles_.reset();
    Pgc1000StreamFixture::TearDown();
  }

  // Opens the camera and its frame grabber stream by the functions, takes
  // images until the camera has sent `blocks` blocks, and closes.
  void stream(const cameras::GigeCameraConfig& config, uint64_t blocks, Reception& r) {
    camera_ = std::make_unique<cameras::GigeCameraModel>(wire_, config);
    run([&] {
      QXCameraInfo info{};
      info.structSize = QX_CAMERA_INFO_SIZE;
      ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0) << reports();
      int32_t camera = 0, stream = 0;
      ASSERT_EQ(QX_openCamera(&camera, adapter_, kCameraId, 0), 0) << reports();
      // Buffers of the camera's payload size, more than the card's ring holds.
      ASSERT_EQ(QX_createCameraStream(&stream, camera, 0 | QX_CAMERA_CHANNEL_PGC1000, 16, 0, 0), 0) << reports();
      // The card's stream filter names the camera and the handle's address.
      EXPECT_EQ(model_->peek(0xB000 + 0x08), 0xA9FE1A05u);
      EXPECT_EQ(model_->peek(0xB000 + 0x0C), camera_->ip());
      ASSERT_EQ(QX_installCameraHandler(stream, kStreamErrorHandler, dropped_->handle, 0), 0);
      ASSERT_EQ(QX_startCameraAcquisition(camera, QX_CAMERA_CONTINUOUS, 0), 0) << reports();
      streaming_ = true;
      const uint32_t bytes = config.width * config.height;
      uint64_t lastId = 0;
      auto drain = [&] {
        void* data = nullptr;
        void* block = nullptr;
        int32_t code;
        while ((code = QX_recvCameraImage(stream, &data, &block, Q)) == 0) {
          QXCameraBlock b{};
          std::memcpy(&b, block, sizeof b);
          const uint64_t id = b.blockId;  // the record is packed
          const std::vector<uint8_t> image = camera_->imageOf(id - 1);
          if (b.blockType != 1 || image.size() != bytes || std::memcmp(image.data(), data, bytes) != 0) ++r.badBytes;
          if (id <= lastId) ++r.outOfOrder;
          lastId = id;
          ++r.delivered[id];
          EXPECT_EQ(QX_releaseCameraImage(stream, data, 0), 0);
        }
        EXPECT_EQ(code, kNoData);
      };
      const bool sent = waitUntil(
          [&] {
            drain();
            return camera_->blocksSent() >= blocks;
          },
          60'000 * kMs);
      EXPECT_TRUE(sent) << "heartbeat expiries " << camera_->heartbeatExpiries() << ", acquiring "
                        << camera_->acquiring();
      EXPECT_EQ(QX_stopCameraAcquisition(camera, 0), 0);
      // What was on its way arrives.
      waitUntil(
          [&] {
            drain();
            return false;
          },
          100 * kMs);
      streaming_ = false;
      auto stats = QXCameraStreamStatistics{};
      stats.structSize = 16;
      EXPECT_EQ(QX_execCameraCommand(stream, QX_CAMERA_GET_STREAM_STATISTICS, 0, &stats, nullptr, 0), 0);
      EXPECT_EQ(stats.announced, 16);
      EXPECT_EQ(stats.queued + stats.output, 16) << "no buffer went missing";
      EXPECT_EQ(QX_closeCameraStream(stream, 0), 0);
      EXPECT_EQ(QX_closeCamera(camera, 0), 0);
    });
    for (int i = 0; i < dropped_->count.load(); ++i) r.dropped[dropped_->blockIds[size_t(i)]] = dropped_->codes[size_t(i)];
    EXPECT_EQ(model_->peek(0xB000 + 0x0C), 0u) << "closing the stream closed the card's filter";
  }

  Plc2NicAdapter* port_ = nullptr;
  _Ptr<Device> holder_;
  EPROCESS* app_ = nullptr;
  std::unique_ptr<Process> process_;
  std::unique_ptr<HandleSvc> handles_;
  std::unique_ptr<PacketSvc> packets_;
  std::unique_ptr<CameraSvc> cameras_;
  KrnlNetworkAdapter* base_ = nullptr;
  int32_t adapter_ = 0;
  DroppedBlocks* dropped_ = nullptr;
};

TEST_F(Pgc1000CameraApi, AThousandImagesArriveWholeAndInOrder) {
  Reception r;
  stream(cameraConfig(), 1000, r);
  const uint64_t sent = camera_->blocksSent();
  EXPECT_GE(sent, 1000u);
  EXPECT_EQ(r.delivered.size(), sent);
  for (const auto& [id, times] : r.delivered) EXPECT_EQ(times, 1) << "block " << id;
  EXPECT_TRUE(r.dropped.empty());
  EXPECT_EQ(r.badBytes, 0);
  EXPECT_EQ(r.outOfOrder, 0);
  EXPECT_EQ(uint64_t(model_->blocksCompleted()), sent);
  EXPECT_EQ(model_->blocksDropped(), 0);
  EXPECT_TRUE(camera_->lostPackets().empty());
}

// Every block the camera sent whole arrives as an image; every block that
// lost a packet on the wire reaches the stream-error handler and never the
// application's images.
TEST_F(Pgc1000CameraApi, WithLossEveryIncompleteBlockReachesTheErrorHandler) {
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
    } else if (lost[b] < 5) {  // a block that lost every packet was never seen
      EXPECT_EQ(r.delivered.count(b), 0u) << "block " << b;
      ASSERT_EQ(r.dropped.count(b), 1u) << "block " << b;
      EXPECT_NE(r.dropped[b], 0) << "block " << b << " dropped with its status";
      ++reported;
    }
  }
  EXPECT_GT(reported, 0);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(r.badBytes, 0);
  EXPECT_EQ(r.outOfOrder, 0);
  EXPECT_EQ(model_->blocksDropped(), 0) << "every block found a buffer";
}

}  // namespace
}  // namespace QXC
