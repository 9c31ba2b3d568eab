// The camera object over a device without a transport: the node map from
// the description behind the device's URLs (plain, zipped, broken), the
// features by name, acquisition start and stop with their feature writes
// and stream order, chunk data in both byte orders, and the camera-event
// queue. Runs as real-time tasks on a virtual clock.
#include "camera_device_fixture.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/cameraeventqueue.h"
#include "krnl0lib/camera/chunkparser.h"
#include "krnl0lib/camera/genicamport.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/nodemap.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace QXC {
namespace {

using namespace testing;
namespace gev = cameras::gev;

// Runs the same open over both forms of the file and expects the same result, so a difference
// between the cases can only come from the unpacking. The device is the fixture's default, a USB3
// Vision one, which decides the chunk parser expected below.
TEST_F(CameraDevice, NodeMapComesFromThePlainOrTheZippedDescription) {
  struct Case {
    const char* what;
    bool zipped;
  } cases[] = {{"plain", false}, {"zipped", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice* device = modelDevice();
    const std::string xml = modelDescription();
    if (c.zipped) {
      // The capital letters in the extension are part of the case: the open has to accept this
      // spelling too, or no node map comes out.
      device->port.addFile("model.ZIP", kFirstFile, cameras::zipSingleFile("model.xml", xml));
    } else {
      device->port.addFile("model.xml", kFirstFile, bytesOf(xml));
    }
    // inTask waits until the body has run, so capturing the loop's locals by reference holds. A
    // failed ASSERT leaves only the lambda: the task still finishes and the loop goes on with the
    // next case.
    inTask([&] {
      ASSERT_EQ(open(device), 0);
      ASSERT_NE(camera->nodeMap, nullptr);
      EXPECT_NE(dynamic_cast<GenicamPort*>(camera->portAdapter), nullptr);
      EXPECT_NE(dynamic_cast<U3VChunkParser*>(camera->chunkParser), nullptr);
      EXPECT_FALSE(device->errorHandler.isDefault()) << "the device's error callback is hooked";
      EXPECT_EQ(device->refreshes, 1);
      int64_t width = 0;
      EXPECT_EQ(camera->getFeature("Width", &width, 8), 0);
      // 64 is what modelDevice put into the width register, so this value shows that the node map
      // reads through the port into the device's memory and is not just a parsed description.
      EXPECT_EQ(width, 64);
      // The camera is deleted in a task and the pointer cleared at once. TearDown deletes whatever
      // camera still points to, so a pointer left set here would be deleted twice.
      delete camera;
      camera = nullptr;
    });
  }
}

// The central directory of an archive made by zipSingleFile.
size_t centralHeaderOf(const std::vector<uint8_t>& zip) {
  // The end record of a zip archive without a comment is its last 22 bytes, and the offset of the
  // central directory stands in it at byte 16, low byte first. An archive with a trailing comment
  // would make this read the wrong bytes.
  const size_t end = zip.size() - 22;
  return size_t(zip[end + 16]) | size_t(zip[end + 17]) << 8 | size_t(zip[end + 18]) << 16 | size_t(zip[end + 19]) << 24;
}

// Each case spoils the archive in one way and leaves the rest readable. The open has to succeed
// all the same, with the second file's content, so a bad first file may neither fail the open nor
// leave parts of itself in the node map.
TEST_F(CameraDevice, ABrokenZippedFirstDescriptionFallsBackToThePlainSecond) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"the local header's signature", [](std::vector<uint8_t>& zip) { zip[0] ^= 0xFF; }},
      {"the checksum", [](std::vector<uint8_t>& zip) {
         // The checksum stands both in the local header and in the central directory. Both copies
         // get the same flipped bit, so they still agree with each other and only a comparison
         // with the unpacked bytes can find the damage.
         zip[14] ^= 1;
         zip[centralHeaderOf(zip) + 16] ^= 1;
       }},
      {"an entry claiming 60 MiB from a few bytes",
       [](std::vector<uint8_t>& zip) {
         // The unpacked size is also kept twice, at byte 22 of the local header and byte 24 of the
         // central one. 60 << 20 is 0x03C00000, written low byte first as 00 00 C0 03 in both
         // places, so the headers agree on a size the data never reaches.
         const size_t central = centralHeaderOf(zip);
         const uint32_t claimed = 60u << 20;
         for (size_t at : {size_t(22), central + 24}) {
           for (int i = 0; i < 4; ++i) zip[at + size_t(i)] = uint8_t(claimed >> (8 * i));
         }
       }},
      {"an encrypted entry", [](std::vector<uint8_t>& zip) {
         // Bit 0 of the flags marks an entry as encrypted; the flags are at byte 6 of the local
         // header and byte 8 of the central one. The data itself stays as it was, so the refusal
         // has to come from the flag.
         zip[6] |= 1;
         zip[centralHeaderOf(zip) + 8] |= 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice* device = modelDevice();
    const std::string xml = modelDescription();
    // The zipped one tells itself apart by a feature of its own.
    std::string zipped = xml;
    const std::string gain = "<Float Name=\"Gain\">";
    // Only the opening tag found first is renamed, which leaves the XML well formed. If the
    // model's description ever loses this exact text, find returns npos and replace throws instead
    // of quietly testing two equal files.
    zipped.replace(zipped.find(gain), gain.size(), "<Float Name=\"ZippedGain\">");
    std::vector<uint8_t> zip = cameras::zipSingleFile("model.xml", zipped);
    c.damage(zip);
    // The two files lie 0x80000 bytes apart, so they do not overlap as long as the archive stays
    // below 512 KiB.
    device->port.addFile("model.zip", kFirstFile, zip);
    device->port.addFile("model.xml", kSecondFile, bytesOf(xml));
    inTask([&] {
      ASSERT_EQ(open(device), 0);
      ASSERT_NE(camera->nodeMap, nullptr);
      // Both lookups are needed: Gain alone could also come from a map merged out of both files,
      // and the missing ZippedGain rules that out.
      EXPECT_NE(camera->nodeMap->find(GeniCam::GString("Gain")), nullptr) << "from the plain file";
      EXPECT_EQ(camera->nodeMap->find(GeniCam::GString("ZippedGain")), nullptr);
      delete camera;
      camera = nullptr;
    });
  }
}

// One file is no XML at all; the other is well formed but describes no port to reach the registers
// through. Both must end in the same error code and the same reported text.
TEST_F(CameraDevice, NoReadableDescriptionFailsTheOpenAndDeletesTheDevice) {
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"not XML", bytesOf("this is no description")},
      {"no Device port", bytesOf("<?xml version=\"1.0\"?><RegisterDescription SchemaMajorVersion=\"1\" "
                                 "SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\"></RegisterDescription>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* device = modelDevice();
    device->port.addFile("model.xml", kFirstFile, c.file);
    inTask([&] {
      ReportedErrors::clear();
      EXPECT_EQ(open(device), 0x27800000);
      EXPECT_TRUE(reportedText(0x27800000, "GenICam file not readable"));
      // After the failed open the camera no longer holds the device, and the test does not touch
      // its own device pointer again. The camera object itself is still whole and is deleted in
      // the usual way.
      EXPECT_EQ(camera->device, nullptr);
      EXPECT_EQ(camera->nodeMap, nullptr);
      delete camera;
      camera = nullptr;
    });
  }
}

// The legacy adapter needs both conditions at once: schema minor version 0 and a GigE Vision
// device. The second case changes only the version and the third only the transport, and each
// alone is enough to get the other adapter.
TEST_F(CameraDevice, TheSchemaVersionAndTransportChooseThePortAdapter) {
  struct Case {
    const char* schema;
    int32_t type;
    bool legacy;
  } cases[] = {
      {"SchemaMinorVersion=\"0\"", GenTlGevDevice, true},
      {"SchemaMinorVersion=\"1\"", GenTlGevDevice, false},
      {"SchemaMinorVersion=\"0\"", GenTlU3VDevice, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " type " + std::to_string(c.type));
    std::string xml = modelDescription();
    const std::string current = "SchemaMinorVersion=\"1\"";
    // The model's description carries minor version 1, so for the second case this replaces the
    // text with itself and only the other two really change the file.
    xml.replace(xml.find(current), current.size(), c.schema);
    auto* device = modelDevice(c.type, c.type == GenTlGevDevice ? "GEV" : "U3V");
    device->port.addFile("model.xml", kFirstFile, bytesOf(xml));
    inTask([&] {
      // Only the build: a GigE Vision adapter would reach a control channel.
      camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
      // Setting the device directly and calling buildNodeMap skips the rest of attachDevice. The
      // node map needs no more than the device pointer to be built.
      camera->device = device;
      ASSERT_EQ(camera->buildNodeMap(), 0);
      // The cast must succeed exactly when the case says legacy. A null adapter would also satisfy
      // this for the two other cases, hence the separate null check after it.
      EXPECT_EQ(dynamic_cast<GenicamLegacyPort*>(camera->portAdapter) != nullptr, c.legacy);
      EXPECT_NE(camera->portAdapter, nullptr);
      delete camera;
      camera = nullptr;
    });
  }
}

TEST_F(CameraDevice, FeaturesAreReadAndWrittenByNameIntoTheCamerasRegisters) {
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    FakePort& port = device->port;

    const int64_t width = 320, height = 200;
    EXPECT_EQ(camera->setFeature("Width", &width, 8), 0);
    EXPECT_EQ(camera->setFeature("Height", &height, 8), 0);
    // The length counts the terminating zero: six letters and one make 7.
    EXPECT_EQ(camera->setFeature("PixelFormat", "Mono16", 7), 0);
    const double exposure = 2500.0;
    EXPECT_EQ(camera->setFeature("ExposureTime", &exposure, 8), 0);
    // SingleFrame has 11 letters, so 12 bytes end at the zero and the rest of the literal lies
    // outside the given length. The register must still get the value of the plain name, 1.
    EXPECT_EQ(camera->setFeature("AcquisitionMode", "SingleFrame\0garbage", 12), 0);
    EXPECT_EQ(port.get32(gev::kWidth), 320u);
    EXPECT_EQ(port.get32(gev::kHeight), 200u);
    EXPECT_EQ(port.get32(gev::kPixelFormat), gev::kMono16);
    // The application passes an 8-byte double while the register holds a 4-byte float. 2500 and
    // the 125.5 used below are exact in both, so the tests can compare without a tolerance.
    EXPECT_EQ(port.get32(gev::kExposureTime), floatBits(2500.0f));
    EXPECT_EQ(port.get32(gev::kAcquisitionMode), 1u);

    // The camera changes its registers; reads follow them.
    port.put32(gev::kWidth, 640);
    port.put32(gev::kPixelFormat, gev::kRgb8);
    port.put32(gev::kExposureTime, floatBits(125.5f));
    port.put32(gev::kAcquisitionMode, 2);
    int64_t number = 0;
    double real = 0;
    char text[16];
    EXPECT_EQ(camera->getFeature("Width", &number, 8), 0);
    EXPECT_EQ(number, 640);
    EXPECT_EQ(camera->getFeature("Height", &number, 8), 0);
    EXPECT_EQ(number, 200);
    EXPECT_EQ(camera->getFeature("ExposureTime", &real, 8), 0);
    EXPECT_EQ(real, 125.5);
    EXPECT_EQ(camera->getFeature("PixelFormat", text, sizeof text), 0);
    EXPECT_STREQ(text, "RGB8");
    EXPECT_EQ(camera->getFeature("AcquisitionMode", text, sizeof text), 0);
    // MultiFrame fills 10 of the 16 bytes and the other 6 must be zero. The buffer still held RGB8
    // from the read before, so bytes left over from an earlier text would show here.
    EXPECT_EQ(std::string(text, sizeof text), std::string("MultiFrame", 10) + std::string(6, '\0'))
        << "zero-filled behind the text";

    // Values the description refuses reach no register.
    const int64_t tooWide = 5000;
    // Counting the writes, rather than reading the registers back, also catches a value that is
    // written first and refused or restored later. 5000 lies above the sensor width of 1024, and
    // Mono12 is not among the enumeration's entries.
    const size_t writes = port.writes.size();
    EXPECT_NE(camera->setFeature("Width", &tooWide, 8), 0);
    EXPECT_NE(camera->setFeature("PixelFormat", "Mono12", 7), 0);
    EXPECT_EQ(port.writes.size(), writes);
  });
}

