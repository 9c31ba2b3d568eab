// The camera functions on an opened camera of the wire: opening by the ids
// enumeration gives (any case, "#0"), streaming the model's images into the
// stream's buffers, every command against every kind of target, feature
// configuration by name, and the camera's end with its adapter.
#include "camera_service_wire.h"
#include "cpl/executioncontext.h"
#include "hw/percpu.h"
#include "cameras/gige/gige_bootstrap.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/genicam/nodemap.h"
#include "nt/mm.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace QXC {
namespace {

namespace gev = cameras::gev;
// Passed where a test looks at the return code alone and not at the reported text. One argument
// row below uses it to show that a refused record is then reported without text.
constexpr int32_t Q = int32_t(QXF_NO_CHECK);
const char* kCameraId = "02:4F:52:56:00:01";
constexpr int32_t kNotFound = 0x101F0000;
// For the receive functions this means an empty queue. The receive loops below take it as a reason
// to wait, not as a failure.
constexpr int32_t kNoData = 0x170B0000;

// Builds a zeroed record whose first four bytes hold the given size. The size is an argument
// rather than sizeof, so that tests can also build records with a size the driver must refuse,
// such as 400 or 44.
template <typename Record>
Record sized(int32_t size) {
  // The size is copied bytewise because Record is a template parameter; this relies on the size
  // field being the first member.
  Record r{};
  std::memcpy(&r, &size, sizeof size);
  return r;
}

// Holds the handles that most tests share and the usual way to an opened camera. The adapter comes
// from the base fixture.
class CameraFunctions : public CameraServiceWire {
 protected:
  // Enumerates and opens the model camera (inside a body).
  void openCamera(int32_t flags = 0) {
    // Enumerating first puts the camera on the adapter's list, so the open that follows finds it
    // there without a renewal. A fatal assertion here returns to the test body, which then goes
    // on.
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    ASSERT_EQ(QX_openCamera(&camera_, adapter_, kCameraId, flags), 0);
    ASSERT_NE(camera_, 0);
  }
  // Gives the kernel object behind the handle, for checks the public functions don't offer. The
  // result is a hold on the object, so it shouldn't be kept across a close.
  _Held<KrnlCameraDevice> cameraObject() { return _referenceHandleAs<KrnlCameraDevice>(camera_); }

  // Zero means no handle. These are members so that the helper above and the lambdas of a test
  // work on the same handles.
  int32_t camera_ = 0;
  int32_t stream_ = 0;
};

// Covers the normal life of a stream: open, configure, create the stream, receive and release
// images, stop, close. Image contents are compared byte for byte with what the model says it sent.
TEST_F(CameraFunctions, OpensByAnyCaseAndSubIndexZeroAndStreamsTheModelsImages) {
  makeCamera(cameraConfig());
  RecordingSignal* images = newSignal();
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    // Lower-case hex digits and an explicit sub-index 0 must name the same camera as the plain
    // upper-case id.
    ASSERT_EQ(QX_openCamera(&camera_, adapter_, "02:4f:52:56:00:01#0", 0), 0);
    ASSERT_NE(camera_, 0);
    // The width is changed before the stream exists, because buffers created with size 0 take the
    // payload size that holds at that moment: 32 * 48 = 1536 bytes.
    int64_t width = 32;
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_SET, "Width", 0, &width, 8, 0), 0);
    int64_t payload = 0;
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "PayloadSize", 0, &payload, 8, 0), 0);
    EXPECT_EQ(payload, 32 * 48);
    // Buffers of the camera's payload size.
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 4, 0, 0), 0);
    ASSERT_NE(stream_, 0);
    // Before acquisition starts, all four buffers are announced and waiting to be filled, and none
    // is ready for output.
    auto stats = sized<QXCameraStreamStatistics>(16);
    ASSERT_EQ(QX_execCameraCommand(stream_, QX_CAMERA_GET_STREAM_STATISTICS, 0, &stats, nullptr, 0), 0);
    EXPECT_EQ(stats.announced, 4);
    EXPECT_EQ(stats.queued, 4);
    EXPECT_EQ(stats.output, 0);
    // Type 1 is the stream's image handler. It is installed before acquisition starts, so the
    // first image is already counted.
    ASSERT_EQ(QX_installCameraHandler(stream_, 1, images->handle, 0), 0);
    ASSERT_EQ(QX_startCameraAcquisition(camera_, QX_CAMERA_CONTINUOUS, 0), 0);
    int received = 0;
    uint64_t lastId = 0;
    // Receives first and waits only when the queue is empty. Six images through four buffers also
    // prove that released buffers are used again.
    while (received < 6) {
      void* data = nullptr;
      void* block = nullptr;
      const int32_t code = QX_recvCameraImage(stream_, &data, &block, Q);
      if (code == kNoData) {
        // The signal's count runs ahead of the images taken so far. With two received, for
        // example, the wait ends when the third has been signalled.
        ASSERT_TRUE(waitUntil([&] { return images->count.load() > received; }, 2000 * kMs)) << "no image came";
        continue;
      }
      ASSERT_EQ(code, 0);
      // The block is handed out as an untyped pointer, so its contents are copied into a local
      // record before they are read.
      QXCameraBlock b{};
      std::memcpy(&b, block, sizeof b);
      EXPECT_EQ(b.blockType, 1);
      EXPECT_EQ(b.driverMemory, reinterpret_cast<uint64_t>(data)) << "a task gets the driver's view";
      // Ids must rise but needn't be consecutive, so a dropped image doesn't fail the test.
      EXPECT_GT(b.blockId, lastId);
      lastId = b.blockId;
      // Block ids start at 1 while the model counts its images from 0, so block 1 is compared with
      // image 0.
      const std::vector<uint8_t> expected = camera->imageOf(b.blockId - 1);
      ASSERT_EQ(expected.size(), size_t(32 * 48));
      EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0) << "block " << b.blockId;
      // The data address identifies the buffer to give back. Without this call the stream would
      // run out of buffers after the fourth image.
      ASSERT_EQ(QX_releaseCameraImage(stream_, data, 0), 0);
      ++received;
    }
    EXPECT_EQ(QX_stopCameraAcquisition(camera_, 0), 0);
    uint8_t foreign[16];
    // A valid address that belongs to no buffer must be refused; otherwise memory of the caller
    // would be queued for the camera to fill.
    EXPECT_NE(QX_releaseCameraImage(stream_, foreign, Q), 0) << "not a buffer of the stream";

    // Closing the camera closes its stream.
    ASSERT_EQ(QX_closeCamera(camera_, 0), 0);
    ReportedErrors::clear();
    // The stream's handle went with its camera, so closing it now fails at the handle lookup and
    // not in the stream.
    EXPECT_EQ(QX_closeCameraStream(stream_, 0), 0x10111000);
    EXPECT_TRUE(reported(0x10111000, "Invalid handle for 1st parameter 'hStream'"));
  });
  // Every image received must have been signalled. More signals are fine, since images may arrive
  // after the sixth was taken.
  EXPECT_GE(images->count.load(), 6);
}

