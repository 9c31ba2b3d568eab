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

class BackendAcquisition : public BackendFixture {
 protected:
  // The backend opened and its one adapter open.
  void openAdapter(NXI::GEVBackendVelora& backend, std::shared_ptr<NXI::NetworkInterfaceBase>* adapter) {
    openBackend(backend);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    backend.updateAdapters();
    backend.createNetworkInterface(adapter, backend.getAdapters());
    (*adapter)->open();
  }
  // Then the one camera on its wire found and opened.
  void openTheCamera(NXI::GEVBackendVelora& backend, std::shared_ptr<NXI::NetworkInterfaceBase>* adapter,
                     std::shared_ptr<NXI::AcquisitionDeviceVelora>* camera) {
    ASSERT_NO_FATAL_FAILURE(openAdapter(backend, adapter));
    (*adapter)->discoverCameras();
    ASSERT_EQ((*adapter)->getCameras().size(), 1u);
    *camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>((*adapter)->getCameras().front());
    (*camera)->open(0, 0);
  }
};

TEST_F(BackendAcquisition, DiscoversOpensStreamsAndClosesThroughTheKernelDll) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  openBackend(backend);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  SharedData* bd = block(backend.getSharedDataHandle());
  ASSERT_NE(bd, nullptr);
  EXPECT_NE(+bd->hKernel, 0);
  EXPECT_EQ(uint64_t(uint32_t(+bd->hKernel)), backend.nativeHandle());

  backend.updateAdapters();
  const std::vector<NXI::AdapterInfo> adapters = backend.getAdapters();
  ASSERT_EQ(adapters.size(), 1u);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  backend.createNetworkInterface(&adapter, adapters);
  ASSERT_NE(adapter, nullptr);
  adapter->open();
  ASSERT_TRUE(adapter->isOpen()) << reports();
  EXPECT_EQ(uint64_t(uint32_t(+bd->hAdapter)), adapter->nativeHandle());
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
  EXPECT_EQ(+bd->hCamera, camera->nativeVeloraHandle());
  EXPECT_STREQ(+cd->cameraName, camera->getCameraInfo().fields[NXI::kCameraInfoId]);
  EXPECT_STREQ(+bd->cameraName, +cd->cameraName);
  EXPECT_NE(+cd->hImageEvent, 0);
  EXPECT_NE(+cd->hImageCallBack, 0);
  EXPECT_NE(+cd->hCameraEventCallBack, 0);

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
  EXPECT_EQ(+cd->bufferCount, 16u);
  EXPECT_NE(+cd->hStream, 0);
  EXPECT_NE(+cd->hOutputImagePipe, 0);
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
  // The camera runs in virtual time, the driver's processors and this loop
  // in the host's: the clock waits while the controller's receive ring runs
  // low or the camera has sent half as many images as there are buffers
  // beyond the last one taken. The count is the camera's, not the driver's:
  // images already on the wire or in the ring still take buffers while the
  // clock stands, and a starved receive path would hide them.
  std::atomic<uint64_t> taken{0};
  ticker_->holdWhile([&] { return receiveRingLow() || camera_->blocksSent() >= taken.load() + 8; });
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
    taken = lastId;
    ++received;
    stream->releaseFrame(frame);
  }
  ticker_->holdWhile(nullptr);
  camera->stopAcquisition();
  stream->stopAcquisition();
  EXPECT_EQ(received, kImages) << reports();
  EXPECT_TRUE(consecutive);
  EXPECT_TRUE(geometry);
  EXPECT_GE(notified.load(), kImages);
  EXPECT_GE(firstId, 1u);
  EXPECT_EQ(+cd->acquisitionStopped, 1);
  const NXI::StreamStatistics stats = stream->getStatistics();
  EXPECT_EQ(stats.lostFrames, 0u);
  EXPECT_EQ(stats.droppedFrames, 0u);
  EXPECT_EQ(stats.reserved1 + stats.reserved2 + stats.reserved3, 0u);
  EXPECT_GE(+cd->lastBlockId, lastId);

  stream->unregisterListener(NXI::NXI_EVT_NEWIMAGEDATA, listener);
  stream->close();
  EXPECT_EQ(+cd->hStream, 0);
  EXPECT_EQ(+cd->hOutputImagePipe, 0);
  stream.reset();
  EXPECT_EQ(camera->close(), 0);
  EXPECT_FALSE(camera->isOpen());
  EXPECT_EQ(camera_->controllerIp(), 0u) << "the camera's control privilege is given back";
  adapter->close();
  backend.close();
  EXPECT_EQ(backend.state(), 0);
}

