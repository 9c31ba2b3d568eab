// The remote device over a camera of the test's own: the access status from
// the control-channel privilege, the description URLs, read-only opens, and
// the heartbeat that reports a lost privilege and then closes the port.
#include "ZvGenTLEvent.h"
#include "ZvGevRemoteDevice.h"
#include "nxi/nxi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// A camera held in memory stands behind ZvGevRemoteDevice, and the tests change its registers to
// see how access status, URLs and port calls respond. DeviceLike owns the connection event through
// which the heartbeat reports, and the remote device holds a pointer to it, so each test declares
// the device first and it is destroyed last. The heartbeat works alongside the test thread, which
// is why the camera's memory is locked and its flags are atomic.
constexpr uint32_t kCcp = 0xA00;
constexpr uint32_t kHeartbeatTimeout = 0x938;
constexpr uint32_t kFirstUrl = 0x200;
constexpr uint32_t kSecondUrl = 0x400;

// Camera memory as big-endian registers and texts; a read of an address
// listed in failing answers the backend's I/O error.
class FakeCamera final : public NXI::CameraBase {
 public:
  FakeCamera() : CameraBase("fake", "Fake camera") {
    setText(kFirstUrl, "Local:fake.xml;10000000;100");
    setText(kSecondUrl, "http://example.invalid/fake.xml");
    setRegister(kHeartbeatTimeout, 200);
    // The camera starts with a privilege that counts as read-write, so an open finds control in
    // place until a test changes the register.
    setRegister(kCcp, 2);
  }
  void setRegister(uint32_t address, uint32_t value) {
    std::lock_guard guard(lock_);
    // The most significant byte goes to the lowest address: 200 is stored as 00 00 00 C8.
    uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    for (int i = 0; i < 4; ++i) memory_[address + i] = bytes[i];
  }
  void setText(uint32_t address, const char* text) {
    std::lock_guard guard(lock_);
    // The loop runs up to and including the length, so the terminating zero is stored too and ends
    // the text for a reader.
    for (size_t i = 0; i <= std::strlen(text); ++i) memory_[address + uint32_t(i)] = uint8_t(text[i]);
  }
  // Zero means that no address fails, so a failure at address 0 cannot be set up with this field.
  std::atomic<uint32_t> failing{0};
  std::atomic<int> heartbeatReads{0};

  uint64_t nativeHandle() override { return 1; }
  void open(int32_t, int32_t) override { open_ = true; }
  int32_t close() override {
    open_ = false;
    return 0;
  }
  bool isOpen() override { return open_; }
  NXI::CameraInfo getCameraInfo() override { return *m_info; }
  std::string getDisplayName() override { return "Fake camera"; }
  void startAcquisition(int32_t) override {}
  void stopAcquisition() override {}
  void abortAcquisition() override {}
  std::vector<NXI::StreamInfo> getDataStreamInfos() override { return {}; }
  std::shared_ptr<NXI::DataStreamInterface> createDataStream(const std::string&) override { return nullptr; }
  int32_t readMemory(uint64_t address, void* buffer, int32_t* length) override {
    // The failure is thrown before the counter and the lock, so a failed read is not counted as a
    // heartbeat time-out read.
    if (failing != 0 && address == failing) throw NXI::IOErrorException("no answer");
    if (address == kHeartbeatTimeout) ++heartbeatReads;
    std::lock_guard guard(lock_);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < *length; ++i) {
      auto it = memory_.find(uint32_t(address) + uint32_t(i));
      // Addresses that were never set read as zero, which lets the tests use address 0 as a
      // harmless port read that succeeds.
      out[i] = it == memory_.end() ? 0 : it->second;
    }
    return 0;
  }
  // Writes report success but change nothing, so the privilege register keeps the value the test
  // gave it, whatever the remote device writes.
  int32_t writeMemory(uint64_t, const void*, int32_t*) override { return 0; }
  int32_t readRegister(uint32_t, uint32_t*, int32_t*) override { return 0; }
  int32_t writeRegister(uint32_t, uint32_t*, int32_t*) override { return 0; }

 private:
  std::atomic<bool> open_{false};
  std::mutex lock_;
  std::map<uint32_t, uint8_t> memory_;
};

// The device module as the heartbeat sees it: the owner of the connection event.
class DeviceLike final : public ZvGenTLModuleBase {
 public:
  DeviceLike() : ZvGenTLModuleBase("device", nullptr) {}
  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t, void*, size_t*) override { return GC_ERR_NOT_IMPLEMENTED; }
  GC_ERROR WritePort(uint64_t, const void*, size_t*) override { return GC_ERR_NOT_IMPLEMENTED; }
  bool IsEventTypeSupported(EVENT_TYPE type) override { return type == kZvEventDeviceConnection; }
};

ZvGevDeviceInfo record() {
  ZvGevDeviceInfo info;
  // Only the id is filled in. It comes back in the connection event, and the heartbeat time-out
  // stays at 0 unless an open reads it from the camera.
  info.deviceID = "fake";
  return info;
}

