// The camera functions on an adapter handle: enumeration in the three record
// layouts through the adapter's own camera interface, the service's one
// interface per controller and its removal with the adapter, attach and
// detach handlers that fire once per camera that comes and goes, the
// interface commands, and the argument checks.
#include "camera_service_wire.h"
#include "krnl0lib/camera/camerarecords.h"

#include <cstring>
#include <string>

namespace QXC {
namespace {

// Drives the camera calls of the driver against simulated cameras and checks what comes back:
// return codes, filled records, reported error texts, and the count of interfaces the camera
// service holds. Driver calls are made inside run(), while cameras are created or switched on and
// off between those blocks. The adapter's camera list, its installed handlers and its discovery
// interval carry over from one call to the next within a test, so the order of the calls is part
// of what is checked. Passing Q drops the closing "returned an error" report but leaves the
// returned code the same.
constexpr int32_t Q = int32_t(QXF_NO_CHECK);
const char* kCameraId = "02:4F:52:56:00:01";
// Differs from the first id only in its last digit and sorts after it, so a sorted list of both
// can be compared with a fixed pair.
const char* kSecondId = "02:4F:52:56:00:02";
constexpr int32_t kNotFound = 0x101F0000;

// Builds a zeroed record whose first four bytes hold the given size, which is how the enumeration
// tells the three layouts apart. The size is a parameter and not sizeof, so a test can also claim
// a wrong one, such as 400. Record must be trivially copyable and begin with its 32-bit size
// field.
template <typename Record>
Record sized(int32_t size) {
  Record r{};
  std::memcpy(&r, &size, sizeof size);
  return r;
}

// Reads one camera through index 0 three times, as a 404, a 378 and a 516 byte record. The same id
// must come back each time, as hardwareId or as macText.
TEST_F(CameraServiceWire, EnumeratesTheAdapterCamerasInEachRecordLayout) {
  makeCamera(cameraConfig());
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    EXPECT_STREQ(info.hardwareId, kCameraId);
    EXPECT_STREQ(info.vendorName, "Orvane Test Cameras");
    EXPECT_STREQ(info.modelName, "OTC-GV1");
    EXPECT_STREQ(info.serialNumber, "OTC0001");
    EXPECT_STREQ(info.userDefinedName, "");
    EXPECT_EQ(info.structSize, 404);

    // Index 1 does not renew the list; it is past the end.
    ReportedErrors::clear();
    EXPECT_EQ(QX_enumCameras(adapter_, 1, &info, 0), kNotFound);
    EXPECT_TRUE(reported(kNotFound, "QX_enumCameras returned an error"));
    // Forgets the report of the call above; otherwise the check that the quiet call reports
    // nothing would find the old one.
    ReportedErrors::clear();
    EXPECT_EQ(QX_enumCameras(adapter_, 1, &info, Q), kNotFound);
    EXPECT_FALSE(reported(kNotFound, "QX_enumCameras returned an error")) << "quiet";

    auto gev = sized<QXCameraInfoGev>(378);
    // The record starts zeroed, so without this fill the check for an empty field below would pass
    // even if the call never wrote it.
    std::memset(gev.unused, 'x', sizeof gev.unused);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &gev, QXF_CAMERA_NO_REFRESH), 0);
    EXPECT_STREQ(gev.macText, kCameraId);
    EXPECT_EQ(gev.subIndex, 0);
    EXPECT_STREQ(gev.vendorName, "Orvane Test Cameras");
    EXPECT_STREQ(gev.serialNumber, "OTC0001");
    EXPECT_EQ(gev.unused[0], 0) << "always written empty";