TEST_F(CameraDevice, FeatureTypesTextLengthsAndEnumerations) {
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    struct TypeCase {
      const char* name;
      int32_t type;
    } types[] = {{"AcquisitionControl", kFeatureTypeCategory}, {"GevSCPSDoNotFragment", kFeatureTypeBoolean},
                 {"PixelFormat", kFeatureTypeEnumeration},     {"Width", kFeatureTypeInteger},
                 {"AcquisitionStart", kFeatureTypeCommand},    {"ExposureTime", kFeatureTypeFloat},
                 {"Device", kFeatureTypeNone}};
    for (const TypeCase& c : types) {
      // Starting from -1 makes an output that was never written fail the comparison, even where
      // the call returns 0.
      int32_t type = -1;
      EXPECT_EQ(camera->getFeatureType(c.name, &type), 0) << c.name;
      EXPECT_EQ(type, c.type) << c.name;
    }

    // A text cut at the buffer's length carries no terminating zero.
    char four[6] = {'x', 'x', 'x', 'x', 'y', 'y'};
    EXPECT_EQ(camera->getFeature("AcquisitionMode", four, 4), 0);
    // Four bytes take Cont from Continuous, and the two y behind them prove that nothing was
    // written past the given length.
    EXPECT_EQ(std::string(four, 6), "Contyy");
    int32_t length = 0;
    EXPECT_EQ(camera->getFeatureStringLength("AcquisitionMode", &length), 0);
    // The length includes the terminating zero: 10 letters of Continuous and one more. A buffer of
    // this size therefore holds the whole text with its end.
    EXPECT_EQ(length, 11);
    EXPECT_EQ(camera->getFeatureStringLength("Width", &length), GeniCam::GENICAM_ACCESS_DENIED);
    EXPECT_TRUE(reportedText(GeniCam::GENICAM_ACCESS_DENIED, "Cannot get GenICam string length, access denied."));

    // Categories and enumerations by index, until 0x27850000.
    std::vector<std::string> names;
    GenTlText name;
    // For an enumeration the index runs over its entry names; for a category, as in the loop
    // below, over the features in it. Both come in the order of the description.
    for (int32_t i = 0; camera->enumFeatures("AcquisitionMode", i, &name) == 0; ++i) names.push_back(name.c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"Continuous", "SingleFrame", "MultiFrame"}));
    names.clear();
    int32_t result = 0;
    for (int32_t i = 0; (result = camera->enumFeatures("ImageFormatControl", i, &name)) == 0; ++i) {
      names.push_back(name.c_str());
    }
    // The loop ends on any non-zero result, so the last one is checked: the list must have ended
    // because the index ran out and not because of another error.
    EXPECT_EQ(result, GeniCam::GENICAM_ENTRY_NOT_FOUND);
    EXPECT_EQ(names, (std::vector<std::string>{"SensorWidth", "SensorHeight", "Width", "Height", "OffsetX",
                                               "OffsetY", "PixelFormat"}));
    EXPECT_EQ(camera->enumFeatures("ImageFormatControl", -1, &name), GeniCam::GENICAM_ENTRY_NOT_FOUND);
    int64_t value = 0;
    std::vector<int64_t> values;
    for (int32_t i = 0; camera->enumFeatureValues("PixelFormat", i, &value) == 0; ++i) values.push_back(value);
    EXPECT_EQ(values, (std::vector<int64_t>{gev::kMono8, gev::kMono16, gev::kRgb8}));
    EXPECT_EQ(camera->enumFeatureValues("PixelFormat", 3, &value), GeniCam::GENICAM_ENTRY_NOT_FOUND);
    // Width exists but has nothing to list, which gives a different code from an index past the
    // end. A caller looping until the not-found code would otherwise take a wrong feature for an
    // empty list.
    EXPECT_EQ(camera->enumFeatureValues("Width", 0, &value), 0x100A1000);
    EXPECT_TRUE(reportedText(0x100A1000, "Cannot enumerate GenICam value, feature has no enumeratable interface."));
    EXPECT_EQ(camera->enumFeatures("Width", 0, &name), 0x100A1000);

    // A Boolean takes any non-zero word as true.
    const int32_t two = 2;
    EXPECT_EQ(camera->setFeature("GevSCPSDoNotFragment", &two, 4), 0);
    int32_t flag = -1;
    EXPECT_EQ(camera->getFeature("GevSCPSDoNotFragment", &flag, 4), 0);
    // The value written was 2 and the value read is 1: what comes back is the truth value and not
    // the word that was passed in.
    EXPECT_EQ(flag, 1);

  });
}

