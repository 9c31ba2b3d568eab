// The camera records byte for byte (layouts are an interface: a moved field
// breaks every application; the fixed ones are checked at compile time), the
// block information by payload type, the handler context records as the
// slots deliver them, and the camera description filled from device objects.
#include "fake_camera_device.h"
#include "krnl0lib/camera/camerainfo.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/camera/krnlcamerastream.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Copies the record's memory as it stands, padding included, so a comparison covers bytes that no
// named field owns. It works on a filled record at run time; the layouts checked by the compiler
// go through goldenBytes, because reinterpret_cast is not allowed in a constant expression.
template <typename Record>
std::vector<uint8_t> bytesOf(const Record& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return std::vector<uint8_t>(p, p + sizeof record);
}

// Fixed records, checked by the compiler.
template <typename Record>
constexpr std::array<uint8_t, sizeof(Record)> goldenBytes(const Record& record) {
  // The array's length is sizeof(Record), so a record that grows or shrinks does not even compile
  // against the literal array it is compared with. The expected bytes are little-endian: event id
  // 0x9001 is stored as 01 90 00 00.
  return std::bit_cast<std::array<uint8_t, sizeof(Record)>>(record);
}
// clang-format off
static_assert(goldenBytes(QXCameraEvent{48, 0x9001, 0x0102030405060708, -2, -1, 5, 0x1111222233334444,
                                        0x5555666677778888}) == std::array<uint8_t, 48>{
                  0x30, 0, 0, 0,                                   // structSize 48
                  0x01, 0x90, 0, 0,                                // event id
                  0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // timestamp
                  0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // block id -2
                  0xFF, 0xFF, 0xFF, 0xFF,                          // no stream channel
                  0x05, 0, 0, 0,                                   // data length
                  0x44, 0x44, 0x33, 0x33, 0x22, 0x22, 0x11, 0x11,  // application view
                  0x88, 0x88, 0x77, 0x77, 0x66, 0x66, 0x55, 0x55,  // driver view
              });
// The 8-byte action time sits at offset 16 and the flags at 24, which ends the record at 28. Were
// the time aligned to eight bytes, the compiler would round the size up to 32, so this also pins
// the absence of tail padding.
static_assert(goldenBytes(QXCameraAction{28, 0x11223344, 0x55667788, 0xFFFF0000, 0x0000000100000002,
                                         kCameraActionScheduled}) == std::array<uint8_t, 28>{
                  0x1C, 0, 0, 0,                 // structSize 28
                  0x44, 0x33, 0x22, 0x11,        // device key
                  0x88, 0x77, 0x66, 0x55,        // group key
                  0x00, 0x00, 0xFF, 0xFF,        // group mask
                  0x02, 0, 0, 0, 0x01, 0, 0, 0,  // action time
                  0x01, 0, 0, 0,                 // scheduled
              });
// 30'000'000 units of 100 ns are 3 s; in hex that is 0x01C9C380, hence the bytes 80 C3 C9 01. The
// heartbeat value has four different bytes so that a wrong byte order cannot pass.
static_assert(goldenBytes(QXCameraTimeouts{16, 30'000'000, 2, 0x01020304}) == std::array<uint8_t, 16>{
                  0x10, 0, 0, 0,           // structSize 16
                  0x80, 0xC3, 0xC9, 0x01,  // command time-out, 3 s in 100 ns
                  2, 0, 0, 0,              // retries
                  4, 3, 2, 1,              // heartbeat time-out
              });
// Each count has its own value, so two exchanged fields would fail the comparison.
static_assert(goldenBytes(QXCameraStreamStatistics{16, 8, 5, 0x0203}) == std::array<uint8_t, 16>{
                  0x10, 0, 0, 0,  // structSize 16
                  8, 0, 0, 0,     // announced
                  5, 0, 0, 0,     // queued
                  3, 2, 0, 0,     // output
              });
