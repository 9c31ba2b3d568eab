// Through the backend alone: open the driver and load gevVelora_kernel from
// its PE file, find the I210 and the camera on its wire, open the camera in
// the real-time kernel, set features, stream 1,000 images through the
// output image pipe, stop and close.
#include "backend_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane_test {
namespace {

constexpr int kImages = 1000;

class BackendAcquisition : public BackendFixture {};

TEST_F(BackendAcquisition, DiscoversOpensStreamsAndClosesThroughTheKernelDll) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  openBackend(backend);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_FALSE(agent_.opened.empty());
  EXPECT_NE(agent_.opened.front().find("gevVelora_kernel.dll"), std::string::npos) << agent_.opened.front();
  SharedData* bd = block(backend.getSharedDataHandle());
  ASSERT_NE(bd, nullptr);
  EXPECT_NE(bd->hKernel, 0);
  EXPECT_EQ(uint64_t(uint32_t(bd->hKernel)), backend.nativeHandle());

  backend.updateAdapters();
  const std::vector<NXI::AdapterInfo> adapters = backend.getAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  backend.createNetworkInterface(&adapter, adapters);
  ASSERT_NE(adapter, nullptr);
  adapter->open();
  ASSERT_TRUE(adapter->isOpen()) << reports();
  EXPECT_EQ(uint64_t(uint32_t(bd->hAdapter)), adapter->nativeHandle());
  adapter->discoverCameras();
  const auto cameras = adapter->getCameras();
  ASSERT_EQ(cameras.size(), 1u) << reports();
  auto camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(cameras.front());
  ASSERT_NE(camera, nullptr);
  EXPECT_NE(camera->getDisplayName().find("OTC0001"), std::string::npos) << camera->getDisplayName();

  camera->open(0, 0);
  ASSERT_TRUE(camera->isOpen()) << reports();
  SharedData* cd = block(camera->cameraBlockHandle());
  ASSERT_NE(cd, nullptr);
  EXPECT_EQ(bd->hCamera, camera->nativeVeloraHandle());
  EXPECT_STREQ(cd->cameraName, camera->getCameraInfo().fields[NXI::kCameraInfoId]);
  EXPECT_STREQ(bd->cameraName, cd->cameraName);
  EXPECT_NE(cd->hImageEvent, 0);
  EXPECT_NE(cd->hImageCallBack, 0);
  EXPECT_NE(cd->hCameraEventCallBack, 0);

  auto features = camera->getFeatureManager();
  EXPECT_EQ(features->setInt("Width", 32), 0);
  EXPECT_EQ(features->setInt("Height", 16), 0);
  int64_t width = 0, payload = 0;
  EXPECT_EQ(features->getInt("Width", &width), 0);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(features->getInt("PayloadSize", &payload), 0);
  EXPECT_EQ(payload, 32 * 16);
  NXI::FeatureParameters height;
  EXPECT_EQ(features->getFeatureParameters("Height", &height), 0);
  EXPECT_EQ(height.valueInt, 16);
  EXPECT_GT(height.maximumInt, 16);

  auto stream = camera->_createDataStream("DS0", 16, 4096);
  ASSERT_NE(stream, nullptr);
  stream->open();
  EXPECT_EQ(cd->bufferCount, 16u);
  EXPECT_NE(cd->hStream, 0);
  EXPECT_NE(cd->hOutputImagePipe, 0);
  std::atomic<int> notified{0};
  auto listener = std::make_shared<NXI::EventListenerWrapper>(
      [&](int32_t type, NXI::ModuleInterface*, NXI::CallbackUserData*) {
        if (type == NXI::NXI_EVT_NEWIMAGEDATA) ++notified;
      },
      nullptr, 0);
  stream->registerListener(NXI::NXI_EVT_NEWIMAGEDATA, listener, nullptr);
  stream->startAcquisition();
  camera->startAcquisition(0);

  int received = 0;
  uint64_t firstId = 0, lastId = 0;
  bool consecutive = true, geometry = true;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (received < kImages && std::chrono::steady_clock::now() < limit) {
    std::shared_ptr<NXI::Frame> frame = stream->takeFrame();
    if (frame == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const NXI::ImageFormat f = frame->getImageFormat();
    geometry = geometry && f.width == 32 && f.height == 16 && f.linePitch == 32 && f.channelCount == 1 &&
               f.pixelFormat == 0x01080001;
    if (received == 0) firstId = frame->getBlockId();
    else consecutive = consecutive && frame->getBlockId() == lastId + 1;
    lastId = frame->getBlockId();
    ++received;
    stream->releaseFrame(frame);
  }
  camera->stopAcquisition();
  stream->stopAcquisition();
  EXPECT_EQ(received, kImages) << reports();
  EXPECT_TRUE(consecutive);
  EXPECT_TRUE(geometry);
  EXPECT_GE(notified.load(), kImages);
  EXPECT_GE(firstId, 1u);
  EXPECT_EQ(cd->acquisitionStopped, 1);
  const NXI::StreamStatistics stats = stream->getStatistics();
  EXPECT_EQ(stats.lostFrames, 0u);
  EXPECT_EQ(stats.droppedFrames, 0u);
  EXPECT_EQ(stats.reserved1 + stats.reserved2 + stats.reserved3, 0u);
  EXPECT_GE(cd->lastBlockId, lastId);

  stream->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener);
  stream->close();
  EXPECT_EQ(cd->hStream, 0);
  EXPECT_EQ(cd->hOutputImagePipe, 0);
  stream.reset();
  EXPECT_EQ(camera->close(), 0);
  EXPECT_FALSE(camera->isOpen());
  EXPECT_EQ(camera_->controllerIp(), 0u) << "the camera's control privilege is given back";
  adapter->close();
  backend.close();
  EXPECT_EQ(backend.state(), 0);
}

}  // namespace
}  // namespace orvane_test
