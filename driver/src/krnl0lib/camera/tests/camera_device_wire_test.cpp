// The camera object over the GigE Vision camera model on the virtual wire:
// the node map from the description the camera serves plain or zipped, the
// model's features read and written by name with its registers following,
// register and memory access with their alignment rules, and the legacy
// port's word order.
#include "fake_camera_device.h"
#include "gev_camera_wire.h"
#include "krnl0lib/camera/cameraeventqueue.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/chunkparser.h"
#include "krnl0lib/camera/genicamport.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/genicam/nodemap.h"

#include <cstring>
#include <mutex>

namespace QXC {
namespace {

namespace gev = cameras::gev;

// Copies the bits with memcpy because reading an integer through a float pointer would break the
// aliasing rules. The register value 0x457A0000, for example, comes back as 4000.0f.
float asFloat(uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Puts a camera object on top of the discovery that the wire fixture supplies, so each test starts
// from an attached device.
class CameraOnWire : public GevWire {
 protected:
  // Opens the camera model as a camera object (inside a body).
  KrnlCameraDevice* openCamera(GevInterface& iface) {
    // A failed discovery or a failed attach gives null, so callers must check the result. On
    // success the caller owns the object and deletes it while the interface is still in scope.
    GevDevice* device = discoverAndOpen(iface);
    if (device == nullptr) return nullptr;
    auto* object = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
    const int32_t result = object->attachDevice(device);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. The branch below does the early exit instead.
    EXPECT_EQ(result, 0);
    if (result != 0) {
      delete object;
      return nullptr;
    }
    return object;
  }
};

// Runs the same scenario twice, once per description form. Features are written by name and
// checked in the model's registers, which shows that the node map reached the device and not just
// a cache of its own.
TEST_F(CameraOnWire, FeaturesByNameChangeTheModelsRegistersWithEitherDescription) {
  for (bool zipped : {false, true}) {
    SCOPED_TRACE(zipped ? "zipped" : "plain");
    cameras::GigeCameraConfig config = cameraConfig();
    config.zippedDescription = zipped;
    makeCamera(config);
    run([&] {
      GevInterface iface(gev);
      KrnlCameraDevice* object = openCamera(iface);
      // A fatal assertion leaves only this lambda, so the reset at the end of the loop pass still
      // runs.
      ASSERT_NE(object, nullptr);
      ASSERT_NE(object->nodeMap, nullptr);
      EXPECT_NE(dynamic_cast<GenicamPort*>(object->portAdapter), nullptr) << "schema 1.1";
      // A cast to the wrong type gives null, so these two lines check which kind of adapter and
      // parser the attach chose, not merely that they exist.
      EXPECT_NE(dynamic_cast<GevChunkParser*>(object->chunkParser), nullptr);

      int64_t number = 0;
      double real = 0;
      char text[16] = {};
      EXPECT_EQ(object->getFeature("Width", &number, 8), 0);
      EXPECT_EQ(number, 64);
      EXPECT_EQ(object->getFeature("Height", &number, 8), 0);
      EXPECT_EQ(number, 48);
      EXPECT_EQ(object->getFeature("PixelFormat", text, sizeof text), 0);
      EXPECT_STREQ(text, "Mono8");
      EXPECT_EQ(object->getFeature("AcquisitionMode", text, sizeof text), 0);
      EXPECT_STREQ(text, "Continuous");

      // Every value written differs from the one read above (64 by 48, Mono8, Continuous), so a
      // write that went nowhere can't pass the register checks.
      const int64_t width = 256, height = 128;
      const double exposure = 4000.0;
      EXPECT_EQ(object->setFeature("Width", &width, 8), 0);
      EXPECT_EQ(object->setFeature("Height", &height, 8), 0);
      // The length of a text value counts its terminating zero: 6 + 1 for "Mono16" here, 11 + 1
      // for "SingleFrame" below.
      EXPECT_EQ(object->setFeature("PixelFormat", "Mono16", 7), 0);
      EXPECT_EQ(object->setFeature("ExposureTime", &exposure, 8), 0);
      EXPECT_EQ(object->setFeature("AcquisitionMode", "SingleFrame", 12), 0);
      EXPECT_EQ(camera->registerValue(gev::kWidth), 256u);
      EXPECT_EQ(camera->registerValue(gev::kHeight), 128u);
      EXPECT_EQ(camera->registerValue(gev::kPixelFormat), gev::kMono16);
      // The register holds a single-precision float while the feature is a double. 4000 is exact
      // in both, so the comparisons need no tolerance.
      EXPECT_EQ(asFloat(camera->registerValue(gev::kExposureTime)), 4000.0f);
      EXPECT_EQ(camera->registerValue(gev::kAcquisitionMode), 1u);
      // The test never writes this register. 256 * 128 pixels of two bytes give 65536, so the
      // model must have worked it out from the three writes above.
      EXPECT_EQ(camera->registerValue(gev::kPayloadSize), 256u * 128u * 2u) << "the model follows the format";
      EXPECT_EQ(object->getFeature("PayloadSize", &number, 8), 0);
      EXPECT_EQ(number, 256 * 128 * 2);
      EXPECT_EQ(object->getFeature("ExposureTime", &real, 8), 0);
      EXPECT_EQ(real, 4000.0);

      // The description the application asks for comes unzipped.
      char name[256];
      uint32_t length = 0;
      // The expected length is that of the plain description in both passes, so the zipped pass
      // fails if the compressed size is handed out.
      ASSERT_EQ(object->getXmlInfoUnzipped(0, name, &length), 0);
      EXPECT_STREQ(name, "orvane_gige_camera.xml");
      EXPECT_EQ(length, camera->description().size());
      delete object;
    });
    // Drops this pass's model before the next pass builds one with the other description form.
    camera.reset();
  }
}

// Contrasts the two access paths: a register is returned as a host integer, while memory is
// returned as the bytes the camera holds.
TEST_F(CameraOnWire, RegistersAndMemoryKeepTheirAlignmentRules) {
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    KrnlCameraDevice* object = openCamera(iface);
    ASSERT_NE(object, nullptr);
    uint32_t value = 0;
    ASSERT_EQ(object->readRegister(gev::kWidth, &value), 0);
    EXPECT_EQ(value, 64u) << "host order";
    ASSERT_EQ(object->writeRegister(gev::kWidth, 96, false), 0);
    EXPECT_EQ(camera->registerValue(gev::kWidth), 96u);
    uint8_t bytes[8] = {};
    // Eight bytes from the width register also cover the height register behind it: 96 and 48,
    // each with its most significant byte first.
    ASSERT_EQ(object->readMemory(gev::kWidth, bytes, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0, 0, 0, 96, 0, 0, 0, 48}))
        << "memory as the camera holds it";

    // Each row pairs a call with the text it must report. The lambdas capture by reference, so
    // they use the value and bytes declared above.
    struct Case {
      const char* message;
      std::function<int32_t()> call;
    } cases[] = {
        {"Cannot read camera register, misaligned address.", [&] { return object->readRegister(0x30002, &value); }},
        {"Cannot read camera register, address out of range.",
         [&] { return object->readRegister(0x100000000ull, &value); }},
        {"Cannot write camera register, misaligned address.",
         [&] { return object->writeRegister(0x30001, 1, false); }},
        {"Cannot write camera register, address of out range.",
         [&] { return object->writeRegister(0x100030000ull, 1, false); }},
        {"Cannot read camera memory, misaligned address.", [&] { return object->readMemory(0x102, bytes, 4); }},
        {"Cannot read camera memory, misaligned length.", [&] { return object->readMemory(0x100, bytes, 6); }},
        {"Cannot write camera memory, misaligned address.",
         [&] { return object->writeMemory(0x30001, bytes, 4, false); }},
        {"Cannot write camera memory, misaligned length.",
         [&] { return object->writeMemory(0x30000, bytes, 3, false); }},
    };
    for (const Case& c : cases) {
      // Cleared for every row, so a text left by an earlier row can't satisfy this one. The return
      // code is the same for all rows and only the text tells them apart.
      ReportedErrors::clear();
      EXPECT_EQ(c.call(), 0x27040000) << c.message;
      EXPECT_TRUE(reportedText(0x27040000, c.message)) << c.message;
    }
    EXPECT_EQ(camera->registerValue(gev::kWidth), 96u) << "nothing was written";

    // The legacy port hands registers over in network byte order.
    GenicamLegacyPort legacy(object->device);
    uint8_t word[4] = {};
    ASSERT_EQ(legacy.read(word, gev::kHeight, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(word, word + 4), (std::vector<uint8_t>{0, 0, 0, 48}));
    // 256 is 0x00000100, so in network order the third byte is 1. Taken in little-endian order
    // these bytes would give 0x00010000.
    const uint8_t wide[4] = {0, 0, 0x01, 0x00};
    ASSERT_EQ(legacy.write(wide, gev::kWidth, 4), 0);
    EXPECT_EQ(camera->registerValue(gev::kWidth), 256u);
    delete object;
  });
}

// The error slot's records as they are signalled.
std::mutex errorLock;
// Filled by the handler and polled by the test body, so accesses that can overlap hold errorLock.
std::vector<int32_t> errorCodes;
// Stands in for the global signal function. It copies the error record out of the call context,
// releases the context and keeps only the code, in order of arrival.
int32_t recordError(KrnlObject*, CallContext* context, int32_t) {
  CameraErrorRecord record{};
  context->getContext(&record);
  context->release();
  std::lock_guard<std::mutex> hold(errorLock);
  errorCodes.push_back(record.code);
  return 0;
}

// Takes the power from a streaming camera and gives it back, then checks that the driver has
// written the stream's destination into the model again without any call from the test.
TEST_F(CameraOnWire, AfterTheCameraComesBackItsStreamChannelPointsAtTheReceiverAgain) {
  makeCamera(cameraConfig());
  // The signal function is global state shared with other tests, so the old one is kept here and
  // put back after the body.
  auto saved = _signalReceiver.signal;
  _signalReceiver.signal = &recordError;
  errorCodes.clear();
  run([&] {
    GevInterface iface(gev);
    KrnlCameraDevice* object = openCamera(iface);
    ASSERT_NE(object, nullptr);
    // A second camera object with no device attached. It serves only as the target that the error
    // slot needs before it signals.
    auto* receiver = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
    ASSERT_EQ(SignalSlot::install(&object->errorSlot, receiver), 0);
    GenTlStream* opened = nullptr;
    ASSERT_EQ(object->device->openStream(GenTlText("STREAM0"), &opened), 0);
    auto* stream = new KrnlCameraStream(KrnlCameraStream::kType, _string<char>(), 0, object);
    ASSERT_EQ(stream->attachStream(opened), 0);
    object->addStream(stream);
    // The local port is noted before the power loss. The low 16 bits of the channel's port
    // register must hold it now and again after the reconnection.
    const uint32_t port = static_cast<GevStream*>(opened)->link->localPort();
    ASSERT_EQ(camera->registerValue(gev::kScp) & 0xFFFF, port);

    // Back from power-up the camera has forgotten where to stream.
    camera->setPowered(false);
    // The camera stays off long enough for the loss to be signalled before it returns. The check
    // that the loss is the first code depends on this.
    sleepFor(8000 * kMs);
    camera->setPowered(true);
    EXPECT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(errorLock);
          // Searches the whole list because the loss is recorded ahead of the reconnection.
          return std::find(errorCodes.begin(), errorCodes.end(), 0x270F0000) != errorCodes.end();
        },
        30'000 * kMs))
        << "the reconnection reaches the error slot";
    // Polled, not read once, because the signal doesn't prove that the register has been written
    // yet.
    EXPECT_TRUE(waitUntil([&] { return (camera->registerValue(gev::kScp) & 0xFFFF) == port; }, 5000 * kMs));
    EXPECT_EQ(camera->registerValue(gev::kScda), 0xA9FE1A01u);
    EXPECT_EQ(static_cast<GevStream*>(opened)->channelOpen, 1);
    {
      std::lock_guard<std::mutex> hold(errorLock);
      EXPECT_EQ(errorCodes.front(), 0x102A0000) << "the loss came first";
    }
    // The stream goes before the camera object it was built on, and the slot is emptied before its
    // receiver is deleted.
    delete stream;
    SignalSlot::install(&object->errorSlot, nullptr);
    delete object;
    delete receiver;
  });
  _signalReceiver.signal = saved;
}