// The hardware id takes 18 bytes, 17 characters and the terminator, so the address starts at
// offset 4 + 18 = 22, which is not a multiple of four. Three 4-byte words follow and end the
// record at 34; any alignment padding would move them. The address 0x0164FEA9 is stored as A9 FE
// 64 01, which reads 169.254.100.1.
static_assert(goldenBytes(QXCameraForceIp{34, "02:4F:52:56:00:01", 0x0164FEA9, 0x0000FFFF, 0x0100FEA9}) ==
              std::array<uint8_t, 34>{
                  34, 0, 0, 0,                                            // structSize 34
                  '0', '2', ':', '4', 'F', ':', '5', '2', ':', '5', '6',  // hardware id ...
                  ':', '0', '0', ':', '0', '1', 0,                        // ... and its terminator
                  0xA9, 0xFE, 0x64, 0x01,                                 // address as on the wire
                  0xFF, 0xFF, 0x00, 0x00,                                 // mask
                  0xA9, 0xFE, 0x00, 0x01,                                 // gateway
              });
// clang-format on

// A received buffer's block information, as the stream fills it.
class ImageBuffer : public GenTlBuffer {
 public:
  // A USB3 Vision buffer has no GigE Vision field count and id, so the first eight type-specific
  // bytes are expected to be zero even for an image.
  int32_t getType() override { return GenTlU3VBuffer; }
  GenTlStream* getStream() override { return nullptr; }
  GenTlText getTlType() override { return GenTlText("U3V"); }
  // Only a number to be found again in the block's driver view; no memory stands behind it, nor
  // behind the 0x1000 of getUserBase, so neither address may be dereferenced.
  void* getBase() override { return reinterpret_cast<void*>(0x2000); }
  int32_t getSize() override { return 4096; }
  void* getUserContext() override { return nullptr; }
  int32_t getSizeFilled() override { return 4096; }
  bool hasNewData() override { return true; }
  bool isQueued() override { return false; }
  bool isAcquiring() override { return false; }
  bool isIncomplete() override { return false; }
  bool isImagePresent() override { return true; }
  bool containsChunkData() override { return false; }
  bool isDataLargerThanBuffer() override { return false; }
  int32_t getPayloadType() override { return payloadType; }
  int64_t getImageOffset() override { return 0; }
  GenTlText getFileName() override { return GenTlText(); }
  uint64_t getFrameId() override { return 0x0A0B; }
  uint64_t getTimestamp() override { return 0x0C0D; }
  int32_t getWidth() override { return 64; }
  int32_t getHeight() override { return 48; }
  // Offsets and padding are 2, 3, 4 and 5, so each value shows which getter a field of the block
  // was filled from.
  int32_t getXOffset() override { return 2; }
  int32_t getYOffset() override { return 3; }
  int32_t getXPadding() override { return 4; }
  int32_t getYPadding() override { return 5; }
  uint32_t getPixelFormat() override { return 0x01080001; }
  int32_t getPixelFormatNamespace() override { return 4; }
  int32_t getDeliveredImageHeight() override { return 48; }
  int32_t getDeliveredChunkPayloadSize() override { return 0x30; }
  uint32_t getChunkLayoutId() override { return 0x77; }
  void* getUserBase() override { return reinterpret_cast<void*>(0x1000); }

  // Set by the test for each case; it decides the block type and how the type-specific part is
  // laid out.
  int32_t payloadType = 1;
};