// The adapter keeps a list of cameras. The test fills it while no camera exists, then adds one, so
// that only a renewal of the list can find it.
TEST_F(CameraFunctions, AnUnlistedCameraIsFoundByARenewalUnlessRefreshIsOff) {
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    EXPECT_EQ(QX_enumCameras(adapter_, 0, &info, Q), kNotFound) << "no camera yet";
  });
  makeCamera(cameraConfig());
  run([&] {
    // Starts at -1, so that the 0 checked below must have been written by the failing call.
    int32_t h = -1;
    ReportedErrors::clear();
    // With the flag the open uses the list as it stands, which is still the empty one from the
    // first body.
    EXPECT_EQ(QX_openCamera(&h, adapter_, kCameraId, QXF_CAMERA_NO_REFRESH), kNotFound);
    EXPECT_EQ(h, 0) << "no camera: the output handle is 0";
    EXPECT_TRUE(reported(kNotFound, "Cannot open camera, camera not found."));
    // This record shares its name with the namespace alias and hides it inside this body. Of its
    // fields only the size and the hardware address text are filled in, and that is enough to find
    // the camera.
    auto gev = sized<QXCameraInfoGev>(378);
    std::snprintf(gev.macText, sizeof gev.macText, "%s", kCameraId);
    ASSERT_EQ(QX_openCameraEx(&camera_, adapter_, &gev, 0), 0) << "the second attempt after a renewal";
    ASSERT_NE(camera_, 0);
    // The same command accepts three record layouts and picks one by the size field. This is the
    // largest, which also carries the vendor name and the version.
    auto ex = sized<QXCameraInfoGevEx>(516);
    ASSERT_EQ(QX_execCameraCommand(camera_, QX_CAMERA_GET_INFO, 0, &ex, nullptr, 0), 0);
    EXPECT_STREQ(ex.hardwareId, kCameraId);
    EXPECT_STREQ(ex.vendorName, "Orvane Test Cameras");
    EXPECT_EQ(ex.versionMajor, 2u);
  });
}

// Closes from the top: only the adapter is closed by hand, and the camera and stream handles must
// be dead afterwards.
TEST_F(CameraFunctions, ClosingTheAdapterEndsItsCamerasAndTheirStreams) {
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 4096, 0), 0);
    ASSERT_EQ(QX_closeNetwork(adapter_, 0), 0);
    // The handle is spent, so the shared member is cleared.
    adapter_ = 0;
    ReportedErrors::clear();
    // Two texts are accepted, because the camera object may still be in its terminated state or
    // may already be gone when the lookup happens. The return code is the same either way.
    EXPECT_EQ(QX_stopCameraAcquisition(camera_, 0), 0x10111000);
    EXPECT_TRUE(reported(0x10110400, "Handle object is already terminated.") ||
                reported(0x10110200, "Handle does not refer to an object."));
    EXPECT_EQ(QX_closeCameraStream(stream_, Q), 0x10111000);
  });
  // Checked after the body has ended. No interface may be left open, and the camera's control
  // register must be back to 0 so that another application could take it.
  EXPECT_EQ(cameras_->interfaceCount(), 0);
  EXPECT_EQ(camera->registerValue(gev::kCcp), 0u) << "control given back";
}