// A signal object that counts what reaches it.
class CountingSignal : public KrnlSignal {
 public:
  // Built as an event-type signal with an empty name; the test hands it to the camera object
  // directly, without a handle.
  CountingSignal() : KrnlSignal(kTypeEvent, _string<char>(), 0) {}
  int32_t signal(CallContext* context, int32_t) override {
    uint8_t record[8] = {};
    context->getContext(record);
    context->release();
    // Only records marked as camera events count, so another kind of signal can't end the wait in
    // the test early.
    if (record[0] == kCameraHandlerEvent) ++count;
    return 0;
  }
  // Atomic because the test polls it while the signal may arrive from elsewhere.
  std::atomic<int> count{0};
};

// Follows one event from the camera model through the queue to a fetched record, then shows that
// uninstalling the handler stops the intake.
TEST_F(CameraOnWire, CameraEventsReachTheQueueWithTheirGigEVisionFields) {
  makeCamera(cameraConfig());
  // The two halves of the queue's memory are declared outside the body, so they outlive the queue
  // that points into them.
  std::vector<uint8_t> application(CameraEventQueue::kBlockBytes), driver(CameraEventQueue::kBlockBytes);
  run([&] {
    GevInterface iface(gev);
    KrnlCameraDevice* object = openCamera(iface);
    ASSERT_NE(object, nullptr);
    object->eventQueue = new CameraEventQueue();
    testing::primeEventQueue(object->eventQueue, application.data(), driver.data());
    auto* signal = new CountingSignal();
    ASSERT_EQ(object->installEventHandler(signal), 0);
    // Installing the same signal twice is refused too: the slot has to be emptied with null first.
    EXPECT_EQ(object->installEventHandler(signal), QXERROR_ALREADY_IN_USE);
    EXPECT_TRUE(reportedText(QXERROR_ALREADY_IN_USE, "Signal has already been installed. Uninstall first."));

    // Taken before the event is raised, so it is a lower bound for the time stamp. The factor of
    // 100 brings the clock's count to the unit of the record.
    const int64_t before = int64_t(machine_->clock().now()) * 100;
    ASSERT_EQ(object->setFeature("TestEventGenerate", nullptr, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return signal->count.load() == 1; }, 2000 * kMs)) << "the event slot signalled";
    QXCameraEvent record{};
    ASSERT_EQ(object->fetchEvent(&record), 0);
    EXPECT_EQ(record.eventId, gev::kEventTest);
    EXPECT_EQ(record.streamChannel, -1) << "0xFFFF names no channel";
    EXPECT_GE(record.timestamp, before) << "the camera's time stamp";
    EXPECT_EQ(record.blockId, 0);
    EXPECT_EQ(record.dataLength, 16) << "the event item";
    EXPECT_EQ(object->releaseEvent(&record), 0);

    // Uninstalled: events are no longer taken.
    ASSERT_EQ(object->installEventHandler(nullptr), 0);
    camera->raiseEvents({gev::kEventTest});
    // The absence of an event can't be waited for, so the test allows a fixed time in which a
    // stray one would show up.
    sleepFor(500 * kMs);
    EXPECT_EQ(object->fetchEvent(&record), QXERROR_NO_DATA);
    EXPECT_EQ(signal->count.load(), 1);
    delete object;
    delete signal;
  });
}

}  // namespace
}  // namespace QXC