TEST_F(CameraDevice, ACommandIsDoneOnlyWhenTheCameraSaysSo) {
  // The start register readable, so that the command can tell whether it is done.
  std::string xml = modelDescription();
  const std::string wo = "<Address>0x30010</Address>\n    <Length>4</Length>\n    <AccessMode>WO</AccessMode>";
  // The text must match the description down to its line breaks and spaces. Without this check a
  // mismatch would surface as an exception from replace instead of a plain test failure.
  ASSERT_NE(xml.find(wo), std::string::npos);
  xml.replace(xml.find(wo), wo.size(), "<Address>0x30010</Address>\n    <Length>4</Length>\n    <AccessMode>RW</AccessMode>");
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(xml));
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    const size_t writes = device->port.writes.size();
    EXPECT_EQ(camera->setFeature("AcquisitionStart", nullptr, 0), 0) << "executed without a value";
    // Exactly one write: running the command must not write again or wait for the camera to
    // finish.
    ASSERT_EQ(device->port.writes.size(), writes + 1);
    EXPECT_EQ(device->port.writes.back().address, gev::kAcquisitionStart);
    int64_t untouched = 0x5A5A5A5A5A5A5A5A;
    ReportedErrors::clear();
    // Reading a command asks whether it is done. The device's memory keeps the written value until
    // the test sets the register to 0, so the command counts as running until then. That is a
    // normal answer and not an error, which is why nothing may be reported.
    EXPECT_EQ(camera->getFeature("AcquisitionStart", &untouched, 8), QXERROR_FAILED) << "still running";
    EXPECT_EQ(ReportedErrors::count(), 0);
    device->port.put32(gev::kAcquisitionStart, 0);
    EXPECT_EQ(camera->getFeature("AcquisitionStart", &untouched, 8), 0) << "done";
    EXPECT_EQ(untouched, 0x5A5A5A5A5A5A5A5A) << "the buffer is never written";
    // A command that cannot tell passes its error on.
    EXPECT_EQ(camera->getFeature("AcquisitionStop", &untouched, 8), GeniCam::GENICAM_ACCESS_DENIED);
  });
}