// Each case compares the whole 80-byte record: 4 bytes of block type, the 32 common bytes, then 44
// bytes whose meaning depends on the payload type. Chunk payload size and layout id show the
// difference: they start at offset 72 for payload type 1, at 68 for type 5 and at 36 for type 8.
TEST(CameraRecords, BlockInformationByPayloadType) {
  const std::vector<uint8_t> common = {
      0x00, 0x10, 0, 0, 0, 0, 0, 0,  // application view
      0x00, 0x20, 0, 0, 0, 0, 0, 0,  // driver view
      0x0B, 0x0A, 0, 0, 0, 0, 0, 0,  // block id
      0x0D, 0x0C, 0, 0, 0, 0, 0, 0,  // timestamp
  };
  // The payload type the buffer reports, the block type expected for it, and the type-specific
  // bytes. The two numberings differ: payload types 1, 5 and 8 become block types 1, 3 and 2, and
  // payload type 7 becomes 0 with no type-specific data, although its common part is still filled.
  struct Case {
    int32_t payloadType;
    uint8_t blockType;
    std::vector<uint8_t> fields;  // offsets 36 to 79
  } cases[] = {
      {1, 1, {0, 0, 0, 0,  0, 0, 0, 0,                 // field count and id: not GigE Vision
              0x01, 0x00, 0x08, 0x01,                 // pixel format
              64, 0, 0, 0, 48, 0, 0, 0,               // width, height
              2, 0, 0, 0, 3, 0, 0, 0,                 // offsets
              4, 0, 0, 0, 5, 0, 0, 0,                 // padding
              0x30, 0, 0, 0, 0x77, 0, 0, 0}},         // chunk payload size, layout id
      {5, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no JPEG words
              0, 0, 0, 0,                             // JPEG flag
              0x30, 0, 0, 0, 0x77, 0, 0, 0,           // chunk payload size, layout id
              0, 0, 0, 0}},
      {8, 2, {0x30, 0, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {7, 0, std::vector<uint8_t>(44, 0)},
  };
  for (const Case& c : cases) {
    // Names the payload type in a failure message, since all cases share the one comparison below.
    SCOPED_TRACE(c.payloadType);
    ImageBuffer buffer;
    buffer.payloadType = c.payloadType;
    QXCameraBlock block;
    // The pattern makes every byte that fillBlock leaves unwritten show up as 0xCC, so the zeros
    // expected below must really have been stored.
    std::memset(&block, 0xCC, sizeof block);
    KrnlCameraStream::fillBlock(&buffer, &block);
    // The block type is followed by three zero bytes, which brings the application view to offset
    // 4.
    std::vector<uint8_t> expected = {c.blockType, 0, 0, 0};
    expected.insert(expected.end(), common.begin(), common.end());
    expected.insert(expected.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(bytesOf(block), expected);
  }
}

// Calls getContext on each slot directly, with no signal sent. Every record opens with a 4-byte
// type number, here 3, 8, 1, 2 and 9, by which a handler can tell what it was given; the handles
// follow, and after them the block id where there is one.
TEST(CameraRecords, HandlerContextsDeliverTheirRecords) {
  auto* camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
  auto* stream = new KrnlCameraStream(KrnlCameraStream::kType, _string<char>(), 0, camera);
  // The handles are set by hand, to values easy to find in the records; neither object is entered
  // in a handle table.
  camera->handle = 0x21;
  stream->handle = 0x42;
  // getContext is given no size, so the buffer has to hold the largest record used here, the 24
  // bytes of the stream's error slot.
  uint8_t out[32];

  // The code follows the camera's handle in this record and is stored low byte first, as 00 00 0F
  // 27.
  camera->errorSlot.code = int32_t(0x270F0000);
  camera->errorSlot.getContext(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), (std::vector<uint8_t>{3, 0, 0, 0, 0x21, 0, 0, 0, 0, 0, 0x0F, 0x27}));
  camera->eventSlot.getContext(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{8, 0, 0, 0, 0x21, 0, 0, 0}));
  // The slot's own camera pointer supplies the second handle of the record. No callback runs in
  // this test, so it is set here.
  stream->imageSlot.camera = camera;
  stream->imageSlot.getContext(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), (std::vector<uint8_t>{1, 0, 0, 0, 0x42, 0, 0, 0, 0x21, 0, 0, 0}));
  stream->droppedSlot.camera = camera;
  // The block id takes eight bytes from offset 12, right behind the three 4-byte words, so the
  // record is 20 bytes long with no gap before the id.
  stream->droppedSlot.blockId = 0x0102;
  stream->droppedSlot.getContext(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 20),
            (std::vector<uint8_t>{2, 0, 0, 0, 0x42, 0, 0, 0, 0x21, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
  stream->errorSlot.code = 0x27110000;
  stream->errorSlot.camera = camera;
  stream->errorSlot.blockId = 7;
  stream->errorSlot.getContext(out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 24),
            (std::vector<uint8_t>{9, 0, 0, 0,           // type
                                  0, 0, 0x11, 0x27,     // the code comes second
                                  0x42, 0, 0, 0,        // stream
                                  0x21, 0, 0, 0,        // camera
                                  7, 0, 0, 0, 0, 0, 0, 0}));
  // This test never added the stream to the camera's list, so the stream's link to the camera is
  // cut before either is deleted.
  stream->camera = nullptr;
  delete stream;
  delete camera;
}