// Each of the DLL's exports refuses a call without a block, on the real-time
// task the driver runs it on, and changes nothing.
TEST_F(BackendAcquisition, EveryExportRefusesACallWithoutABlock) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  openBackend(backend);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const int32_t kernel = int32_t(backend.nativeHandle());
  for (const char* name : {"_initFunctionCamera", "_exitFunctionCamera", "_initFunctionDataStream",
                           "_exitFunctionDataStream"}) {
    EXPECT_EQ(QX_execKernelFunctionEx(kernel, name, 0, 0, 0x8000 | QXF_KERNEL_EXEC), int32_t(QXERROR_NOT_SUPPORTED))
        << name;
  }
  backend.close();
}

// An opened camera's features, timings and streams through the backend.
TEST_F(BackendAcquisition, FeaturesTimingsAndStreamInfosOfAnOpenCamera) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  ASSERT_NO_FATAL_FAILURE(openAdapter(backend, &adapter));
  adapter->open();  // a second open changes nothing
  adapter->discoverCameras();
  ASSERT_EQ(adapter->getCameras().size(), 1u);
  auto camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(adapter->getCameras().front());
  auto features = camera->getFeatureManager();
  int64_t value = 0;
  EXPECT_NE(features->getInt("Width", &value), 0) << "no camera handle yet: the driver refuses handle 0";

  camera->open(0, 0);
  const int32_t handle = camera->nativeVeloraHandle();
  camera->open(0, 0);
  EXPECT_EQ(camera->nativeVeloraHandle(), handle) << "a second open does nothing";
  // The heartbeat time-out was raised fivefold by the open.
  uint32_t ack = 0, retries = 0, heartbeat = 0;
  ASSERT_EQ(camera->getControlChannelTimings(&ack, &retries, &heartbeat), 0);
  EXPECT_GT(heartbeat, 0u);
  EXPECT_EQ(heartbeat % 5, 0u);
  ASSERT_EQ(camera->setControlChannelTimings(0, 0, 3000), 0);
  uint32_t ack2 = 0, retries2 = 0, heartbeat2 = 0;
  ASSERT_EQ(camera->getControlChannelTimings(&ack2, &retries2, &heartbeat2), 0);
  EXPECT_EQ(heartbeat2, 3000u);
  EXPECT_EQ(ack2, ack);
  EXPECT_EQ(retries2, retries);

  // An enumeration set by its entry's name, a string read, and the type
  // number of a feature that has no range.
  EXPECT_EQ(features->setString("PixelFormat", "Mono8"), 0);
  std::string text;
  EXPECT_EQ(features->getString("PixelFormat", &text), 0);
  EXPECT_EQ(text, "Mono8");
  EXPECT_EQ(features->setString("PixelFormat", "NoSuchFormat"), 0) << "an unknown entry does nothing";
  EXPECT_EQ(features->getString("PixelFormat", &text), 0);
  EXPECT_EQ(text, "Mono8");
  NXI::FeatureParameters untouched;
  untouched.valueInt = 77;
  EXPECT_EQ(features->getFeatureParameters("PixelFormat", &untouched), 3) << "an enumeration's type";
  EXPECT_EQ(untouched.valueInt, 77);
  EXPECT_THROW(features->reserved1("Width"), std::runtime_error);

  const auto infos = camera->getDataStreamInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_STREQ(infos[0].id, "DS0");
  // A stream made with the camera's defaults; announced buffers grow it.
  auto stream = camera->createDataStream("DS0");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->getBufferCount(), 5u);
  EXPECT_EQ(stream->getBufferSize(), 1024u);
  stream->open();
  for (int i = 0; i < 3; ++i) stream->announceBuffer(2048);
  SharedData* cd = block(camera->cameraBlockHandle());
  EXPECT_EQ(stream->getBufferCount(), 8u);
  EXPECT_EQ(+cd->bufferCount, 8u);
  EXPECT_EQ(+cd->bufferSize, 2048u);
  EXPECT_EQ(stream->takeFrame(), nullptr);
  EXPECT_THROW(stream->stopAcquisition(), NXI::InvalidStateException);
  stream->close();
  stream.reset();
  EXPECT_EQ(camera->close(), 0);
  EXPECT_THROW(camera->close(), NXI::InvalidStateException);
  adapter->close();
  EXPECT_THROW(adapter->close(), NXI::InvalidStateException);
  backend.close();
}