TEST_F(CameraDevice, RegisterAndStringFeaturesMoveRawBytesAndTexts) {
  std::string xml = modelDescription();
  const std::string port = "  <Port Name=\"Device\"/>";
  // The new register goes in just before the port it refers to. It covers 0x30060 to 0x3006F, the
  // 16 bytes looked at directly in the device's memory below.
  xml.insert(xml.find(port),
             "  <Register Name=\"LutData\">\n    <Address>0x30060</Address>\n    <Length>16</Length>\n"
             "    <AccessMode>RW</AccessMode>\n    <pPort>Device</pPort>\n  </Register>\n");
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(xml));
  const char vendor[] = "Orvane Test Cameras";
  // sizeof takes the terminating zero along, so the register holds 19 letters and a zero, and the
  // string's length is expected as 20.
  std::memcpy(device->port.memory.data() + gev::kManufacturer, vendor, sizeof vendor);
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    int32_t type = 0, length = 0;
    EXPECT_EQ(camera->getFeatureType("LutData", &type), 0);
    EXPECT_EQ(type, kFeatureTypeRegister);
    EXPECT_EQ(camera->getFeatureStringLength("LutData", &length), 0);
    EXPECT_EQ(length, 16) << "a register's own length, no terminator";
    const uint8_t lut[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(camera->setFeature("LutData", lut, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(device->port.memory.begin() + 0x30060, device->port.memory.begin() + 0x30070),
              std::vector<uint8_t>(lut, lut + 16));
    // One byte is changed behind the node map's back. The next read must return it, so register
    // contents have to come from the device and not from what was last written.
    device->port.memory[0x30060] = 0xFF;
    uint8_t back[16] = {};
    ASSERT_EQ(camera->getFeature("LutData", back, 16), 0);
    EXPECT_EQ(back[0], 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(back + 1, back + 16), std::vector<uint8_t>(lut + 1, lut + 16));

    EXPECT_EQ(camera->getFeatureType("DeviceVendorName", &type), 0);
    EXPECT_EQ(type, kFeatureTypeString);
    EXPECT_EQ(camera->getFeatureStringLength("DeviceVendorName", &length), 0);
    EXPECT_EQ(length, int32_t(sizeof vendor));
    char text[24];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(camera->getFeature("DeviceVendorName", text, sizeof text), 0);
    // The text array was filled with x, so untouched bytes would show. The 19 letters are followed
    // by 24 - 20 + 1 = 5 zeros, which makes up the 24 bytes.
    EXPECT_EQ(std::string(text, sizeof text), std::string(vendor) + std::string(sizeof text - sizeof vendor + 1, '\0'));
    EXPECT_EQ(camera->getFeature("DeviceVendorName", nullptr, 24), 0) << "a null buffer copies nothing";
  });
}

TEST_F(CameraDevice, AMissingFeatureIsReportedByEachOperation) {
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    int64_t value = 0;
    int32_t word = 0;
    GenTlText text;
    struct Case {
      const char* message;
      // Each operation has its own message for the same code, so the calls are kept as functions
      // and run one at a time, with the reported errors cleared before each. A message left over
      // from the previous call cannot satisfy the check.
      std::function<int32_t()> call;
    } cases[] = {
        {"Cannot get GenICam value, feature not found.", [&] { return camera->getFeature("Nope", &value, 8); }},
        {"Cannot set GenICam value, feature not found.", [&] { return camera->setFeature("Nope", &value, 8); }},
        {"Cannot get GenICam type, feature not found.", [&] { return camera->getFeatureType("Nope", &word); }},
        {"Cannot get GenICam string length, feature not found.",
         [&] { return camera->getFeatureStringLength("Nope", &word); }},
        {"Cannot enumerate GenICam feature, feature not found.",
         [&] { return camera->enumFeatures("Nope", 0, &text); }},
        {"Cannot enumerate GenICam value, feature not found.",
         [&] { return camera->enumFeatureValues("Nope", 0, &value); }},
    };
    for (const Case& c : cases) {
      ReportedErrors::clear();
      EXPECT_EQ(c.call(), 0x27840000) << c.message;
      EXPECT_TRUE(reportedText(0x27840000, c.message)) << c.message;
    }
  });
}