// Every command against each kind of target.
TEST_F(CameraFunctions, CommandsByTarget) {
  // A table sends each command to targets that accept it and to targets that don't, and the values
  // left behind by the successful rows are checked afterwards.
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 0, 0), 0);
    // Held to the end of the body because the capability masks are checked on the device itself.
    // Nothing is closed in this body, so the hold blocks no close.
    _Held<KrnlCameraDevice> object = cameraObject();
    ASSERT_NE(object, nullptr);
    auto* device = static_cast<GevDevice*>(object->device);
    constexpr uint32_t kDeviceKey = 0x11, kGroupKey = 0x22;
    // The camera takes actions of these keys.
    for (uint32_t reg : {gev::kActionDeviceKey, gev::kActionGroupKey, gev::kActionGroupMask}) {
      // The nested choice gives the device key, the group key or, for the group mask, the value 1.
      uint32_t value = reg == gev::kActionDeviceKey ? kDeviceKey : reg == gev::kActionGroupKey ? kGroupKey : 1;
      ASSERT_EQ(QX_execCameraCommand(camera_, 3, reg, &value, nullptr, 0), 0);
    }

    // One row is one call. The length and the record size double as switches through negative
    // values, which the loop below resolves.
    struct Case {
      const char* what;
      int32_t target;
      int32_t command;
      uint32_t address;
      int32_t length;  // -1: pLength null
      int32_t recordSize;  // 0: no structSize
      int32_t code;
    };
    // Short names for the three targets, to keep the rows readable.
    const int32_t A = adapter_, C = camera_, S = stream_;
    // The order of the rows matters for what is checked after the loop: the register write and the
    // time-outs record both set the heartbeat, and the later row wins.
    const Case cases[] = {
        {"read register on a camera", C, 1, gev::kVersion, -1, 0, 0},
        {"read register, misaligned", C, 1, 2, -1, 0, 0x27040000},
        {"read register on a stream", S, 1, 0, -1, 0, 0x10111000},
        {"read register on an adapter", A, 1, 0, -1, 0, 0x10111000},
        {"read memory of 0 bytes", C, 2, gev::kManufacturer, 0, 0, 0x10065000},
        {"read memory", C, 2, gev::kManufacturer, 32, 0, 0},
        {"write register", C, 3, gev::kHeartbeatTimeout, -1, 0, 0},
        {"set time-outs", C, 4, 0, -1, 16, 0},
        {"set time-outs, record of 12", C, 4, 0, -1, 12, 0x10064000},
        {"get time-outs", C, 5, 0, -1, 16, 0},
        {"get time-outs on a stream", S, 5, 0, -1, 16, 0x10111000},
        {"description info", C, 7, 0, 0, 0, 0},
        {"discovery interval on a camera", C, 8, 0, -1, 0, 0x10111000},
        {"discovery interval on a stream", S, 8, 0, -1, 0, 0x10111000},
        {"realloc on a camera", C, 9, 0, -1, 0, 0x10111000},
        {"realloc at the camera's payload size", S, 9, 0, -1, 0, 0},
        {"realloc of a negative size", S, 9, 0, -1, -1, 0x10064000},
        {"camera info of 404", C, 10, 0, -1, 404, 0},
        {"camera info of 378", C, 10, 0, -1, 378, 0},
        {"camera info of 516", C, 10, 0, -1, 516, 0},
        {"camera info of 400", C, 10, 0, -1, 400, 0x10064000},
        {"camera info on a stream", S, 10, 0, -1, 404, 0x10111000},
        {"camera info on an adapter", A, 10, 0, -1, 404, 0x10111000},
        {"ping on a camera", C, 12, 0, -1, 0, 0x10111000},
        {"ping on a stream", S, 12, 0, -1, 0, 0},
        {"ForceIP on a camera", C, 13, 0, -1, 34, 0x10111000},
        {"write memory of 0 bytes", C, 14, gev::kUserName, 0, 0, 0x10065000},
        {"write memory", C, 14, gev::kUserName, 4, 0, 0},
        {"write memory on a stream", S, 14, gev::kUserName, 4, 0, 0x10111000},
        {"read memory on an adapter", A, 2, gev::kManufacturer, 4, 0, 0x10111000},
        {"mask capabilities", C, 15, 0, -1, 0, 0},
        {"mask stream capabilities", C, 16, 0, -1, 0, 0},
        {"mask on a stream", S, 15, 0, -1, 0, 0x10111000},
        {"17 on a camera", C, 17, 0, -1, 0, 0x10062000},
        {"17 on a stream", S, 17, 0, -1, 0, 0x10062000},
        {"19 on a camera", C, 19, 0, -1, 0, 0x10062000},
        {"19 on an adapter", A, 19, 0, -1, 0, 0x10062000},
        {"action on a camera without acknowledge", C, 18, 0, -1, 28, 0},
        {"action of 24 bytes", C, 18, 0, -1, 24, 0x10064000},
        {"action broadcast on an adapter", A, 18, 0, -1, 28, 0},
        {"action on a stream", S, 18, 0, -1, 28, 0x10111000},
        {"event data removed", C, 20, 0, -1, 48, 0},
        {"event data naming no queued event", C, 20, 0, -1, -48, 0x10060000},
        {"event data of 44", C, 20, 0, -1, 44, 0x10064000},
        {"statistics on a stream", S, int32_t(0x80000001u), 0, -1, 16, 0},
        {"statistics of 12", S, int32_t(0x80000001u), 0, -1, 12, 0x10064000},
        {"statistics on a camera", C, int32_t(0x80000001u), 0, -1, 16, 0x10111000},
    };
    for (const Case& c : cases) {
      // A fresh zeroed buffer per row, so no row sees the output of the one before. It is aligned
      // for the 64-bit members of the records copied into it.
      alignas(8) uint8_t data[1024] = {};
      // The sign is only a marker. A row with -48 still announces a record of 48 bytes, but it
      // selects the other event id further down.
      const int32_t recordSize = c.recordSize < 0 ? -c.recordSize : c.recordSize;
      if (recordSize != 0) std::memcpy(data, &recordSize, 4);
      // Reallocation takes a plain buffer size and not a record, so the first word is overwritten
      // with -1. Rows without a size leave it 0, which stands for the camera's payload size.
      if (c.command == 9 && c.recordSize < 0) {
        const int32_t negative = -1;
        std::memcpy(data, &negative, 4);
      }
      // Three letters and their zero make exactly the four bytes that the row writes. They are
      // read back from the camera after the loop.
      if (c.command == 14) std::memcpy(data, "Cam", 4);
      if (c.command == 3) {
        // Differs from the 4000 that the time-outs rows lead to, so the check after the loop can
        // tell which of the two writes came last.
        const uint32_t timeout = 4500;
        std::memcpy(data, &timeout, 4);
      }
      if (c.command == 4) {
        // The heartbeat of 40,000,000 appears in the camera's register as 4000, so the driver
        // divides by 10,000 on the way.
        const QXCameraTimeouts t{c.recordSize, 2'000'000, 3, 40'000'000};
        // A short record is copied only up to its stated size. For 12 bytes the last member stays
        // out, and the call must be refused for its size.
        std::memcpy(data, &t, c.recordSize < 16 ? size_t(c.recordSize) : sizeof t);
      }
      if (c.command == 15 || c.command == 16) {
        // The same bit goes to both mask commands. Each must land in its own member of the device,
        // which is checked after the loop.
        const uint32_t mask = 0x00000040;
        std::memcpy(data, &mask, 4);
      }
      if (c.command == 20) {
        // -1 removes the entries of a data address; another id names a
        // queued event's data.
        const int32_t eventId = c.recordSize < 0 ? 0x9001 : -1;
        std::memcpy(data + 4, &eventId, 4);
      }
      // Only the full-size row gets a filled action record. The 24-byte row keeps just its size
      // field, which is enough for it to be refused.
      if (c.command == 18 && c.recordSize == 28) {
        const QXCameraAction action{28, kDeviceKey, kGroupKey, 1, 0, 0};
        std::memcpy(data, &action, sizeof action);
      }
      // A copy, because the driver may write the resulting length back through the pointer and the
      // table is constant. A negative length in the row passes a null pointer instead.
      int32_t length = c.length;
      ReportedErrors::clear();
      const int32_t code = QX_execCameraCommand(c.target, c.command, c.address, data, c.length < 0 ? nullptr : &length, 0);
      EXPECT_EQ(code, c.code) << c.what;
      // A refused command must also leave a report under the function's name, not only return its
      // code.
      if (c.code != 0) {
        EXPECT_TRUE(reported(c.code, "QX_execCameraCommand returned an error")) << c.what;
      }
    }
    // What the successful commands did.
    uint32_t version = 0;
    ASSERT_EQ(QX_execCameraCommand(camera_, 1, gev::kVersion, &version, nullptr, 0), 0);
    // Compared with the model's own register, so the test doesn't depend on a particular version
    // number.
    EXPECT_EQ(version, camera->registerValue(gev::kVersion));
    EXPECT_EQ(camera->registerValue(gev::kHeartbeatTimeout), 4000u) << "the later time-outs record set it";
    auto timeouts = sized<QXCameraTimeouts>(16);
    // Reads the record back through the get command. The refused 12-byte record must not have
    // changed any of the three values.
    ASSERT_EQ(QX_execCameraCommand(camera_, 5, 0, &timeouts, nullptr, 0), 0);
    EXPECT_EQ(timeouts.commandTimeout, 2'000'000);
    EXPECT_EQ(timeouts.retryCount, 3);
    EXPECT_EQ(timeouts.heartbeatTimeout, 40'000'000);
    EXPECT_EQ(device->gvcpCapabilityMask, 0x40u);
    EXPECT_EQ(device->gvspCapabilityMask, 0x40u);
    char text[32] = {};
    // The length goes in as the size of the buffer, so it is set again before each read.
    int32_t n = 32;
    ASSERT_EQ(QX_execCameraCommand(camera_, 2, gev::kManufacturer, text, &n, 0), 0);
    EXPECT_STREQ(text, "Orvane Test Cameras");
    char userName[4] = {};
    n = 4;
    ASSERT_EQ(QX_execCameraCommand(camera_, 2, gev::kUserName, userName, &n, 0), 0);
    EXPECT_STREQ(userName, "Cam") << "the memory write reached the camera";
    char name[256] = {};
    // The description is fetched in two steps: command 7 gives the file's name and length, and
    // command 6 then fills a buffer of that length.
    int32_t fileLength = 0;
    ASSERT_EQ(QX_execCameraCommand(camera_, 7, 0, name, &fileLength, 0), 0);
    ASSERT_GT(fileLength, 0);
    std::vector<char> file(size_t(fileLength) + 1);
    ASSERT_EQ(QX_execCameraCommand(camera_, 6, 0, file.data(), &fileLength, 0), 0);
    // Built with an explicit length because the served file may be zipped and may contain zero
    // bytes. It must match the file as the camera holds it.
    EXPECT_EQ(std::string(file.data(), size_t(fileLength)),
              std::string(camera->descriptionFile().begin(), camera->descriptionFile().end()));
    // A lower bound, as the model keeps every action it has received.
    EXPECT_GE(camera->actions().size(), 2u) << "one on the camera, one broadcast";
  });
}

// Another application thread changes structSize right after the driver read
// it: the record is filled at the size read first, or refused, and nothing
// past that size is written.
namespace racing {
// The address being watched. Null means disarmed, so this also tells the test whether the change
// has taken place.
uint8_t* record = nullptr;
int32_t laterSize = 0;
// Called by the memory layer when the driver reads user memory. It acts as the second application
// thread, but at a fixed point, so the race happens the same way in every run.
void changeSize(const void* source, size_t length) {
  // Only a four-byte read at the record's start counts. Other reads the driver makes, such as a
  // copy of a different length, leave the trap armed.
  if (source != record || length != sizeof(int32_t)) return;
  std::memcpy(record, &laterSize, sizeof laterSize);
  // Disarmed after one hit. If the driver read the size a second time, it would get the changed
  // value and the checks on the untouched bytes would show it.
  record = nullptr;
}
}  // namespace racing