// The camera exit stops at a camera that does not close: it zeroes the
// camera's handle, returns that failure and leaves callbacks and events.
TEST_F(BackendAcquisition, ACameraExitStopsAtACameraThatDoesNotClose) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  std::shared_ptr<NXI::AcquisitionDeviceVelora> camera;
  ASSERT_NO_FATAL_FAILURE(openTheCamera(backend, &adapter, &camera));
  SharedData* cd = block(camera->cameraBlockHandle());
  const int32_t realCamera = cd->hCamera;
  const int32_t callBacks[4] = {cd->hImageCallBack, cd->hCameraEventCallBack, cd->hLossCallBack,
                                cd->hStreamEventCallBack};
  cd->hCamera = 0x7FFF;  // names nothing of this process
  const int32_t result =
      QX_execKernelFunctionEx(cd->hKernel, "_exitFunctionCamera", camera->cameraBlockHandle(), 0, 0x8000 | QXF_KERNEL_EXEC);
  EXPECT_NE(result, 0);
  EXPECT_EQ(+cd->hCamera, 0);
  const int32_t after[4] = {cd->hImageCallBack, cd->hCameraEventCallBack, cd->hLossCallBack, cd->hStreamEventCallBack};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(after[i], callBacks[i]) << "callback " << i;
  EXPECT_NE(+cd->hImageEvent, 0);
  // With the real camera back in the block the exit runs through.
  cd->hCamera = realCamera;
  EXPECT_EQ(camera->close(), 0);
  EXPECT_EQ(camera_->controllerIp(), 0u);
  adapter->close();
  backend.close();
}

