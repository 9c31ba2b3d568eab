// Losses and drops counted in the real-time kernel: packets the camera model
// drops on purpose, and a full output image pipe.
#include "backend_fixture.h"

#include <chrono>
#include <mutex>
#include <algorithm>
#include <iterator>
#include <set>
#include <thread>

namespace orvane_test {
namespace {

// Opens backend, adapter and camera; the stream is the test's.
struct Opened {
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  std::shared_ptr<NXI::AcquisitionDeviceVelora> camera;
};

class BackendCounts : public BackendFixture {
 protected:
  Opened openCamera(NXI::GEVBackendVelora& backend) {
    Opened o;
    openBackend(backend);
    backend.updateAdapters();
    backend.createNetworkInterface(&o.adapter, backend.getAdapters());
    o.adapter->open();
    o.adapter->discoverCameras();
    EXPECT_EQ(o.adapter->getCameras().size(), 1u);
    if (o.adapter->getCameras().empty()) return o;
    o.camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(o.adapter->getCameras().front());
    o.camera->open(0, 0);
    auto features = o.camera->getFeatureManager();
    EXPECT_EQ(features->setInt("Width", 64), 0);
    EXPECT_EQ(features->setInt("Height", 48), 0);
    return o;
  }
  void closeAll(NXI::GEVBackendVelora& backend, Opened& o, std::shared_ptr<NXI::DataStreamInterface>& stream) {
    stream->close();
    stream.reset();
    o.camera->close();
    o.adapter->close();
    backend.close();
  }
};

class BackendLoss : public BackendCounts {
 protected:
  cameras::GigeCameraConfig cameraConfig() override {
    cameras::GigeCameraConfig c = BackendCounts::cameraConfig();
    // Slow enough that the stream never runs out of buffers: every missing
    // block is then the camera's doing.
    c.frameRate = 100.0f;
    c.lossRate = 0.01;
    c.lossSeed = 61;
    return c;
  }
};

TEST_F(BackendLoss, LostFramesInTheBlockMatchTheCamerasOwnLog) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  Opened o = openCamera(backend);
  ASSERT_NE(o.camera, nullptr);
  auto stream = o.camera->_createDataStream("DS0", 64, 4096);
  stream->open();
  SharedData* cd = block(o.camera->cameraBlockHandle());
  // The loss counts each loss event carried: lost, then dropped.
  std::mutex seenLock;
  std::vector<std::pair<uint32_t, uint32_t>> lossCounts;
  int streamErrors = 0;
  auto listener = std::make_shared<NXI::EventListenerWrapper>(
      [&](int32_t type, NXI::ModuleInterface* module, NXI::CallbackUserData*) {
        if (type != NXI::NXI_EVT_STREAMEVENT) return;
        NXI::EventData* data = nullptr;
        module->getEventData(type, &data);
        std::lock_guard record(data->mutex);
        std::lock_guard guard(seenLock);
        if (data->id == NXI::kStreamErrorEventId) ++streamErrors;
        if (data->id != NXI::kLossEventId || data->size != 8) return;
        uint32_t counts[2];
        std::memcpy(counts, data->payload.data(), sizeof counts);
        lossCounts.emplace_back(counts[0], counts[1]);
      },
      nullptr, 0);
  stream->registerListener(NXI::NXI_EVT_STREAMEVENT, listener, nullptr);
  stream->startAcquisition();
  o.camera->startAcquisition(0);
  std::set<uint64_t> received;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received.size() < 1000 && std::chrono::steady_clock::now() < limit) {
    std::shared_ptr<NXI::Frame> frame = stream->takeFrame();
    if (frame == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    received.insert(frame->getBlockId());
    stream->releaseFrame(frame);
  }
  o.camera->stopAcquisition();
  // The last images' losses are counted before the stream stops, and their
  // report reaches the listener on a host thread a loaded machine may hold
  // back: wait for the report of the block's count, within a limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto reported = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < reported) {
    {
      std::lock_guard guard(seenLock);
      if (!lossCounts.empty() && lossCounts.back().first == uint32_t(+cd->lostFrames)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stream->stopAcquisition();
  ASSERT_EQ(received.size(), 1000u) << reports();
  const uint64_t first = *received.begin(), last = *received.rbegin();
  std::set<uint64_t> lostByCamera;
  for (const cameras::GigeLostPacket& p : camera_->lostPackets()) {
    if (p.blockId > first && p.blockId < last) lostByCamera.insert(p.blockId);
  }
  std::set<uint64_t> missing;
  for (uint64_t id = first; id <= last; ++id) {
    if (received.count(id) == 0) missing.insert(id);
  }
  EXPECT_GT(lostByCamera.size(), 0u) << "1% of the packets were dropped";
  std::vector<uint64_t> onlyMissing, onlyLost;
  std::set_difference(missing.begin(), missing.end(), lostByCamera.begin(), lostByCamera.end(), std::back_inserter(onlyMissing));
  std::set_difference(lostByCamera.begin(), lostByCamera.end(), missing.begin(), missing.end(), std::back_inserter(onlyLost));
  EXPECT_TRUE(onlyMissing.empty()) << "missing without a camera loss: " << testing::PrintToString(onlyMissing);
  EXPECT_TRUE(onlyLost.empty()) << "broken by the camera but received: " << testing::PrintToString(onlyLost);
  const NXI::StreamStatistics stats = stream->getStatistics();
  EXPECT_EQ(stats.droppedFrames, 0u);
  // Blocks broken before the first received image or after the last are
  // the camera's too; what the kernel counted lies between.
  EXPECT_GE(stats.lostFrames, uint64_t(lostByCamera.size()));
  std::set<uint64_t> allLost;
  for (const cameras::GigeLostPacket& p : camera_->lostPackets()) allLost.insert(p.blockId);
  EXPECT_LE(stats.lostFrames, uint64_t(allLost.size()));
  EXPECT_EQ(stats.lostFrames, +cd->lostFrames);
  std::lock_guard guard(seenLock);
  ASSERT_FALSE(lossCounts.empty());
  // Each report carries the counters as they stood: they never fall, and the
  // last one is the block's.
  for (size_t i = 1; i < lossCounts.size(); ++i) EXPECT_GE(lossCounts[i].first, lossCounts[i - 1].first);
  EXPECT_EQ(lossCounts.back().first, uint32_t(stats.lostFrames));
  EXPECT_EQ(lossCounts.back().second, 0u);
  stream->unregisterListener(NXI::NXI_EVT_STREAMEVENT, listener);
  closeAll(backend, o, stream);
}

TEST_F(BackendCounts, AFullImagePipeCountsDropsAndGivesEachImageBackAtOnce) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  Opened o = openCamera(backend);
  ASSERT_NE(o.camera, nullptr);
  auto stream = o.camera->_createDataStream("DS0", 5, 4096);
  stream->open();
  SharedData* cd = block(o.camera->cameraBlockHandle());
  // Nobody reads the pipe, and it is full before the first image: five
  // records that are no images.
  const QXCameraImage filler{};
  for (int i = 0; i < 5; ++i) {
    int32_t put = 0;
    ASSERT_EQ(QX_putPipe(+cd->hOutputImagePipe, &filler, 1, &put, 0), 0);
    ASSERT_EQ(put, 1);
  }
  o.camera->startAcquisition(0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cd->droppedFrames < 50 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  o.camera->stopAcquisition();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(+cd->droppedFrames, 50u) << reports();
  // Every dropped image went back at once: the driver's five buffers never
  // ran out, so the camera lost no block to a stream without buffers.
  EXPECT_EQ(+cd->lostFrames, 0u);
  EXPECT_EQ(stream->getStatistics().droppedFrames, +cd->droppedFrames);
  int32_t waiting = 0;
  uint8_t scratch[80];
  EXPECT_EQ(QX_getPipe(+cd->hOutputImagePipe, scratch, 0, &waiting, 0), 0);
  EXPECT_EQ(waiting, 5) << "the fillers are all the pipe holds";
  closeAll(backend, o, stream);
}

}  // namespace
}  // namespace orvane_test