// Every row announces one size and changes it to 516 right after the first read. A driver that
// read the field again would fill the larger layout and run past the memory the application
// offered.
TEST_F(CameraFunctions, ASizeFieldChangedAfterItsReadIsNotUsed) {
  makeCamera(cameraConfig());
  // Three rows start from a valid size and must succeed with it. The row with 400 must be refused,
  // although the changed size of 516 would be valid.
  struct Case {
    const char* what;
    bool command10;  // else QX_enumCameras
    int32_t firstSize;
    int32_t code;
  } cases[] = {
      {"enumerate: 378, then 516", false, 378, 0},
      {"enumerate: 404, then 516", false, 404, 0},
      {"command 10: 378, then 516", true, 378, 0},
      {"command 10: 400, then 516", true, 400, 0x10064000},
  };
  run([&] {
    openCamera();
    // Installed only after the camera is open, and removed at the end because it is global and
    // would otherwise be called in later tests.
    nt::setUserReadObserver(racing::changeSize);
    for (const Case& c : cases) {
      // 600 bytes are more than the largest layout, so even a wrong write of 516 bytes stays
      // inside the vector and shows up as changed filler.
      std::vector<uint8_t> record(600, 0xAB);
      std::memcpy(record.data(), &c.firstSize, sizeof c.firstSize);
      racing::record = record.data();
      racing::laterSize = 516;
      const int32_t code = c.command10 ? QX_execCameraCommand(camera_, 10, 0, record.data(), nullptr, Q)
                                       : QX_enumCameras(adapter_, 0, record.data(), Q);
      // If the observer never fired, the remaining checks would pass without testing anything.
      EXPECT_EQ(racing::record, nullptr) << c.what << ": the size was read";
      EXPECT_EQ(code, c.code) << c.what;
      // After success the announced size may have changed; after a refusal only the size field,
      // which the observer itself overwrote.
      const size_t used = code == 0 ? size_t(c.firstSize) : sizeof(int32_t);
      // Counts the filler bytes left over. For 378 all 222 bytes from there to the end must still
      // be 0xAB; for the refused row all 596 after the size field.
      EXPECT_EQ(std::count(record.begin() + long(used), record.end(), 0xAB), long(record.size() - used))
          << c.what << ": written past the size read first";
      if (code != 0) continue;
      // The observer left 516 here, so finding the first size shows that the driver wrote back the
      // size it had worked with.
      int32_t stored = 0;
      std::memcpy(&stored, record.data(), sizeof stored);
      EXPECT_EQ(stored, c.firstSize) << c.what << ": filled in the layout read first";
    }
    nt::setUserReadObserver(nullptr);
  });
}

// An application that hands in what it should not: pointers it may not
// name, sizes out of range, handles of the wrong kind and the handles of
// another process. Every camera function answers an error code for each and
// the driver goes on serving the well-behaved calls afterwards.
TEST_F(CameraFunctions, HostileCallsEachGetAnErrorCode) {
  // The table needs only some error for each call, not a particular one. What matters is that
  // every call returns and that the camera still works at the end.
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 4096, 0), 0);
    void* const bad = reinterpret_cast<void*>(uintptr_t(8));  // below every user address
    // The same address typed as a handle or length word, for functions that write their result
    // through such a pointer.
    auto* badInt = static_cast<int32_t*>(bad);
    const int32_t C = camera_, S = stream_, A = adapter_;
    // Valid outputs and inputs for the arguments a row doesn't attack, so that each failure comes
    // from the one bad argument.
    int32_t h = 0, length = 4;
    int64_t address = gev::kManufacturer;
    uint8_t bytes[600] = {};
    void* data = nullptr;
    auto info = sized<QXCameraInfo>(404);
    struct Case {
      const char* what;
      std::function<int32_t()> call;
    };
    // Nearly every camera function appears here, each with one argument spoilt: a pointer, a size,
    // a channel, a command number or the kind of the handle.
    const std::vector<Case> cases = {
        {"enumerate into memory it may not name", [&] { return QX_enumCameras(A, 0, bad, Q); }},
        {"enumerate on a camera", [&] { return QX_enumCameras(C, 0, &info, Q); }},
        {"open with a bad handle word", [&] { return QX_openCamera(badInt, A, "02:4f:52:56:00:01#0", Q); }},
        {"open with a bad identifier", [&] { return QX_openCamera(&h, A, static_cast<const char*>(bad), Q); }},
        {"open ex from a bad record", [&] { return QX_openCameraEx(&h, A, bad, Q); }},
        {"configure into a bad buffer", [&] { return QX_configCamera(C, QX_CAMERA_CONFIG_GET, "Width", 0, bad, 8, Q); }},
        {"configure a bad name", [&] { return QX_configCamera(C, QX_CAMERA_CONFIG_GET, static_cast<const char*>(bad), 0, bytes, 8, Q); }},
        {"command: read memory into a bad buffer", [&] { return QX_execCameraCommand(C, QX_CAMERA_READMEM, gev::kManufacturer, bad, &length, Q); }},
        {"command: a bad length word", [&] { return QX_execCameraCommand(C, QX_CAMERA_READMEM, gev::kManufacturer, bytes, badInt, Q); }},
        {"command: camera info of 4 bytes", [&] {
           // A real local variable of four bytes: the size field is readable and names a layout
           // that doesn't exist, so nothing may be written behind it.
           int32_t four = 4;
           return QX_execCameraCommand(C, 10, 0, &four, nullptr, Q);
         }},
        {"command: an unknown command", [&] { return QX_execCameraCommand(C, 77, 0, bytes, &length, Q); }},
        {"read memory at a bad address word", [&] { return QX_readCameraMem(C, static_cast<const int64_t*>(bad), bytes, 4, Q); }},
        {"read memory of a negative length", [&] { return QX_readCameraMem(C, &address, bytes, -4, Q); }},
        {"read memory into a bad buffer", [&] { return QX_readCameraMem(C, &address, bad, 4, Q); }},
        {"write memory from a bad buffer", [&] { return QX_writeCameraMem(C, &address, bad, 4, Q); }},
        {"stream into a bad handle word", [&] { return QX_createCameraStream(badInt, C, 0, 2, 4096, Q); }},
        {"stream of a negative buffer count", [&] { return QX_createCameraStream(&h, C, 0, -1, 4096, Q); }},
        {"stream of a negative buffer size", [&] { return QX_createCameraStream(&h, C, 0, 2, -4096, Q); }},
        {"stream of a channel the camera lacks", [&] { return QX_createCameraStream(&h, C, 9, 2, 4096, Q); }},
        {"receive into bad words", [&] { return QX_recvCameraImage(S, static_cast<void**>(bad), nullptr, Q); }},
        {"release an address of no buffer", [&] { return QX_releaseCameraImage(S, bytes, Q); }},
        {"release a bad address", [&] { return QX_releaseCameraImage(S, bad, Q); }},
        {"receive an event into a bad record", [&] { return QX_recvCameraEvent(C, bad, Q); }},
        {"release an event of a bad record", [&] { return QX_releaseCameraEvent(C, bad, Q); }},
        {"a handler of an unknown type", [&] { return QX_installCameraHandler(C, 99, 0, Q); }},
        {"start acquisition on a stream", [&] { return QX_startCameraAcquisition(S, 0, Q); }},
        {"stop acquisition on an adapter", [&] { return QX_stopCameraAcquisition(A, Q); }},
        {"close a stream as a camera", [&] { return QX_closeCamera(S, Q); }},
        {"close a camera as a stream", [&] { return QX_closeCameraStream(C, Q); }},
        {"receive on a handle of no object", [&] { return QX_recvCameraImage(0x7777, &data, nullptr, Q); }},
    };
    for (const Case& c : cases) EXPECT_NE(c.call(), 0) << c.what;

    // The same handles in the hands of another process.
    Process stranger;
    ExecutionContext* context = _currentContext();
    ASSERT_NE(context, nullptr);
    // Kept so that the real process can be put back. The fixture and the calls below depend on it.
    void* const own = context->process;
    context->process = &stranger;
    // These calls use the live handles with usable pointers, so what sets them apart from good
    // calls is the process they come from.
    const std::vector<Case> foreign = {
        {"enumerate", [&] { return QX_enumCameras(A, 0, &info, Q); }},
        {"configure", [&] { return QX_configCamera(C, QX_CAMERA_CONFIG_GET, "Width", 0, bytes, 8, Q); }},
        {"command", [&] { return QX_execCameraCommand(C, QX_CAMERA_READMEM, gev::kManufacturer, bytes, &length, Q); }},
        {"read memory", [&] { return QX_readCameraMem(C, &address, bytes, 4, Q); }},
        {"write memory", [&] { return QX_writeCameraMem(C, &address, bytes, 4, Q); }},
        {"stream", [&] { return QX_createCameraStream(&h, C, 0, 2, 4096, Q); }},
        {"receive", [&] { return QX_recvCameraImage(S, &data, nullptr, Q); }},
        {"start", [&] { return QX_startCameraAcquisition(C, 0, Q); }},
        {"close the stream", [&] { return QX_closeCameraStream(S, Q); }},
        {"close the camera", [&] { return QX_closeCamera(C, Q); }},
    };
    for (const Case& c : foreign) EXPECT_NE(c.call(), 0) << "another process: " << c.what;
    // Restored before anything else runs; the calls that follow must count as coming from the
    // owner again.
    context->process = own;

    // Still serving its own application.
    int64_t width = 0;
    // The width is still the model's initial 64, and both closes succeed, so neither the bad rows
    // nor the foreign close calls ended the objects.
    EXPECT_EQ(QX_configCamera(C, QX_CAMERA_CONFIG_GET, "Width", 0, &width, 8, 0), 0);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(QX_closeCameraStream(S, 0), 0);
    EXPECT_EQ(QX_closeCamera(C, 0), 0);
  });
}