// A camera that goes away while acquiring: the driver's camera error reaches
// the kernel DLL's camera-event callback, the block's event slot and the
// camera module's listeners as an error event.
TEST_F(BackendAcquisition, ACameraErrorReachesTheCamerasListeners) {
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  std::shared_ptr<NXI::AcquisitionDeviceVelora> camera;
  ASSERT_NO_FATAL_FAILURE(openTheCamera(backend, &adapter, &camera));
  SharedData* cd = block(camera->cameraBlockHandle());
  EXPECT_EQ(+cd->cameraEventIndex, 0) << "no event yet";
  std::atomic<int> errors{0};
  uint64_t id = 0;
  uint64_t size = 0;
  auto listener = std::make_shared<NXI::EventListenerWrapper>(
      [&](int32_t type, NXI::ModuleInterface* module, NXI::CallbackUserData*) {
        if (type != NXI::NXI_EVT_ERROR) return;
        NXI::EventData* data = nullptr;
        module->getEventData(type, &data);
        std::lock_guard guard(data->mutex);
        id = data->id;
        size = data->size;
        ++errors;
      },
      nullptr, 0);
  camera->registerListener(NXI::NXI_EVT_ERROR, listener, nullptr);
  camera->startAcquisition(0);
  camera_->setPowered(false);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (errors.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(errors.load(), 0) << reports();
  EXPECT_EQ(id, NXI::kCameraErrorEventId);
  EXPECT_EQ(size, 1028u);
  const int8_t index = cd->cameraEventIndex;
  EXPECT_TRUE(index == 0 || index == 1);
  uint32_t error = 0;
  std::memcpy(&error, reinterpret_cast<const uint8_t*>(cd) + offsetof(SharedData, cameraEvents) +
                          size_t(index) * sizeof(SharedCameraEvent) + 8,
              sizeof error);
  EXPECT_NE(error, 0u) << "the slot carries the camera error's code";
  camera->unregisterListener(NXI::NXI_EVT_ERROR, listener);
  try {
    camera->stopAcquisition();
  } catch (const NXI::GenericException&) {
    // The camera is gone: its stop may fail.
  }
  camera->close();
  adapter->close();
  backend.close();
}

// Two cameras on one adapter stream at once, each through its own camera
// block, kernel stream and image pipe.
TEST_F(BackendAcquisition, TwoCamerasStreamAtOnceEachIntoItsOwnPipe) {
  cameras::GigeCameraConfig second = cameraConfig();
  second.mac = {0x02, 0x4F, 0x52, 0x56, 0x00, 0x02};
  second.ip = 0xA9FE6402;  // 169.254.100.2
  second.serial = "OTC0002";
  cameras::GigeCameraModel other(wire_, second);
  win32::ProcessThread in(*app_);
  NXI::GEVBackendVelora backend(false, true, kFolder);
  std::shared_ptr<NXI::NetworkInterfaceBase> adapter;
  ASSERT_NO_FATAL_FAILURE(openAdapter(backend, &adapter));
  // Both answer within the search's three seconds.
  adapter->searchCameras(3, false);
  auto found = adapter->getCameras();
  ASSERT_EQ(found.size(), 2u) << reports();
  struct Stream {
    std::shared_ptr<NXI::AcquisitionDeviceVelora> camera;
    std::shared_ptr<NXI::DataStreamInterface> stream;
    int64_t width;
    int received = 0, wrong = 0;
  };
  std::vector<Stream> streams(2);
  for (size_t i = 0; i < 2; ++i) {
    streams[i].camera = std::dynamic_pointer_cast<NXI::AcquisitionDeviceVelora>(found[i]);
    streams[i].width = 16 + 16 * int64_t(i);
    streams[i].camera->open(0, 0);
    ASSERT_TRUE(streams[i].camera->isOpen()) << reports();
    auto features = streams[i].camera->getFeatureManager();
    ASSERT_EQ(features->setInt("Width", streams[i].width), 0);
    ASSERT_EQ(features->setInt("Height", 8), 0);
    streams[i].stream = streams[i].camera->_createDataStream("DS0", 16, 4096);
    streams[i].stream->open();
  }
  EXPECT_NE(streams[0].camera->cameraBlockHandle(), streams[1].camera->cameraBlockHandle());
  for (Stream& s : streams) {
    s.stream->startAcquisition();
    s.camera->startAcquisition(0);
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((streams[0].received < 500 || streams[1].received < 500) && std::chrono::steady_clock::now() < limit) {
    bool any = false;
    for (Stream& s : streams) {
      auto frame = s.stream->takeFrame();
      if (frame == nullptr) continue;
      any = true;
      if (frame->getImageFormat().width != uint32_t(s.width)) ++s.wrong;
      ++s.received;
      s.stream->releaseFrame(frame);
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Stream& s : streams) {
    s.camera->stopAcquisition();
    s.stream->stopAcquisition();
    EXPECT_GE(s.received, 500) << reports();
    EXPECT_EQ(s.wrong, 0) << "every image of a stream comes from its own camera";
    EXPECT_EQ(s.stream->getStatistics().droppedFrames, 0u);
    s.stream->close();
    s.stream.reset();
    EXPECT_EQ(s.camera->close(), 0);
  }
  EXPECT_EQ(other.controllerIp(), 0u);
  EXPECT_EQ(camera_->controllerIp(), 0u);
  adapter->close();
  backend.close();
}

}  // namespace
}  // namespace orvane_test