    auto ex = sized<QXCameraInfoGevEx>(516);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &ex, 0), 0);
    EXPECT_STREQ(ex.hardwareId, kCameraId);
    EXPECT_EQ(ex.versionMajor, 2u);
    EXPECT_EQ(ex.currentIp, __builtin_bswap32(0xA9FE6401u)) << "network order";
    EXPECT_EQ(ex.currentMask, __builtin_bswap32(0xFFFF0000u));
    EXPECT_STREQ(ex.deviceVersion, "1.0.0");
    EXPECT_STREQ(ex.manufacturerInfo, "GigE Vision camera model of the simulated wire");
  });
  EXPECT_EQ(cameras_->interfaceCount(), 1) << "three enumerations, one interface";
}

// Shows that only index 0 without the no-refresh flag looks for cameras again; other calls answer
// from the list taken before. A caller therefore starts each walk at index 0 and counts up until
// the not-found code.
TEST_F(CameraServiceWire, ANewCameraIsListedOnlyWhenIndexZeroRenewsTheList) {
  makeCamera(cameraConfig());
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    EXPECT_EQ(QX_enumCameras(adapter_, 1, &info, Q), kNotFound);
  });
  // Created after the list was taken, so the list still holds one camera when the next block
  // begins.
  makeSecondCamera();
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    EXPECT_EQ(QX_enumCameras(adapter_, 1, &info, Q), kNotFound) << "index 1 renews nothing";
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, QXF_CAMERA_NO_REFRESH), 0);
    EXPECT_EQ(QX_enumCameras(adapter_, 1, &info, Q), kNotFound) << "nor does index 0 without refresh";
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
    // The id is copied out because the next call overwrites the same record.
    std::vector<std::string> ids{info.hardwareId};
    ASSERT_EQ(QX_enumCameras(adapter_, 1, &info, 0), 0);
    ids.push_back(info.hardwareId);
    // The order in which cameras are listed is not part of the check, only that both appear once.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{kCameraId, kSecondId}));
    EXPECT_EQ(QX_enumCameras(adapter_, 2, &info, Q), kNotFound);
  });
}

TEST_F(CameraServiceWire, ClosingTheAdapterDropsItsInterfaceAndOtherHandlesLeaveItAlone) {
  makeCamera(cameraConfig());
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &info, 0), 0);
  });
  // Without an existing interface the checks that follow would prove nothing, so its creation by
  // the enumeration is asserted first.
  ASSERT_EQ(cameras_->interfaceCount(), 1);
  run([&] { cameras_->remove(other_, true); });
  EXPECT_EQ(cameras_->interfaceCount(), 1) << "a handle that is no controller changes nothing";
  run([&] { EXPECT_EQ(QX_closeNetwork(adapter_, 0), 0); });
  // Zero is the invalid handle, so the fixture no longer names the closed adapter.
  adapter_ = 0;
  EXPECT_EQ(cameras_->interfaceCount(), 0);
}

// One failed call leaves three reports: two with the inner code 0x10410000 that tell the cause,
// and the last with 0x10111000, the code the caller receives, which blames the handle in the 1st
// parameter.
TEST_F(CameraServiceWire, AHandleWithoutCameraTechnologyGetsNoInterface) {
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    ReportedErrors::clear();
    EXPECT_EQ(QX_enumCameras(other_->handle, 0, &info, 0), 0x10111000);
    EXPECT_TRUE(reported(0x10410000, "Cannot create camera interface, unsupported technology."));
    const std::string built = "Could not build camera interface for hController=" +
                              [](int32_t h) {
                                char t[16];
                                // Eight upper-case hex digits with leading zeros, so a handle
                                // 0x7000 would read 00007000; with the terminator that is 9 of the
                                // 16 bytes.
                                std::snprintf(t, sizeof t, "%08X", unsigned(h));
                                return std::string(t);
                              }(other_->handle);
    EXPECT_TRUE(reported(0x10410000, built.c_str()));
    EXPECT_TRUE(reported(0x10111000, "QX_enumCameras returned an error"));
  });
  EXPECT_EQ(cameras_->interfaceCount(), 0) << "no entry is left for a failed build";
}