TEST(RemoteDevice, TheAccessStatusFollowsTheControlChannelPrivilege) {
  auto camera = std::make_shared<FakeCamera>();
  DeviceLike device;
  ZvGevRemoteDevice remote(camera, record(), &device);
  EXPECT_EQ(remote.GetAccessStatus(), DEVICE_ACCESS_STATUS_UNKNOWN) << "camera not open";
  ASSERT_EQ(remote.Open(3), GC_ERR_SUCCESS);
  EXPECT_EQ(remote.Open(3), GC_ERR_RESOURCE_IN_USE);
  struct Case {
    uint32_t ccp;
    DEVICE_ACCESS_STATUS status;
  };
  // The register is compared as a whole value: 6 contains the bit of 2 but does not count as
  // read-write. The status is read afresh on each call, so no new open is needed between cases.
  const Case cases[] = {{1, DEVICE_ACCESS_STATUS_READWRITE},
                        {2, DEVICE_ACCESS_STATUS_READWRITE},
                        {6, DEVICE_ACCESS_STATUS_UNKNOWN},  // control with switch-over
                        {0, DEVICE_ACCESS_STATUS_UNKNOWN}};
  for (const Case& c : cases) {
    camera->setRegister(kCcp, c.ccp);
    EXPECT_EQ(remote.GetAccessStatus(), c.status) << c.ccp;
  }
  // A privilege that cannot be read gives NOACCESS, which keeps a silent camera apart from one
  // that answers with no usable privilege.
  camera->failing = kCcp;
  EXPECT_EQ(remote.GetAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
}

TEST(RemoteDevice, OpenTakesTheTwoDescriptionUrlsAndAReadOnlyOpenCannotWrite) {
  auto camera = std::make_shared<FakeCamera>();
  DeviceLike device;
  ZvGevRemoteDevice remote(camera, record(), &device);
  uint8_t byte = 0;
  size_t size = 1;
  EXPECT_EQ(remote.ReadPort(0, &byte, &size), GC_ERR_NOT_INITIALIZED) << "closed camera first";
  // The open state is checked before the arguments: this null buffer gives GC_ERR_NOT_INITIALIZED
  // now and GC_ERR_INVALID_PARAMETER once the camera is open, at the end of the test.
  EXPECT_EQ(remote.ReadPort(0, nullptr, &size), GC_ERR_NOT_INITIALIZED);
  ASSERT_EQ(remote.Open(2), GC_ERR_SUCCESS);  // DEVICE_ACCESS_READONLY
  EXPECT_EQ(camera->heartbeatReads.load(), 0) << "a read-only open keeps the record's heartbeat time-out";
  EXPECT_EQ(remote.Record().heartbeatTimeoutMs, 0u);
  uint32_t count = 0;
  ASSERT_EQ(remote.GetNumPortURLs(&count), GC_ERR_SUCCESS);
  ASSERT_EQ(count, 2u);
  char url[128];
  INFO_DATATYPE type = 0;
  size = sizeof url;
  ASSERT_EQ(remote.GetPortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(url, "Local:fake.xml;10000000;100");
  size = sizeof url;
  ASSERT_EQ(remote.GetPortURLInfo(1, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
  EXPECT_STREQ(url, "http://example.invalid/fake.xml");
  // The flag starts as true, so the false expected below must have been written by the call.
  bool8_t flag = true;
  size = 1;
  ASSERT_EQ(remote.GetPortInfo(PORT_INFO_ACCESS_WRITE, &type, &flag, &size), GC_ERR_SUCCESS);
  EXPECT_FALSE(flag);
  size = 1;
  EXPECT_EQ(remote.ReadPort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
}

TEST(RemoteDevice, ALostPrivilegeIsReportedAndThenThePortFailsWithIo) {
  auto camera = std::make_shared<FakeCamera>();
  DeviceLike device;
  EVENT_HANDLE handle = nullptr;
  // The event is registered before the remote device opens, so that the status of the first poll
  // has somewhere to go.
  ASSERT_EQ(device.RegisterEvent(kZvEventDeviceConnection, &handle), GC_ERR_SUCCESS);
  std::shared_ptr<ZvGenTLEvent> event = device.FindEvent(handle);
  ZvGevRemoteDevice remote(camera, record(), &device);
  ASSERT_EQ(remote.Open(3), GC_ERR_SUCCESS);
  EXPECT_EQ(remote.Record().heartbeatTimeoutMs, 200u);

  ZvEventDeviceConnectionRecord got{};
  size_t size = sizeof got;
  // The wait ends as soon as the heartbeat delivers; the 5000 ms only limit how long a failing
  // test hangs.
  ASSERT_EQ(event->EventGetData(&got, &size, 5000), GC_ERR_SUCCESS);
  EXPECT_EQ(got.accessStatus, DEVICE_ACCESS_STATUS_READWRITE) << "the first poll finds the privilege";
  EXPECT_STREQ(got.deviceId, "fake");
  uint8_t byte = 0;
  size_t one = 1;
  EXPECT_EQ(remote.ReadPort(0, &byte, &one), GC_ERR_SUCCESS);

  camera->setRegister(kCcp, 0);
  ASSERT_EQ(event->EventGetData(&got, &size, 5000), GC_ERR_SUCCESS);
  EXPECT_EQ(got.accessStatus, DEVICE_ACCESS_STATUS_UNKNOWN) << "the privilege is gone";
  // The heartbeat has ended: the port refuses without asking the camera.
  for (int i = 0; i < 100 && remote.ReadPort(0, &byte, &one) != GC_ERR_IO; ++i) {
    // The event is sent before the port closes, so a read may still succeed for a moment. The loop
    // allows about a second, 100 tries of 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The camera itself would still answer address 0 with a zero, so this error comes from the
  // remote device.
  EXPECT_EQ(remote.ReadPort(0, &byte, &one), GC_ERR_IO);
  EXPECT_EQ(remote.WritePort(0, &byte, &one), GC_ERR_IO);
}

}  // namespace