// The command takes an address and a length from the application. It may accept them only if the
// whole range lies in the filled part of one of the stream's buffers.
TEST_F(CameraFunctions, ChunkDataIsReadOnlyFromTheStreamsOwnBuffers) {
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 4096, 0), 0);
    auto stream = _referenceHandleAs<KrnlCameraStream>(stream_);
    ASSERT_NE(stream, nullptr);
    // The first of the stream's two buffers, taken from the stream's own collection so that the
    // test knows both of its addresses.
    GenTlBuffer* buffer = stream->buffers.begin()->value->buffer;
    // The same memory seen from the driver and from the application. Both addresses must be
    // recognised as the stream's own.
    auto* driver = static_cast<uint8_t*>(buffer->getBase());
    auto* user = static_cast<uint8_t*>(buffer->getUserBase());
    // As an image of 4064 bytes left it: the last 32 bytes were not written.
    static_cast<GevBuffer*>(buffer)->bytesStored = 4096 - 32;
    // Valid memory that belongs to no buffer, so only the ownership check can refuse it.
    uint8_t outside[64] = {};
    // The filled part ends at 4096 - 32 = 4064. Starting at offset 4048, 16 bytes end exactly
    // there and pass, while 32 bytes would end at 4080 and are refused although they still lie
    // inside the buffer.
    struct Case {
      const char* what;
      void* data;
      int32_t length;
      int32_t code;
    } cases[] = {
        {"null forgets the last buffer's chunks", nullptr, 0, 0},
        {"a buffer of the stream, driver view", driver, 64, 0},
        {"a buffer of the stream, application view", user + 64, 64, 0},
        {"the filled part's last bytes", driver + 4096 - 48, 16, 0},
        {"running past the filled part", driver + 4096 - 48, 32, 0x10064000},
        {"the unfilled end of the buffer", driver + 4096 - 16, 16, 0x10064000},
        {"running past the buffer", driver + 4096 - 16, 32, 0x10064000},
        {"memory of no buffer", outside, 64, 0x10064000},
        {"a length of 6", driver, 6, 0x10065000},
        {"a length of 0", driver, 0, 0x10065000},
    };
    for (const Case& c : cases) {
      // The command takes the length by pointer, so each row gets its own variable. A length of 0
      // is accepted with a null address, where it means forget, but not with a buffer.
      int32_t length = c.length;
      EXPECT_EQ(QX_execCameraCommand(camera_, 11, 0, c.data, &length, Q), c.code) << c.what;
    }
  });
}

// Chunk data registered from a buffer goes from the node map's chunk table
// before the buffer is freed: a chunk feature read afterwards must not reach
// freed memory.
TEST_F(CameraFunctions, ChunkRegistrationsGoWithTheirBuffers) {
  // Two ways of freeing buffers are run against the same setup: a chunk is registered, the buffers
  // are freed, and the chunk must be gone from the node map.
  makeCamera(cameraConfig());
  struct Case {
    const char* what;
    // The action that frees the buffers; it gets the handle of the stream made for its row.
    std::function<int32_t(int32_t stream)> freeBuffers;
    // Tells whether the action has closed the stream already. If not, the loop closes it, so that
    // the next row can create its own.
    bool closes;
  } cases[] = {
      {"the stream closed", [](int32_t stream) { return QX_closeCameraStream(stream, 0); }, true},
      {"the buffers reallocated",
       [](int32_t stream) {
         // Twice the size the stream was created with, so the old buffers can't simply be kept.
         int32_t size = 8192;
         int32_t length = 4;
         return QX_execCameraCommand(stream, QX_CAMERA_REALLOC_BUFFERS, 0, &size, &length, 0);
       },
       false},
  };
  run([&] {
    openCamera();
    // This local hides the fixture's camera model. In this body the name means the driver's camera
    // object, whose node map is inspected.
    _Held<KrnlCameraDevice> camera = _referenceHandleAs<KrnlCameraDevice>(camera_);
    ASSERT_NE(camera, nullptr);
    for (const Case& c : cases) {
      int32_t streamHandle = 0;
      ASSERT_EQ(QX_createCameraStream(&streamHandle, camera_, 0, 2, 4096, 0), 0) << c.what;
      _Held<KrnlCameraStream> stream = _referenceHandleAs<KrnlCameraStream>(streamHandle);
      ASSERT_NE(stream, nullptr);
      GenTlBuffer* buffer = stream->buffers.begin()->value->buffer;
      // Marks the whole buffer as filled. No image has been received, and a range beyond the
      // filled part would be refused.
      static_cast<GevBuffer*>(buffer)->bytesStored = 4096;
      // One chunk of 4 bytes, id 0x1234, at the image's end (big-endian trailer).
      auto* end = static_cast<uint8_t*>(buffer->getBase()) + 4096;
      // Read from the end: a length of 4, before it the id 0x1234, and before that the four data
      // bytes. With the 8-byte trailer the chunk takes 12 bytes.
      const uint8_t chunk[] = {1, 2, 3, 4, 0, 0, 0x12, 0x34, 0, 0, 0, 4};
      // The parser works backwards from the end of the range it is given, so the chunk has to
      // finish exactly at byte 4096.
      std::memcpy(end - sizeof chunk, chunk, sizeof chunk);
      int32_t length = 4096;
      ASSERT_EQ(QX_execCameraCommand(camera_, QX_CAMERA_SET_CHUNK_DATA, 0, buffer->getUserBase(), &length, 0), 0)
          << c.what;
      // Makes sure the chunk was really found. Without this the null check after the free would
      // prove nothing.
      ASSERT_NE(camera->nodeMap->findChunkData(0x1234), nullptr) << c.what << ": registered";
      stream = _Held<KrnlCameraStream>();  // a close waits for the holds of its stream
      EXPECT_EQ(c.freeBuffers(streamHandle), 0) << c.what;
      // The camera is still open here, so its node map outlives the buffers and must have dropped
      // its pointers into them.
      EXPECT_EQ(camera->nodeMap->findChunkData(0x1234), nullptr) << c.what << ": the chunk table still points at it";
      if (!c.closes) {
        EXPECT_EQ(QX_closeCameraStream(streamHandle, 0), 0) << c.what;
      }
    }
  });
}