TEST_F(CameraServiceWire, ForceIpThroughTheAdapterMovesTheCamera) {
  makeCamera(cameraConfig());
  run([&] {
    QXCameraForceIp record{};
    record.structSize = sizeof record;
    std::snprintf(record.hardwareId, sizeof record.hardwareId, "%s", kCameraId);
    // The record takes address and mask in network order, while the camera model's ip() checked at
    // the end gives host order.
    record.ip = __builtin_bswap32(0xA9FE6409u);  // 169.254.100.9
    record.mask = __builtin_bswap32(0xFFFF0000u);
    ASSERT_EQ(QX_execCameraCommand(adapter_, QX_CAMERA_FORCE_IP, 0, &record, nullptr, 0), 0);
    auto ex = sized<QXCameraInfoGevEx>(516);
    // Index 0 without the no-refresh flag searches anew, so the address comes from the camera's
    // own answer and not from an earlier list.
    ASSERT_EQ(QX_enumCameras(adapter_, 0, &ex, 0), 0);
    EXPECT_EQ(ex.currentIp, __builtin_bswap32(0xA9FE6409u)) << "the camera answers from its new address";
  });
  EXPECT_EQ(camera->ip(), 0xA9FE6409u);
}

// Follows two cameras through arrival, loss of one, and its return after the handlers are gone.
// Types 6 and 7 deliver attach and detach with the 404 byte record, type 4 delivers attach with
// the 378 byte one.
TEST_F(CameraServiceWire, AttachAndDetachHandlersFireOncePerCameraThatComesAndGoes) {
  makeCamera(cameraConfig());
  makeSecondCamera();
  RecordingSignal* attached = newSignal();
  RecordingSignal* detached = newSignal();
  RecordingSignal* gevAttached = newSignal();
  // Time counts in units of 100 ns, so 5,000,000 is 500 ms. It is also the shortest interval the
  // driver accepts, which keeps the test short.
  constexpr int64_t kInterval = 5'000'000;  // 500 ms
  run([&] {
    int64_t interval = kInterval;
    // Set before the handlers are installed, so that the first pass is already timed by it: 500 ms
    // / 16 is about 31 ms.
    ASSERT_EQ(QX_execCameraCommand(adapter_, QX_CAMERA_SET_DISCOVERY_INTERVAL, 0, &interval, nullptr, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(adapter_, 6, attached->handle, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(adapter_, 7, detached->handle, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(adapter_, 4, gevAttached->handle, 0), 0);
    // A type holds one signal at a time, and even the same signal is refused again until the slot
    // is emptied with a zero handle.
    EXPECT_EQ(QX_installCameraHandler(adapter_, 6, attached->handle, 0), 0x10190000) << "slot taken";
    // The first pass comes a sixteenth of the interval after the installation
    // and reports both cameras; passes after it report nothing new.
    ASSERT_TRUE(waitUntil([&] { return attached->count.load() >= 2; }, 3 * kInterval));
    // Leaves time for further passes, so that a count of exactly two below means known cameras are
    // not reported again.
    sleepFor(3 * kInterval);
  });
  // Fatal on a mismatch, because the loop below reads records 0 and 1 of the signal.
  ASSERT_EQ(attached->count.load(), 2);
  EXPECT_EQ(gevAttached->count.load(), 2);
  EXPECT_EQ(detached->count.load(), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    CameraAttachDetachRecord r{};
    std::memcpy(&r, attached->record(i), sizeof r);
    EXPECT_EQ(r.type, 6);
    EXPECT_EQ(r.owner, adapter_) << "the controller's handle";
    EXPECT_EQ(r.info.structSize, 404);
    ids.push_back(r.info.hardwareId);
    CameraGevAttachDetachRecord g{};
    std::memcpy(&g, gevAttached->record(i), sizeof g);
    EXPECT_EQ(g.type, 4);
    EXPECT_EQ(g.info.structSize, 378);
    // Both attach signals must report the cameras in the same order, so record i of each names the
    // same camera.
    EXPECT_STREQ(g.info.macText, r.info.hardwareId);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kCameraId, kSecondId}));

  // The second camera goes: one detach with its record as it was listed.
  second_->setPowered(false);
  run([&] {
    // Allows up to four intervals, 2 s, for the loss to be noticed; the sleep after it would
    // reveal a second detach for the same camera.
    ASSERT_TRUE(waitUntil([&] { return detached->count.load() >= 1; }, 4 * kInterval));
    sleepFor(3 * kInterval);
  });
  ASSERT_EQ(detached->count.load(), 1);
  CameraAttachDetachRecord gone{};
  std::memcpy(&gone, detached->record(0), sizeof gone);
  EXPECT_EQ(gone.type, 7);
  EXPECT_STREQ(gone.info.hardwareId, kSecondId);
  // The camera has no power and cannot answer, so the serial number has to come from the entry
  // kept while it was listed.
  EXPECT_STREQ(gone.info.serialNumber, "OTC0002");
  EXPECT_EQ(attached->count.load(), 2);

  // Without signals the passes stop: the camera's return goes unseen.
  run([&] {
    // A zero signal handle empties the slot of that type.
    ASSERT_EQ(QX_installCameraHandler(adapter_, 6, 0, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(adapter_, 7, 0, 0), 0);
    ASSERT_EQ(QX_installCameraHandler(adapter_, 4, 0, 0), 0);
  });
  second_->setPowered(true);
  // Waits as long as the loss was allowed to take above, so a pass still running would have had
  // time to find the camera.
  run([&] { sleepFor(4 * kInterval); });
  EXPECT_EQ(attached->count.load(), 2);
  EXPECT_EQ(gevAttached->count.load(), 2);
}

// Accepted intervals are 0 and 5,000,000 up to 0x7FFFFFFF. Shorter or negative values give
// 0x10064000, larger ones 0x10060000. Commands are refused in two ways: an unknown number blames
// the 2nd parameter, a known one meant for another kind of object blames the handle.
TEST_F(CameraServiceWire, DiscoveryIntervalBoundsAndRefusedCommands) {
  run([&] {
    struct Case {
      int64_t interval;
      int32_t code;
    };
    // The order matters: 0x7FFFFFFF is the last value accepted and the refused 0x80000000 follows
    // it, so the stored interval read below shows whether a refusal changes anything. The values
    // are 64 bits wide, so 0x80000000 stays positive and does not wrap.
    for (const Case& c : {Case{4'999'999, 0x10064000}, Case{1, 0x10064000}, Case{-5, 0x10064000},
                          Case{5'000'000, 0}, Case{0, 0}, Case{0x7FFFFFFF, 0}, Case{0x80000000ll, 0x10060000}}) {
      int64_t value = c.interval;
      EXPECT_EQ(QX_execCameraCommand(adapter_, QX_CAMERA_SET_DISCOVERY_INTERVAL, 0, &value, nullptr, Q), c.code)
          << c.interval;
    }
    // The interface is looked up by the controller object, so the handle is resolved first. The
    // stored field is read directly, since the command's return code does not show what was kept.
    _HandleRef adapter = handles_->reference(adapter_);
    KrnlCameraInterface* iface = cameras_->findInterface(adapter.get());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->discoveryInterval, 0x7FFFFFFF) << "the refused value changed nothing";
    int64_t zero = 0;
    ASSERT_EQ(QX_execCameraCommand(adapter_, QX_CAMERA_SET_DISCOVERY_INTERVAL, 0, &zero, nullptr, 0), 0);
    EXPECT_EQ(iface->discoveryInterval, 20'000'000) << "0 restores 2 s";
    ReportedErrors::clear();
    // Repeated without Q, because the loop above ran quietly and checked the code alone.
    int64_t big = 0x80000000ll;
    EXPECT_EQ(QX_execCameraCommand(adapter_, QX_CAMERA_SET_DISCOVERY_INTERVAL, 0, &big, nullptr, 0), 0x10060000);
    EXPECT_TRUE(reported(0x10060000, "Cannot set discovery interval, interval too large."));

    uint32_t word = 0;
    // The data pointer is valid here, so the refusal can only concern the command number.
    // 0x80000002 is unknown although its neighbour 0x80000001 is known and appears in the next
    // loop.
    for (int32_t command : {17, 19, 21, 0, -1, int32_t(0x80000002u)}) {
      ReportedErrors::clear();
      EXPECT_EQ(QX_execCameraCommand(adapter_, command, 0, &word, nullptr, 0), 0x10062000) << command;
      EXPECT_TRUE(reported(0x10062000, "QX_execCameraCommand returned an error")) << command;
    }
    // Camera and stream commands on an adapter: the wrong kind of object.
    for (int32_t command : {1, 3, 9, 12, 15, 16, 20, int32_t(0x80000001u)}) {
      uint8_t record[64] = {};
      // Gives the record a leading size, 48 for command 20 and 16 for the others, inside a 64 byte
      // buffer that is large enough for either.
      int32_t size = command == 20 ? 48 : 16;
      std::memcpy(record, &size, 4);
      EXPECT_EQ(QX_execCameraCommand(adapter_, command, 0, record, nullptr, Q), 0x10111000) << command;
    }
  });
}

TEST_F(CameraServiceWire, ArgumentChecksOfTheInterfaceFunctions) {
  run([&] {
    auto info = sized<QXCameraInfo>(404);
    // 400 matches none of the three layouts (404, 378 and 516), so the record is refused by its
    // size alone.
    auto short400 = sized<QXCameraInfo>(400);
    int64_t interval = 0;
    int32_t negative = -1, four = 4;
    // A live handle that is not a signal, which tells a wrong kind of object apart from a stale
    // handle such as 0x7000.
    const int32_t user = other_->handle;
    // The report keeps the first 255 characters of a message.
    const std::string lengthMessage = std::string(
        "Bad value for 5th parameter 'pLength' ((pLength != null && *pLength < 0) || (pLength == null && (command "
        "== QX_CAMERA_READMEM || command == QX_CAMERA_WRITEMEM || command == QX_CAMERA_GET_XML_FILE || command == "
        "QX_CAMERA_GET_XML_INFO || (command == QX_CAMERA_SET_CHUNK_DATA && pData != null))))").substr(0, 255);
    // Each row holds a label, the call, the expected code and the expected report, or nullptr
    // where no text is given. The fourth hex digit from the right names the parameter: 0x10063000
    // is a bad value in the 3rd, 0x10113000 an invalid handle in the 3rd. Q does not silence
    // everything: the stale handle row with Q still expects its "Invalid handle" text.
    const std::vector<ArgumentCheck> cases = {
        {"enum: no handle", [&] { return QX_enumCameras(0, 0, &info, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
        {"enum: negative index", [&] { return QX_enumCameras(adapter_, -1, &info, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'index' (index < 0)"},
        {"enum: null record", [&] { return QX_enumCameras(adapter_, 0, nullptr, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
         "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
         "sizeof(QXCameraInfoGevEx)))"},
        {"enum: 400-byte record", [&] { return QX_enumCameras(adapter_, 0, &short400, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
         "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
         "sizeof(QXCameraInfoGevEx)))"},
        {"enum: quiet 400-byte record", [&] { return QX_enumCameras(adapter_, 0, &short400, Q); }, 0x10063000,
         nullptr},
        {"enum: stale handle", [&] { return QX_enumCameras(0x7000, 0, &info, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hObject'"},
        {"enum: stale handle, quiet", [&] { return QX_enumCameras(0x7000, 0, &info, Q); }, 0x10111000,
         "Invalid handle for 1st parameter 'hObject'"},
        {"install: no handle", [&] { return QX_installCameraHandler(0, 6, 0, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hHandle' (hHandle == QX_INVALID_HANDLE)"},
        {"install: stale signal", [&] { return QX_installCameraHandler(adapter_, 6, 0x7000, 0); }, 0x10113000,
         "Invalid handle for 3rd parameter 'hSignal'"},
        {"install: signal of another kind", [&] { return QX_installCameraHandler(adapter_, 6, user, 0); }, 0x10113000,
         "QX_installCameraHandler returned an error"},
        {"install: type 10", [&] { return QX_installCameraHandler(adapter_, 10, 0, 0); }, 0x10062000,
         "QX_installCameraHandler returned an error"},
        {"install: stream type on an adapter", [&] { return QX_installCameraHandler(adapter_, 1, 0, 0); },
         0x10111000, "QX_installCameraHandler returned an error"},
        {"install: camera type on an adapter", [&] { return QX_installCameraHandler(adapter_, 8, 0, Q); },
         0x10111000, nullptr},
        {"exec: no handle", [&] { return QX_execCameraCommand(0, 8, 0, &interval, nullptr, 0); }, 0x10061000,
         "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
        {"exec: null data", [&] { return QX_execCameraCommand(adapter_, 8, 0, nullptr, nullptr, 0); }, 0x10064000,
         "Bad value for 4th parameter 'pData' (pData == null && !(command == QX_CAMERA_SET_CHUNK_DATA || command "
         "== QX_CAMERA_SEND_TO_SOURCE_PORT))"},
        {"exec: negative length", [&] { return QX_execCameraCommand(adapter_, 8, 0, &interval, &negative, 0); },
         0x10065000,
         lengthMessage.c_str()},
        {"exec: read memory without length", [&] { return QX_execCameraCommand(adapter_, 2, 0, &interval, nullptr, 0); },
         0x10065000,
         lengthMessage.c_str()},
        {"exec: chunk data without length", [&] { return QX_execCameraCommand(adapter_, 11, 0, &interval, nullptr, 0); },
         0x10065000,
         lengthMessage.c_str()},
        {"exec: write memory without length", [&] { return QX_execCameraCommand(adapter_, 14, 0, &interval, nullptr, 0); },
         0x10065000, lengthMessage.c_str()},
        {"exec: description file without length",
         [&] { return QX_execCameraCommand(adapter_, 6, 0, &interval, nullptr, 0); }, 0x10065000,
         lengthMessage.c_str()},
        {"exec: description info without length",
         [&] { return QX_execCameraCommand(adapter_, 7, 0, &interval, nullptr, 0); }, 0x10065000,
         lengthMessage.c_str()},
        {"exec: ping without data passes the data check",
         [&] { return QX_execCameraCommand(adapter_, 12, 0, nullptr, nullptr, 0); }, 0x10111000,
         "QX_execCameraCommand returned an error"},
        {"exec: chunks forgotten without data or length",
         [&] { return QX_execCameraCommand(adapter_, 11, 0, nullptr, nullptr, 0); }, 0x10111000,
         "QX_execCameraCommand returned an error"},
        {"exec: stale handle", [&] { return QX_execCameraCommand(0x7000, 8, 0, &interval, &four, 0); }, 0x10111000,
         "Invalid handle for 1st parameter 'hObject'"},
        {"exec: ForceIP record of the wrong size",
         [&] {
           // Only the first byte is set, so on a little-endian machine the leading size reads 33.
           // The buffer is one byte longer than the size it claims.
           uint8_t record[34] = {33};
           return QX_execCameraCommand(adapter_, 13, 0, record, nullptr, Q);
         },
         0x10064000, nullptr},
    };
    // Runs inside the task and before the block ends, because the calls in the table refer to
    // local variables of this block.
    runArgumentChecks(cases);
  });
}

}  // namespace
}  // namespace QXC