// Acquisition start: the feature writes in order (name=value), then what each
// stream was asked; streams are named s0, s1, ... in the order of the
// camera's stream set.
class Acquisition : public CameraDevice {
 protected:
  // Opens a camera with its mode register already set and gives it streamCount streams over fakes
  // that log into one shared journal. The register is set before the open, so the node map finds
  // this mode from its first read.
  void openWithStreams(uint32_t flags, int streamCount, uint32_t mode) {
    FakeDevice* device = modelDevice();
    device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
    device->port.put32(gev::kAcquisitionMode, mode);
    port = &device->port;
    inTask([&] {
      ASSERT_EQ(open(device, flags), 0);
      std::vector<std::pair<KrnlCameraStream*, FakeStream*>> made;
      for (int i = 0; i < streamCount; ++i) {
        auto* object = new KrnlCameraStream(KrnlCameraStream::kType, _string<char>(), 0, camera);
        auto* fake = new FakeStream(&journal, "");
        ASSERT_EQ(object->attachStream(fake), 0);
        camera->addStream(object);
        objects.push_back(object);
        made.push_back({object, fake});
      }
      // The names follow the camera's own walk through its stream set, which need not be the order
      // in which the streams were added. startAcquisition and stopAcquisition are expected to go
      // through the set in the same order, so the journals can be compared literally.
      for (auto i = camera->streams.begin(); i != camera->streams.end(); i.increment()) {
        for (auto& [object, fake] : made) {
          if (object != *i) continue;
          fake->name = "s" + std::to_string(ordered.size());
          ordered.push_back(fake);
        }
      }
    });
    // Writes made while opening are dropped, so featureWrites shows only what the acquisition
    // calls did.
    port->writes.clear();
  }
  // Closes the streams and the camera of the last case.
  void reset() {
    // The streams go first: each holds a pointer to its camera and leaves the camera's stream set
    // when it closes, so the camera has to be alive until the last one is gone.
    inTask([&] {
      for (auto* object : objects) delete object;
      delete camera;
    });
    // Cleared pointers and lists keep TearDown from deleting the same objects again. The journal
    // is emptied after the deletions, so nothing logged while the streams close reaches the next
    // case.
    camera = nullptr;
    objects.clear();
    ordered.clear();
    journal.clear();
  }
  void TearDown() override {
    // Streams before the camera here as well; the camera is deleted by the base class's TearDown
    // afterwards. After a reset the list is empty and this does nothing.
    inTask([&] {
      for (auto* object : objects) delete object;
    });
    CameraDevice::TearDown();
  }
  // Turns the recorded register writes into texts such as mode=2. A write to an address not listed
  // here becomes other instead of being left out, so an unexpected write makes the comparison
  // fail.
  std::vector<std::string> featureWrites() const {
    std::vector<std::string> out;
    for (const auto& w : port->writes) {
      const char* name = w.address == gev::kAcquisitionMode    ? "mode"
                         : w.address == gev::kFrameCount       ? "frames"
                         : w.address == gev::kAcquisitionStart ? "start"
                         : w.address == gev::kAcquisitionStop  ? "stop"
                                                               : "other";
      out.push_back(std::string(name) + "=" + std::to_string(w.word()));
    }
    return out;
  }

  FakePort* port = nullptr;
  std::vector<KrnlCameraStream*> objects;
  std::vector<FakeStream*> ordered;
  std::vector<std::string> journal;
};

// Mode 1 selects single frame, -1 continuous, a number above 1 that many frames, and 0 or another
// negative number leaves the camera's mode alone. Mode 5 on a continuous camera writes the frame
// count 5, then mode 2, then the start, and each stream is told 5.
TEST_F(Acquisition, TheModeBecomesFeatureWritesAndTheStreamsFrameCount) {
  struct Case {
    int32_t mode;
    uint32_t cameraMode;
    std::vector<std::string> writes;
    // What each stream is started with: the number of frames for a multi-frame start, otherwise 0,
    // also for a single frame.
    const char* frames;
  } cases[] = {
      {1, 0, {"mode=1", "start=1"}, "0"},
      {-1, 0, {"start=1"}, "0"},  // already Continuous: nothing before the start
      {-1, 1, {"mode=0", "start=1"}, "0"},
      {5, 0, {"frames=5", "mode=2", "start=1"}, "5"},
      {2, 1, {"frames=2", "mode=2", "start=1"}, "2"},
      {0, 1, {"start=1"}, "0"},
      {-7, 1, {"start=1"}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " on camera mode " + std::to_string(c.cameraMode));
    openWithStreams(0, 2, c.cameraMode);
    inTask([&] { EXPECT_EQ(camera->startAcquisition(c.mode), 0); });
    EXPECT_EQ(featureWrites(), c.writes);
    // Feature writes and stream calls are logged apart, so this test does not show their order
    // relative to each other. The next one does: a failing stream leaves the start command unsent.
    EXPECT_EQ(journal, (std::vector<std::string>{std::string("s0 start:") + c.frames,
                                                 std::string("s1 start:") + c.frames}));
    reset();
  }
}

TEST_F(Acquisition, AFailingSecondStreamStopsTheFirstAndSendsNoStart) {
  openWithStreams(0, 3, 0);
  ordered[1]->startResult = 0x2A000000;
  // The camera is already in continuous mode, so -1 causes no mode write and the start command is
  // the only write that could appear.
  inTask([&] { EXPECT_EQ(camera->startAcquisition(-1), 0x2A000000); });
  // The failed stream is not stopped, since it never started, and the third is never asked. Only
  // the stream that did start is undone.
  EXPECT_EQ(journal, (std::vector<std::string>{"s0 start:0", "s1 start:0", "s0 stop"}));
  EXPECT_EQ(featureWrites(), std::vector<std::string>{}) << "no AcquisitionStart";
}

TEST_F(Acquisition, WithoutGenicamOnlyTheStreamsStartAndStop) {
  openWithStreams(QXF_CAMERA_NO_GENICAM, 2, 1);
  inTask([&] {
    EXPECT_EQ(camera->nodeMap, nullptr);
    EXPECT_EQ(camera->chunkParser, nullptr);
    // Without a node map the requested 5 frames cannot reach the camera's registers, but the
    // streams still get the number.
    EXPECT_EQ(camera->startAcquisition(5), 0);
    EXPECT_EQ(camera->stopAcquisition(), 0);
  });
  EXPECT_EQ(journal, (std::vector<std::string>{"s0 start:5", "s1 start:5", "s0 stop", "s1 stop"}));
  EXPECT_TRUE(port->writes.empty());
}