// The camera model in chunk mode: an image's chunks, handed to the node map,
// give its timestamp through the chunk feature; once the stream and its
// buffers are gone the feature answers an error, never the freed bytes.
TEST_F(CameraFunctions, AChunkFeatureReadsItsImageUntilTheBufferGoes) {
  // Follows a real image with chunks from the model instead of a hand-made buffer, up to the
  // moment the feature loses its data.
  makeCamera(cameraConfig());
  RecordingSignal* images = newSignal();
  run([&] {
    openCamera();
    int64_t payload = 0;
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "PayloadSize", 0, &payload, 8, 0), 0);
    // The size without chunks is kept so that the growth from chunk mode can be checked on its
    // own.
    const int64_t imageOnly = payload;
    int64_t on = 1;
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_SET, "ChunkModeActive", 0, &on, 8, 0), 0);
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "PayloadSize", 0, &payload, 8, 0), 0);
    // 24 bytes are an 8-byte trailer for the image, 8 bytes of timestamp and the 8-byte trailer of
    // that chunk.
    EXPECT_EQ(payload, imageOnly + 24) << "the image's chunk trailer and the timestamp chunk";
    int64_t timestamp = 0;
    EXPECT_NE(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "ChunkTimestamp", 0, &timestamp, 8, Q), 0)
        << "no image handed in yet";

    // Created after chunk mode was switched on, because size 0 takes the current payload. Buffers
    // made earlier would lack the 24 bytes for the chunks.
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 0, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(stream_, 1, images->handle, 0), 0);
    ASSERT_EQ(QX_startCameraAcquisition(camera_, QX_CAMERA_CONTINUOUS, 0), 0);
    void* data = nullptr;
    void* block = nullptr;
    // Starts as "nothing there" so that the loop runs at least once.
    int32_t code = kNoData;
    // Bounded, so that a stream that delivers nothing ends in the assertion below and not in an
    // endless loop.
    for (int tries = 0; tries < 50 && code == kNoData; ++tries) {
      code = QX_recvCameraImage(stream_, &data, &block, Q);
      if (code == kNoData) waitUntil([&] { return images->count.load() > 0; }, 200 * kMs);
    }
    ASSERT_EQ(code, 0) << "no image came";
    QXCameraBlock b{};
    std::memcpy(&b, block, sizeof b);
    // Acquisition stops while the image is still held. The buffer stays with the test until it is
    // released, so its contents can be read in peace.
    EXPECT_EQ(QX_stopCameraAcquisition(camera_, 0), 0);
    const std::vector<uint8_t> expected = camera->imageOf(b.blockId - 1);
    // Only the length of the bare image is compared. The chunks follow behind it in the same
    // buffer.
    EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0) << "the image comes first";

    // The full payload and not just the image, because the chunk trailers are found from its end.
    int32_t length = int32_t(payload);
    // The address comes from the block's memory field here, while the data pointer used above is
    // the driver's view of the same buffer.
    ASSERT_EQ(QX_execCameraCommand(camera_, QX_CAMERA_SET_CHUNK_DATA, 0, reinterpret_cast<void*>(b.memory), &length,
                                   0),
              0);
    // The same read that failed before the image was handed in now succeeds, so the value must
    // come from the registered chunk.
    ASSERT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "ChunkTimestamp", 0, &timestamp, 8, 0), 0);
    EXPECT_EQ(uint64_t(timestamp), b.timestamp) << "the chunk carries the leader's timestamp";

    // The buffer is given back first and the stream closed after it; the close is what frees the
    // memory.
    ASSERT_EQ(QX_releaseCameraImage(stream_, data, 0), 0);
    ASSERT_EQ(QX_closeCameraStream(stream_, 0), 0);
    stream_ = 0;
    // Cleared so that the final check can tell an untouched output from one that was filled with
    // the old time stamp.
    timestamp = 0;
    EXPECT_NE(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "ChunkTimestamp", 0, &timestamp, 8, Q), 0)
        << "the buffer went with its stream";
    EXPECT_EQ(timestamp, 0);
  });
}

// The first half reads types, limits and enumeration entries with known answers, the second half
// checks the refusals and their texts, and the end repeats a read on a camera opened without
// GenICam.
TEST_F(CameraFunctions, FeatureConfigurationByName) {
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    int64_t number = 0;
    double real = 0;
    int32_t word = 0;
    char text[16];
    // Filled with a visible character, so that the check below can see where the driver stopped
    // writing.
    std::memset(text, 'x', sizeof text);
    // Type and entry length are returned in a 32-bit word, while limits and enumeration values
    // take eight bytes. The length argument has to match.
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_TYPE, "Width", 0, &word, 4, 0), 0);
    EXPECT_EQ(word, 4);
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_MIN, "Width", 0, &number, 8, 0), 0);
    EXPECT_GE(number, 1);
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_MAX, "Width", 0, &number, 8, 0), 0);
    EXPECT_EQ(number, 1024) << "the sensor's width";
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_MIN, "ExposureTime", 0, &real, 8, 0), 0);
    EXPECT_GT(real, 0.0);
    // Returns the number behind the current entry; a plain get on the same feature returns its
    // name.
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET_ENUM_VALUE, "PixelFormat", 0, &number, 8, 0), 0);
    EXPECT_EQ(number, 0x01080001) << "Mono8";
    // A name cut to length - 1 characters and a zero.
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_ENUM, "AcquisitionMode", 0, text, 4, 0), 0);
    // Room for four bytes leaves "Con" and a zero from "Continuous", and the fifth byte must still
    // be the filler. The explicit length of 5 is needed because the text contains a zero.
    EXPECT_EQ(std::string(text, 5), std::string("Con\0x", 5));
    // The index selects the entry, counted from 0. Asking for the length first lets a caller size
    // the buffer for the name: 11 letters and the zero make 12.
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_ENUM_LENGTH, "AcquisitionMode", 1, &word, 4, 0), 0);
    EXPECT_EQ(word, 12) << "\"SingleFrame\" and its zero";
    // Reads the value of entry 1 without selecting it, unlike the query for the current entry
    // above.
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_ENUM_VALUE, "PixelFormat", 1, &number, 8, 0), 0);
    EXPECT_EQ(number, 0x01100007) << "Mono16";
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_SET, "AcquisitionStop", 0, nullptr, 0, 0), 0)
        << "a Command feature runs without data";

    // Besides the code each row names the text that must be reported, since several different
    // refusals share one code.
    struct Case {
      const char* what;
      int32_t command;
      const char* name;
      void* data;
      int32_t length;
      int32_t code;
      const char* text;
    };
    // Rows about a wrong kind of feature expect a text that names the missing interface. Rows that
    // fail in the argument checks name the parameter instead.
    const std::vector<Case> cases = {
        {"set an Integer without data", QX_CAMERA_CONFIG_SET, "Width", nullptr, 8, 0x10065000,
         "QX_configCamera returned an error"},
        {"minimum of a String", QX_CAMERA_CONFIG_MIN, "DeviceVendorName", &number, 8, 0x100A1000,
         "Cannot get GenICam min value, feature has no numeric interface."},
        {"increment of a String", QX_CAMERA_CONFIG_INC, "DeviceVendorName", &number, 8, 0x100A1000,
         "Cannot get GenICam inc value, feature has no numeric interface."},
        {"enumeration value of an Integer", QX_CAMERA_CONFIG_GET_ENUM_VALUE, "Width", &number, 8, 0x100A1000,
         "Cannot get GenICam enum value, feature has no enumeration interface."},
        {"an unknown feature", QX_CAMERA_CONFIG_GET, "NoSuchFeature", &number, 8, 0x27840000,
         "QX_configCamera returned an error"},
        {"an unknown command", 8, "Width", &number, 8, 0x10062000, "QX_configCamera returned an error"},
        {"an unknown 64-bit command", 0x20008, "Width", &number, 8, 0x10062000, "QX_configCamera returned an error"},
        {"an empty name", QX_CAMERA_CONFIG_GET, "", &number, 8, 0x10063000,
         "Bad value for 3rd parameter 'pName' (pName == null || *pName == 0)"},
        {"a null name", QX_CAMERA_CONFIG_GET, nullptr, &number, 8, 0x10063000,
         "Bad value for 3rd parameter 'pName' (pName == null || *pName == 0)"},
        {"a negative length", QX_CAMERA_CONFIG_GET, "Width", &number, -1, 0x10066000,
         "Bad value for 6th parameter 'length' (length < 0)"},
    };
    for (const Case& c : cases) {
      // Cleared per row, because many rows expect the same general text and an old one would hide
      // a missing report.
      ReportedErrors::clear();
      EXPECT_EQ(QX_configCamera(camera_, c.command, c.name, 0, c.data, c.length, 0), c.code) << c.what;
      EXPECT_TRUE(reported(c.code, c.text)) << c.what;
    }
    ReportedErrors::clear();
    // The adapter's handle is valid, so this fails on the kind of object and not on the handle
    // lookup.
    EXPECT_EQ(QX_configCamera(adapter_, QX_CAMERA_CONFIG_GET, "Width", 0, &number, 8, 0), 0x10111000);
    EXPECT_TRUE(reported(0x10111000, "QX_configCamera returned an error")) << "an adapter is no camera";
    // The camera is closed before it is opened again with another flag; the member then holds the
    // new handle.
    ASSERT_EQ(QX_closeCamera(camera_, 0), 0);

    // Without GenICam there is no feature at all.
    ASSERT_EQ(QX_openCamera(&camera_, adapter_, kCameraId, QXF_CAMERA_NO_GENICAM), 0);
    EXPECT_EQ(QX_configCamera(camera_, QX_CAMERA_CONFIG_GET, "Width", 0, &number, 8, Q), 0x100A0000);
    // With a node map, a null address and length 0 would succeed and forget the chunks. Here even
    // that is refused, because nothing exists that could hold them.
    int32_t none = 0;
    EXPECT_EQ(QX_execCameraCommand(camera_, 11, 0, nullptr, &none, Q), 0x100A0000) << "no chunk parser";
  });
}