// A GigE Vision device as discovery describes it.
GevDeviceInfo* discovered(uint16_t subIndex, const std::string& vendor) {
  // The caller owns the result; the test below puts it in a unique_ptr at once.
  auto* info = new GevDeviceInfo(nullptr);
  // The sub-index fills the top 16 bits above the 48-bit MAC address: sub-index 2 gives
  // 0x0002024F52560001. The cast has to come before the shift, because a uint16_t is promoted to
  // int, which is too narrow to be shifted by 48.
  info->mac = uint64_t(subIndex) << 48 | 0x024F52560001;
  info->manufacturerName = GenTlText(vendor.c_str());
  info->modelName = GenTlText("OTC-GV1");
  info->serialNumber = GenTlText("OTC0001");
  info->userDefinedName = GenTlText("left");
  info->deviceVersion = GenTlText("1.0.0");
  info->manufacturerInfo = GenTlText("info");
  info->versionMajor = 2;
  info->versionMinor = 1;
  info->deviceMode = 0x80000000;
  info->supportedIpConfig = 7;
  info->currentIpConfig = 6;
  info->currentIp = 0x0164FEA9;
  info->subnetMask = 0x0000FFFF;
  info->defaultGateway = 0x0100FEA9;
  return info;
}

// fillCameraInfo chooses the layout by the structSize the caller has stored: 404, 378 or 516. Two
// devices are described, one with sub-index 0 and one with sub-index 2 and a vendor name too long
// for its field, to show how each layout carries the sub-index and cuts text.
TEST(CameraInfo, TheDescriptionComesFromTheDeviceInEachLayout) {
  std::unique_ptr<GevDeviceInfo> plain(discovered(0, "Orvane Test Cameras"));
  std::unique_ptr<GevDeviceInfo> second(discovered(2, std::string(100, 'V')));

  QXCameraInfo info;
  std::memset(&info, 0xCC, sizeof info);
  // The size must be written after the memset, which would otherwise overwrite it, and before the
  // call, which reads it.
  info.structSize = 404;
  ASSERT_EQ(fillCameraInfo(&info, plain.get()), 0);
  EXPECT_STREQ(info.hardwareId, "02:4F:52:56:00:01") << "no '#' for sub-index 0";
  EXPECT_STREQ(info.vendorName, "Orvane Test Cameras");
  EXPECT_STREQ(info.userDefinedName, "left");
  // Reads the full 80 bytes of the field instead of stopping at the terminator: 7 characters and
  // 73 zeros, with no 0xCC left behind the text.
  EXPECT_EQ(std::string(info.modelName, 80), std::string("OTC-GV1") + std::string(73, '\0')) << "zero-filled";
  // The same record is filled again without being cleared. Of the 100 letters 79 remain, since the
  // last of the 80 bytes is kept for the terminator.
  ASSERT_EQ(fillCameraInfo(&info, second.get()), 0);
  EXPECT_STREQ(info.hardwareId, "02:4F:52:56:00:01#2");
  EXPECT_EQ(std::string(info.vendorName), std::string(79, 'V'));

  QXCameraInfoGev old;
  std::memset(&old, 0xCC, sizeof old);
  // This layout keeps the sub-index in a field of its own, so the MAC text has no "#2" even for
  // the second device. Its vendor name is shorter too, 31 characters and the terminator.
  old.structSize = 378;
  ASSERT_EQ(fillCameraInfo(&old, plain.get()), 0);
  EXPECT_STREQ(old.macText, "02:4F:52:56:00:01");
  EXPECT_EQ(int32_t(old.subIndex), 0);
  EXPECT_EQ(std::string(old.unused, 256), std::string(256, '\0'));
  ASSERT_EQ(fillCameraInfo(&old, second.get()), 0);
  EXPECT_STREQ(old.macText, "02:4F:52:56:00:01");
  EXPECT_EQ(int32_t(old.subIndex), 2);
  EXPECT_EQ(std::string(old.vendorName), std::string(31, 'V'));

  QXCameraInfoGevEx ex;
  std::memset(&ex, 0xCC, sizeof ex);
  ex.structSize = 516;
  ASSERT_EQ(fillCameraInfo(&ex, plain.get()), 0);
  const std::vector<uint8_t> bytes = bytesOf(ex);
  // The GigE Vision fields begin at offset 404, the size of the plain layout. Eight 4-byte words
  // reach up to 436; the two texts checked afterwards lie in the remaining 80 bytes of the 516.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 404, bytes.begin() + 436),
            (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0,                          // version 2.1
                                  0, 0, 0, 0x80,                                    // device mode
                                  7, 0, 0, 0, 6, 0, 0, 0,                           // IP configurations
                                  0xA9, 0xFE, 0x64, 0x01,                           // address as on the wire
                                  0xFF, 0xFF, 0, 0, 0xA9, 0xFE, 0x00, 0x01}));      // mask, gateway
  EXPECT_STREQ(ex.deviceVersion, "1.0.0");
  EXPECT_STREQ(ex.manufacturerInfo, "info");
}