TEST_F(Acquisition, StopExecutesAcquisitionStopAndStopsEveryStreamAfterAnError) {
  openWithStreams(0, 3, 0);
  ordered[0]->stopResult = 0x2A040000;
  ordered[2]->stopResult = 0x2A050000;
  // The error of the first stream must neither keep the other two from being stopped nor be
  // replaced by the later one of the third.
  inTask([&] { EXPECT_EQ(camera->stopAcquisition(), 0x2A040000) << "the first error"; });
  EXPECT_EQ(featureWrites(), std::vector<std::string>{"stop=1"});
  EXPECT_EQ(journal, (std::vector<std::string>{"s0 stop", "s1 stop", "s2 stop"}));
}

TEST_F(Acquisition, ACameraWithoutAnAcquisitionModeEnumerationIsRefused) {
  FakeDevice* device = modelDevice();
  std::string xml = modelDescription();
  const std::string from = "<Enumeration Name=\"AcquisitionMode\"";
  // The feature is renamed rather than removed, so the description stays readable and the open
  // succeeds. The fault shows only when an acquisition start looks for the mode.
  xml.replace(xml.find(from), from.size(), "<Enumeration Name=\"AcquisitionModus\"");
  device->port.addFile("model.xml", kFirstFile, bytesOf(xml));
  port = &device->port;
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    ReportedErrors::clear();
    EXPECT_EQ(camera->startAcquisition(1), 0x27840000);
    EXPECT_TRUE(reportedText(0x27840000,
                             "Cannot start camera acquisition, 'AcqusitionMode' feature missing or not an enumeration."));
  });
}

// Chunk data: a parser registers every chunk into the node map's chunk table.
class Chunks : public CameraDevice {
 protected:
  void SetUp() override {
    CameraDevice::SetUp();
    // A camera without a device and with an empty node map is enough here: the parsers get their
    // bytes directly, and the tests look only at the chunk table in the node map.
    inTask([&] {
      camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
      camera->nodeMap = new GeniCam::NodeMap();
    });
  }
  // chunk id -> (offset in buffer, length)
  std::map<uint32_t, std::pair<int64_t, int32_t>> table(const uint8_t* buffer) const {
    std::map<uint32_t, std::pair<int64_t, int32_t>> out;
    for (auto i = camera->nodeMap->chunkData.begin(); i != camera->nodeMap->chunkData.end(); i.increment()) {
      // The table holds pointers into the parsed buffer; taking the buffer's start off gives
      // offsets that can be compared. They mean something only when the caller passes the same
      // buffer that was parsed last.
      out[i->key] = {i->value.data - buffer, i->value.length};
    }
    return out;
  }
};

// The words of a trailer in the given byte order.
void putWord(std::vector<uint8_t>& b, size_t at, uint32_t v, bool bigEndian) {
  // A length of 8 becomes 00 00 00 08 in big-endian order and 08 00 00 00 in little-endian order.
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(bigEndian ? v >> (24 - 8 * i) : v >> (8 * i));
}

// 8 data bytes, trailer (A, lengthA), 4 data bytes, trailer (B, 4).
std::vector<uint8_t> exampleTrailers(bool bigEndian, uint32_t lengthA = 8) {
  // 8 + 8 + 4 + 8 = 28 bytes. The data bytes are 0xEE, which read as a length is negative, so a
  // parser that takes data for a trailer finds nothing usable.
  std::vector<uint8_t> b(28, 0xEE);
  putWord(b, 8, 0xA, bigEndian);
  putWord(b, 12, lengthA, bigEndian);
  putWord(b, 20, 0xB, bigEndian);
  putWord(b, 24, 4, bigEndian);
  return b;
}

using ChunkTable = std::map<uint32_t, std::pair<int64_t, int32_t>>;