// One row per check, each with exactly one bad argument. The digit in front of the last three
// zeros of a code gives the parameter's position, so 0x10063000 stands for the third.
TEST_F(CameraFunctions, ArgumentChecksOfTheCameraFunctions) {
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 4096, 0), 0);
    const int32_t C = camera_, S = stream_, A = adapter_;
    // Receives handles from the open and create rows. All of those rows must fail, so nothing has
    // to be closed afterwards.
    int32_t h = 0;
    void* data = nullptr;
    uint8_t bytes[64] = {};
    int64_t address = 0;
    // The event functions accept only a size of 48, and 404 is one of the three camera info sizes.
    // The records of 44 and 400 bytes exist to be refused.
    auto event44 = sized<QXCameraEvent>(44);
    auto event48 = sized<QXCameraEvent>(48);
    auto info400 = sized<QXCameraInfo>(400);
    auto info404 = sized<QXCameraInfo>(404);
    // Three kinds of bad handle are told apart: 0 is caught as a bad value, 0x7000 names no object
    // and fails the lookup, and a live handle of another kind is refused with the function's
    // general text.
    const std::vector<ArgumentCheck> cases = {
        {"open: no output", [&] { return QX_openCamera(nullptr, A, kCameraId, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phCamera' (phCamera == null)"},
        {"open: no controller", [&] { return QX_openCamera(&h, 0, kCameraId, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
        {"open: empty id", [&] { return QX_openCamera(&h, A, "", 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pHardwareId' (pHardwareId == null || *pHardwareId == 0)"},
        {"open: stale controller", [&] { return QX_openCamera(&h, 0x7000, kCameraId, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hObject'"},
        {"open: a camera as controller", [&] { return QX_openCamera(&h, C, kCameraId, 0); }, 0x10112000,
         "QX_openCamera returned an error"},
        {"open ex: 400-byte record", [&] { return QX_openCameraEx(&h, A, &info400, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
         "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
         "sizeof(QXCameraInfoGevEx)))"},
        {"open ex: quiet 400-byte record", [&] { return QX_openCameraEx(&h, A, &info400, Q); }, 0x10063000, nullptr},
        {"close: no handle", [&] { return QX_closeCamera(0, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"close: a stream", [&] { return QX_closeCamera(S, 0); }, 0x10111000, "QX_closeCamera returned an error"},
        {"close stream: a camera", [&] { return QX_closeCameraStream(C, 0); }, 0x10111000,
         "QX_closeCameraStream returned an error"},
        {"stream: no output", [&] { return QX_createCameraStream(nullptr, C, 0, 1, 0, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phStream' (phStream == null)"},
        {"stream: no camera", [&] { return QX_createCameraStream(&h, 0, 0, 1, 0, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"stream: negative channel", [&] { return QX_createCameraStream(&h, C, -1, 1, 0, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'channelNumber' (channelNumber < 0)"},
        {"stream: no buffers", [&] { return QX_createCameraStream(&h, C, 0, 0, 0, 0); }, 0x10064000,
         "Bad value for 4th parameter 'numBuffers' (numBuffers < 1)"},
        {"stream: negative size", [&] { return QX_createCameraStream(&h, C, 0, 1, -1, 0); }, 0x10065000,
         "Bad value for 5th parameter 'bufferSize' (bufferSize < 0)"},
        {"stream: channel 1 of one", [&] { return QX_createCameraStream(&h, C, 1, 1, 0, 0); }, 0x104C0000,
         "Cannot create camera stream, stream number not available."},
        {"stream: on a stream", [&] { return QX_createCameraStream(&h, S, 0, 1, 0, 0); }, 0x10112000,
         "QX_createCameraStream returned an error"},
        {"handler: camera type on a stream", [&] { return QX_installCameraHandler(S, 3, 0, 0); }, 0x10111000,
         "QX_installCameraHandler returned an error"},
        {"handler: stream type on a camera", [&] { return QX_installCameraHandler(C, 1, 0, 0); }, 0x10111000,
         "QX_installCameraHandler returned an error"},
        {"handler: type 10 on a camera", [&] { return QX_installCameraHandler(C, 10, 0, 0); }, 0x10062000,
         "QX_installCameraHandler returned an error"},
        {"receive: no stream", [&] { return QX_recvCameraImage(0, &data, nullptr, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hStream' (hStream == QX_INVALID_HANDLE)"},
        {"receive: no output", [&] { return QX_recvCameraImage(S, nullptr, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'ppData' (ppData == null)"},
        {"receive: nothing there", [&] { return QX_recvCameraImage(S, &data, nullptr, 0); }, kNoData,
         "QX_recvCameraImage returned an error"},
        {"receive: on a camera", [&] { return QX_recvCameraImage(C, &data, nullptr, 0); }, 0x10111000,
         "QX_recvCameraImage returned an error"},
        {"release: no data", [&] { return QX_releaseCameraImage(S, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pData' (pData == null)"},
        {"start: no camera", [&] { return QX_startCameraAcquisition(0, -1, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"stop: a stream", [&] { return QX_stopCameraAcquisition(S, 0); }, 0x10111000,
         "QX_stopCameraAcquisition returned an error"},
        {"read memory: no data", [&] { return QX_readCameraMem(C, &address, nullptr, 4, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pData' (pData == null)"},
        {"read memory: no length", [&] { return QX_readCameraMem(C, &address, bytes, 0, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length <= 0)"},
        {"write memory: no camera", [&] { return QX_writeCameraMem(0, &address, bytes, 4, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"event: no record", [&] { return QX_recvCameraEvent(C, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pEvent' (pEvent == null)"},
        {"event: record of 44", [&] { return QX_recvCameraEvent(C, &event44, 0); }, 0x10062000,
         "Member 'structSize' in QXCameraEvent must be set correctly for 2nd parameter 'pEvent' or kernel version "
         "too old"},
        {"event: none queued", [&] { return QX_recvCameraEvent(C, &event48, 0); }, kNoData,
         "QX_recvCameraEvent returned an error"},
        {"release event: record of 44", [&] { return QX_releaseCameraEvent(C, &event44, 0); }, 0x10062000,
         "Member 'structSize' in QXCameraEvent must be set correctly for 2nd parameter 'pEvent' or kernel version "
         "too old"},
        // The first check of each function that the rows above leave out.
        {"open ex: no output", [&] { return QX_openCameraEx(nullptr, A, &info404, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phCamera' (phCamera == null)"},
        {"open ex: no controller", [&] { return QX_openCameraEx(&h, 0, &info404, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
        {"open ex: no record", [&] { return QX_openCameraEx(&h, A, nullptr, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
         "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
         "sizeof(QXCameraInfoGevEx)))"},
        {"open ex: stale controller", [&] { return QX_openCameraEx(&h, 0x7000, &info404, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hObject'"},
        {"close stream: no handle", [&] { return QX_closeCameraStream(0, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hStream' (hStream == QX_INVALID_HANDLE)"},
        {"close stream: stale handle", [&] { return QX_closeCameraStream(0x7000, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hStream'"},
        {"close: stale handle", [&] { return QX_closeCamera(0x7000, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hCamera'"},
        {"stream: stale camera", [&] { return QX_createCameraStream(&h, 0x7000, 0, 1, 0, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hCamera'"},
        {"handler: stale handle", [&] { return QX_installCameraHandler(0x7000, 3, 0, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hHandle'"},
        {"release: no stream", [&] { return QX_releaseCameraImage(0, bytes, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hStream' (hStream == QX_INVALID_HANDLE)"},
        {"receive: stale stream", [&] { return QX_recvCameraImage(0x7000, &data, nullptr, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hStream'"},
        {"stop: no camera", [&] { return QX_stopCameraAcquisition(0, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"start: stale camera", [&] { return QX_startCameraAcquisition(0x7000, -1, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hCamera'"},
        {"read memory: no camera", [&] { return QX_readCameraMem(0, &address, bytes, 4, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"write memory: no data", [&] { return QX_writeCameraMem(C, &address, nullptr, 4, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pData' (pData == null)"},
        {"write memory: negative length", [&] { return QX_writeCameraMem(C, &address, bytes, -4, 0); }, 0x10064000,
         "Bad value for 4th parameter 'length' (length <= 0)"},
        {"event: no camera", [&] { return QX_recvCameraEvent(0, &event48, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"release event: no camera", [&] { return QX_releaseCameraEvent(0, &event48, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"release event: no record", [&] { return QX_releaseCameraEvent(C, nullptr, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'pEvent' (pEvent == null)"},
        {"release event: a stream", [&] { return QX_releaseCameraEvent(S, &event48, 0); }, 0x10111000,
         "QX_releaseCameraEvent returned an error"},
        {"config: no camera", [&] { return QX_configCamera(0, QX_CAMERA_CONFIG_GET, "Width", 0, bytes, 8, 0); },
         0x10061000, "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
        {"config: stale camera", [&] { return QX_configCamera(0x7000, QX_CAMERA_CONFIG_GET, "Width", 0, bytes, 8, 0); },
         0x10111000, "Invalid handle for 1st parameter 'hCamera'"},
        {"config: a stream", [&] { return QX_configCamera(S, QX_CAMERA_CONFIG_GET, "Width", 0, bytes, 8, 0); },
         0x10111000, "QX_configCamera returned an error"},
    };
    // Runs every row and compares code and text. A row without a text, such as the quiet one, is
    // the case where nothing should be reported.
    runArgumentChecks(cases);
    // Camera memory without alignment checks, through the device's port.
    address = gev::kManufacturer;
    // One byte longer than the 19 that are read, and zeroed, so the text is terminated whatever
    // the camera sends behind it. 19 is no multiple of 4, which the device object's own memory
    // read would refuse.
    char vendor[20] = {};
    ASSERT_EQ(QX_readCameraMem(C, &address, vendor, 19, 0), 0);
    EXPECT_STREQ(vendor, "Orvane Test Cameras");
  });
}

// The dispatcher and interrupt level reach no task: every function but the
// two of the image path is refused there, feature configuration included.
TEST_F(CameraFunctions, OtherLevelsAreRefusedButTheImagePathRunsThere) {
  // Calls each function as if from another execution level and expects the refusal to come before
  // any work is done.
  makeCamera(cameraConfig());
  run([&] {
    openCamera();
    ASSERT_EQ(QX_createCameraStream(&stream_, camera_, 0, 2, 4096, 0), 0);
    const int32_t C = camera_, S = stream_, A = adapter_;
    // The arguments are valid ones for the most part, so a function that missed its level check
    // would go on and do its work, for instance close the camera.
    int32_t h = 0;
    int64_t number = 0;
    uint8_t bytes[64] = {};
    auto info = sized<QXCameraInfo>(404);
    auto event = sized<QXCameraEvent>(48);
    struct Case {
      const char* name;
      std::function<int32_t()> call;
    };
    // The function's name serves twice: as a label for the row and as the start of the text it
    // must report.
    const std::vector<Case> refused = {
        {"QX_enumCameras", [&] { return QX_enumCameras(A, 0, &info, 0); }},
        {"QX_openCamera", [&] { return QX_openCamera(&h, A, kCameraId, 0); }},
        {"QX_openCameraEx", [&] { return QX_openCameraEx(&h, A, &info, 0); }},
        {"QX_closeCamera", [&] { return QX_closeCamera(C, 0); }},
        {"QX_createCameraStream", [&] { return QX_createCameraStream(&h, C, 0, 1, 64, 0); }},
        {"QX_closeCameraStream", [&] { return QX_closeCameraStream(S, 0); }},
        {"QX_installCameraHandler", [&] { return QX_installCameraHandler(S, 1, 0, 0); }},
        {"QX_startCameraAcquisition", [&] { return QX_startCameraAcquisition(C, -1, 0); }},
        {"QX_stopCameraAcquisition", [&] { return QX_stopCameraAcquisition(C, 0); }},
        {"QX_readCameraMem", [&] { return QX_readCameraMem(C, &number, bytes, 4, 0); }},
        {"QX_writeCameraMem", [&] { return QX_writeCameraMem(C, &number, bytes, 4, 0); }},
        {"QX_recvCameraEvent", [&] { return QX_recvCameraEvent(C, &event, 0); }},
        {"QX_releaseCameraEvent", [&] { return QX_releaseCameraEvent(C, &event, 0); }},
        {"QX_execCameraCommand", [&] { return QX_execCameraCommand(C, 1, 0, bytes, nullptr, 0); }},
        {"QX_configCamera", [&] { return QX_configCamera(C, QX_CAMERA_CONFIG_GET, "Width", 0, &number, 8, 0); }},
    };
    // Both levels are tried with the same rows. This works only because a refused call changes
    // nothing.
    for (uint8_t level : {uint8_t(kLevelDispatcher), uint8_t(kLevelDispatch)}) {
      for (const Case& c : refused) {
        ReportedErrors::clear();
        int32_t code = 0;
        {
          // The push lasts just for the call. The checks and the report lookup below run at the
          // task's own level again.
          _ContextPush elsewhere(level);
          code = c.call();
        }
        EXPECT_EQ(code, 0x103C0000) << c.name << " at level " << int(level);
        // The expected text is put together from the row's name, so a function that reports under
        // another name fails here.
        EXPECT_TRUE(reported(0x103C0000, (std::string(c.name) + " not executeable in this context").c_str())) << c.name;
      }
      void* image = nullptr;
      int32_t code = 0;
      {
        _ContextPush elsewhere(level);
        // No acquisition is running, so the answer is "nothing there". Getting that instead of the
        // refusal code shows that the call went past the level check and looked into the stream.
        code = QX_recvCameraImage(S, &image, nullptr, Q);
      }
      EXPECT_EQ(code, kNoData) << "the image path runs at level " << int(level);
    }
    // Nothing was closed by the refused calls.
    EXPECT_NE(handles_->reference(C).get(), nullptr);
    // The refused rows include closing both the stream and the camera, so finding both handles
    // alive shows that those calls stopped in time.
    EXPECT_NE(handles_->reference(S).get(), nullptr);
  });
}

}  // namespace
}  // namespace QXC