// A USB3 Vision device is described in the two layouts that have GigE Vision fields, then a device
// of an unsupported type and a record of an unknown size are passed.
TEST(CameraInfo, OtherTransportsAndSizes) {
  testing::FakeDevice u3v(GenTlU3VDevice, "U3V");
  u3v.id = "{12345678-1234-1234-1234-123456789ABC}";
  QXCameraInfoGevEx ex;
  std::memset(&ex, 0xCC, sizeof ex);
  ex.structSize = 516;
  ASSERT_EQ(fillCameraInfo(&ex, &u3v), 0);
  const std::vector<uint8_t> bytes = bytesOf(ex);
  // 516 - 404 = 112 bytes. The 0xCC pattern set above proves that they are written as zeros and
  // not just skipped.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 404, bytes.end()), std::vector<uint8_t>(112, 0))
      << "no GigE Vision fields";
  EXPECT_STREQ(ex.hardwareId, u3v.id.c_str());

  QXCameraInfoGev old;
  old.structSize = 378;
  ASSERT_EQ(fillCameraInfo(&old, &u3v), 0);
  // The id is cut to the 17 characters a MAC text has room for, here "{12345678-1234-12", and the
  // sub-index is 0.
  EXPECT_EQ(std::string(old.macText), u3v.id.substr(0, 17));
  EXPECT_EQ(int32_t(old.subIndex), 0);

  testing::FakeDevice other(GenTlGevDeviceError, "XYZ");
  // The size is a valid one, so the error comes from the device's type and not from the layout.
  old.structSize = 378;
  EXPECT_EQ(fillCameraInfo(&old, &other), 0x10410000);

  QXCameraInfo odd;
  std::memset(&odd, 0xCC, sizeof odd);
  odd.structSize = 400;
  // An unknown size still returns 0, so the return code alone does not tell a caller that the
  // record was filled.
  EXPECT_EQ(fillCameraInfo(&odd, &u3v), 0);
  EXPECT_EQ(odd.hardwareId[0], char(0xCC)) << "an unknown size leaves the record as it was";
}

}  // namespace
}  // namespace QXC