TEST_F(Chunks, TheExampleTrailersRegisterInBothByteOrders) {
  struct Case {
    const char* what;
    bool bigEndian;
  } cases[] = {{"GigE Vision", true}, {"USB3 Vision", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> buffer = exampleTrailers(c.bigEndian);
    inTask([&] {
      std::unique_ptr<ChunkParser> parser, other;
      if (c.bigEndian) {
        parser = std::make_unique<GevChunkParser>(camera);
        other = std::make_unique<U3VChunkParser>(camera);
      } else {
        parser = std::make_unique<U3VChunkParser>(camera);
        other = std::make_unique<GevChunkParser>(camera);
      }
      parser->parse(buffer.data(), int32_t(buffer.size()), 0);
      // A trailer stands behind its data, so the walk starts at the end. The last 8 bytes give B
      // with length 4, whose data starts at 20 - 4 = 16; the trailer ending there gives A with
      // length 8, at 8 - 8 = 0.
      EXPECT_EQ(table(buffer.data()), (ChunkTable{{0xA, {0, 8}}, {0xB, {16, 4}}}));
      // Emptied before the second parser runs, so an empty table afterwards is that parser's own
      // result.
      parser->clear();
      // Read in the other byte order the first length runs past the start.
      other->parse(buffer.data(), int32_t(buffer.size()), 0);
      // A length of 4 read the wrong way round is 0x04000000, about 67 million bytes, far more
      // than the 20 in front of the trailer, so not even the last chunk is registered.
      EXPECT_TRUE(table(buffer.data()).empty());
      other->clear();
    });
  }
}

// Chunks found before a bad length stay registered, because the walk goes from the end to the
// start: with A's length at 9 but only 8 bytes before its trailer, B is already in the table. With
// length -8 A's data would start at 8 + 8 = 16, inside the part already walked.
TEST_F(Chunks, ALengthThatRunsPastTheBufferEndsTheWalk) {
  std::vector<uint8_t> zeroLength(8, 0);
  putWord(zeroLength, 0, 7, true);
  struct Case {
    const char* what;
    std::vector<uint8_t> buffer;
    // The filled size, which may be smaller than the buffer. With 20 the trailer is looked for at
    // byte 12: A's length is taken as the id and the 0xEE data as a negative length, so nothing is
    // registered.
    int32_t length;
    ChunkTable expected;
  } cases[] = {
      {"A longer than the bytes before it", exampleTrailers(true, 9), 28, {{0xB, {16, 4}}}},
      {"A's length negative", exampleTrailers(true, 0x80000000), 28, {{0xB, {16, 4}}}},
      {"A's length -8 would walk forwards", exampleTrailers(true, 0xFFFFFFF8), 28, {{0xB, {16, 4}}}},
      {"shorter than one trailer", exampleTrailers(true), 7, {}},
      {"the filled size ends inside the data", exampleTrailers(true), 20, {}},
      {"one trailer of an empty chunk", zeroLength, 8, {{7, {0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inTask([&] {
      GevChunkParser parser(camera);
      parser.parse(c.buffer.data(), c.length, 0);
      const ChunkTable found = table(c.buffer.data());
      EXPECT_EQ(found, c.expected);
      for (const auto& [id, place] : found) {
        // Checked apart from the expected table, so the rule itself is tested for each case: a
        // chunk starts inside the buffer and ends within the filled size.
        EXPECT_GE(place.first, 0);
        EXPECT_LE(place.first + place.second, c.length) << "inside the buffer";
      }
      parser.clear();
    });
  }
}

TEST_F(Chunks, ASecondBufferReplacesTheFirstAndClearRemovesAll) {
  std::vector<uint8_t> first = exampleTrailers(true);
  // 4 data bytes, trailer (C, 4).
  std::vector<uint8_t> second(12, 0x11);
  putWord(second, 4, 0xC, true);
  putWord(second, 8, 4, true);
  inTask([&] {
    GevChunkParser parser(camera);
    parser.parse(first.data(), int32_t(first.size()), 0);
    EXPECT_EQ(table(first.data()).size(), 2u);
    // There is no clear in between on purpose: parsing must itself drop the chunks of the buffer
    // before, whose pointers would otherwise outlive that buffer's use.
    parser.parse(second.data(), int32_t(second.size()), 0);
    EXPECT_EQ(table(second.data()), (ChunkTable{{0xC, {0, 4}}})) << "the first buffer's chunks are gone";
    parser.clear();
    EXPECT_TRUE(table(second.data()).empty());
    // The parser keeps its own list of the ids it registered. It has to empty together with the
    // table, or a later clear would work from ids that are no longer there.
    EXPECT_EQ(parser.chunkIds.size(), 0);
  });
}

TEST_F(Chunks, RandomTrailersNeverRegisterBytesOutsideTheFilledSize) {
  // Lengths near the bytes before them, past them, negative and huge.
  uint32_t state = 12345;
  auto next = [&] {
    // A fixed seed and a plain formula give the same trailers on each run, so a failing round can
    // be repeated. The low 8 bits of such a generator repeat quickly and are shifted out, which
    // leaves numbers below 2^24.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  int registered = 0;
  inTask([&] {
    GevChunkParser gevParser(camera);
    U3VChunkParser u3vParser(camera);
    for (int round = 0; round < 2000; ++round) {
      const int32_t filled = int32_t(next() % 96);
      // The 16 bytes behind the filled size hold random content too, so a parser reading from the
      // buffer's end instead of the filled size would meet plausible data there. They also keep
      // the vector from being empty when filled is 0.
      std::vector<uint8_t> buffer(size_t(filled) + 16);
      for (auto& byte : buffer) byte = uint8_t(next());
      // The first word lands on the last four filled bytes, where the length of the last trailer
      // is read; the others follow towards the start at gaps of 4 to 15 bytes. With fewer than 4
      // filled bytes no word is placed.
      for (int32_t at = filled - 4; at >= 0; at -= 4 + int32_t(next() % 12)) {
        const uint32_t kind = next() % 4;
        // With a length word at offset at, the chunk has at - 4 bytes in front of its trailer.
        // Kind 0 gives at - 7 to at and so falls on both sides of that limit; near the start it
        // wraps to a huge number. Kind 1 is small, kind 2 negative as a signed number, and kind 3
        // mostly far too long.
        const uint32_t length = kind == 0 ? uint32_t(at) - next() % 8 : kind == 1 ? next() % 32
                                : kind == 2                           ? 0x80000000u | next()
                                                                      : next();
        putWord(buffer, size_t(at), length, round % 2 == 0);
      }
      // The parser follows the byte order just written: big-endian in even rounds, little-endian
      // in odd ones. The cast gives both branches of the conditional the common base type.
      ChunkParser& parser = round % 2 == 0 ? static_cast<ChunkParser&>(gevParser) : u3vParser;
      parser.parse(buffer.data(), filled, 0);
      for (const auto& [id, place] : table(buffer.data())) {
        ASSERT_GE(place.first, 0) << "round " << round;
        ASSERT_GE(place.second, 0) << "round " << round;
        ASSERT_LE(place.first + place.second, filled) << "round " << round;
        ++registered;
      }
      // The table points into this round's buffer, which is freed at the end of the round, so it
      // has to be emptied first.
      parser.clear();
    }
  });
  // Bounds checked on no chunks at all would pass as well, so the test also asks for a number of
  // chunks that were really registered.
  EXPECT_GT(registered, 100) << "the walk found chunks to check";
}

// The camera-event queue.
class Events : public CameraDevice {};

// An event with a chosen id and chosen bytes. It owns its data, so the pointer from getData holds
// only as long as the event object lives.
class TestEvent : public GenTlGenApiEvent {
 public:
  TestEvent(uint64_t id, std::vector<uint8_t> data) : id_(id), data_(std::move(data)) {}
  int32_t getType() override { return 0; }
  GenTlText getEventName() override { return GenTlText("Test"); }
  uint64_t getEventId() override { return id_; }
  const void* getData() override { return data_.data(); }
  int32_t getDataSize() override { return int32_t(data_.size()); }

 private:
  uint64_t id_;
  std::vector<uint8_t> data_;
};

TEST_F(Events, WithoutAnApplicationToMapIntoNoQueueIsMade) {
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    QXCameraEvent record{};
    ReportedErrors::clear();
    // The queue is made at the first fetch and not at the open, which is why the allocation
    // failure shows here. The attempt must leave eventQueue null, so the release below answers
    // that there is no queue.
    EXPECT_EQ(camera->fetchEvent(&record), 0x100C2000);
    EXPECT_TRUE(reportedText(0x100C2000, "Cannot resize camera event queue, allocation failed."));
    EXPECT_EQ(camera->eventQueue, nullptr);
    EXPECT_EQ(camera->releaseEvent(&record), QXERROR_FAILED);
    EXPECT_TRUE(reportedText(QXERROR_FAILED, "Cannot release event, no event queue available."));
  });
}

TEST_F(Events, EventsAreQueuedFetchedReleasedAndRefusedAtTheirLimits) {
  FakeDevice* device = modelDevice();
  device->port.addFile("model.xml", kFirstFile, bytesOf(modelDescription()));
  // Two separate arrays take the place of the two views of one block. Their different addresses
  // show which view a pointer in the record belongs to; the event's bytes are expected in the
  // driver's.
  std::vector<uint8_t> application(CameraEventQueue::kBlockBytes), driver(CameraEventQueue::kBlockBytes);
  inTask([&] {
    ASSERT_EQ(open(device), 0);
    // The queue is put in by hand and primed with the two arrays, because a fetch would try to
    // allocate one and fail as in the test before.
    camera->eventQueue = new CameraEventQueue();
    primeEventQueue(camera->eventQueue, application.data(), driver.data());
    QXCameraEvent record{};
    ReportedErrors::clear();
    EXPECT_EQ(camera->fetchEvent(&record), QXERROR_NO_DATA) << "an empty queue";
    EXPECT_EQ(ReportedErrors::count(), 0) << "answered silently";

    TestEvent big(0x9001, std::vector<uint8_t>(541, 1));
    EXPECT_EQ(camera->onDeviceEvent(device, &big), QXERROR_NO_MEMORY);
    EXPECT_TRUE(reportedText(QXERROR_NO_MEMORY, "Cannot recv camera event, event data too large (541)."));
    // Refusing an event must not use up a packet, or a few oversized events would leave the queue
    // unable to take normal ones.
    EXPECT_EQ(camera->eventQueue->freeList.size(), CameraEventQueue::kPacketCount) << "the packet stays free";

    TestEvent event(0x9001, {1, 2, 3, 4, 5});
    ASSERT_EQ(camera->onDeviceEvent(device, &event), 0);
    ASSERT_EQ(camera->fetchEvent(&record), 0);
    EXPECT_EQ(record.structSize, 48);
    EXPECT_EQ(record.eventId, 0x9001);
    EXPECT_EQ(record.streamChannel, -1);
    EXPECT_EQ(record.blockId, 0);
    EXPECT_EQ(record.dataLength, 5);
    EXPECT_EQ(record.data, reinterpret_cast<uint64_t>(application.data()));
    EXPECT_EQ(record.driverData, reinterpret_cast<uint64_t>(driver.data()));
    EXPECT_EQ(std::memcmp(driver.data(), "\1\2\3\4\5", 5), 0);

    // Event data for the node map's event features, gone with the release.
    EXPECT_EQ(camera->setEventData(&record), 0);
    ASSERT_NE(camera->nodeMap->findEventData(0x9001), nullptr);
    EXPECT_EQ(camera->nodeMap->findEventData(0x9001)->length, 5);
    QXCameraEvent forged = record;
    // One byte further is still inside the block but not the start of a packet. setEventData has
    // to refuse it and keep the data set before, which the next check confirms through the old
    // pointer.
    forged.driverData += 1;
    EXPECT_EQ(camera->setEventData(&forged), QXERROR_BAD_PARAMETER) << "only the queue's own packets";
    EXPECT_EQ(camera->nodeMap->findEventData(0x9001)->data, driver.data());
    // The release also takes the event's data out of the node map, since the packet may be filled
    // with another event from now on. A second release of the same packet is then refused, so it
    // cannot enter the free list twice.
    EXPECT_EQ(camera->releaseEvent(&record), 0);
    EXPECT_EQ(camera->nodeMap->findEventData(0x9001), nullptr);
    EXPECT_EQ(camera->releaseEvent(&record), QXERROR_BAD_PARAMETER);
    EXPECT_TRUE(reportedText(QXERROR_BAD_PARAMETER, "Cannot release camera event, event already queued."));
    EXPECT_EQ(camera->releaseEvent(&forged), QXERROR_BAD_PARAMETER);
    EXPECT_TRUE(reportedText(QXERROR_BAD_PARAMETER, "Cannot release camera event, invalid event data pointer."));

    // Every packet waiting: the next put has none.
    for (int i = 0; i < CameraEventQueue::kPacketCount; ++i) ASSERT_EQ(camera->onDeviceEvent(device, &event), 0);
    EXPECT_EQ(camera->onDeviceEvent(device, &event), QXERROR_NO_MEMORY);
    EXPECT_TRUE(reportedText(QXERROR_NO_MEMORY, "Cannot recv camera event, no packets in input queue."));

    // A resize while the application holds a packet is refused; one whose
    // allocation fails leaves every packet free for use.
    ASSERT_EQ(camera->fetchEvent(&record), 0);
    EXPECT_EQ(camera->eventQueue->resize(), 0x10212000);
    EXPECT_TRUE(reportedText(0x10212000, "Cannot resize camera event queue, old event not queued."));
    EXPECT_EQ(camera->releaseEvent(&record), 0);
    // The other events were still waiting unfetched. The failed resize drops them and puts their
    // packets back on the free list, so the next fetch finds no data, and the put and fetch after
    // it show the old block still in use.
    EXPECT_EQ(camera->eventQueue->resize(), 0x100C2000);
    EXPECT_EQ(camera->eventQueue->freeList.size(), CameraEventQueue::kPacketCount);
    EXPECT_EQ(camera->fetchEvent(&record), QXERROR_NO_DATA);
    ASSERT_EQ(camera->onDeviceEvent(device, &event), 0);
    EXPECT_EQ(camera->fetchEvent(&record), 0);
    EXPECT_EQ(camera->releaseEvent(&record), 0);
  });
}

}  // namespace
}  // namespace QXC
