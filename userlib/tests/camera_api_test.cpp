// The camera functions through the user-mode library: the module's entries
// answer their codes, the argument checks and their reports, handles of no
// camera technology and of another process, and addresses the application
// cannot give.
#include "api_case_table.h"
#include "qxcamera.h"

#include <cstring>
#include <string>

namespace orvane_test {
namespace {

// Plays one table of camera calls from app_, each row pairing a call with the code and report it
// must give. The fixture opens the driver in two processes and allocates a handle in each, so a
// call can meet a handle that exists but has no camera, or one that belongs elsewhere. Where a
// code blames a parameter, its fourth hex digit from the right is that parameter's position:
// 0x10063000 is a bad 3rd value, 0x10112000 an invalid handle given 2nd. The table's lambdas hold
// the test's locals by reference, so those must outlive run().
constexpr int32_t Q = QX_FLAG_QUIET;

class CameraApi : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(true);
    {
      // A call acts for the process whose thread makes it, so each handle is allocated inside its
      // own ProcessThread scope, and only after openClients() has opened the driver there.
      win32::ProcessThread in(*app_);
      ASSERT_EQ(QX_allocHandle(&plain_, &plain_, 0), 0);
    }
    {
      win32::ProcessThread in(*other_);
      ASSERT_EQ(QX_allocHandle(&foreign_, &foreign_, 0), 0);
    }
  }

  int32_t plain_ = 0;    // the application's handle of no camera technology
  // Valid in other_, so its refusal in app_ shows that ownership counts and not just existence.
  int32_t foreign_ = 0;  // a handle of the other process
};

TEST_F(CameraApi, ChecksAndHandlesThroughTheLibrary) {
  uint8_t info[516] = {};
  // The record starts with its structSize. 404 is a size the library accepts, so calls with info
  // get past that check and fail on the handle instead.
  const int32_t size404 = 404;
  std::memcpy(info, &size404, 4);
  // Has room for 404 bytes but announces 400, so the announced size alone causes the refusal.
  uint8_t short400[404] = {};
  const int32_t size400 = 400;
  std::memcpy(short400, &size400, 4);
  // Starts at -1 so that the 0 expected after the table must have been written by a call.
  int32_t h = -1;
  int64_t value = 0;
  int32_t length = 4;
  // Only the first byte is set, which reads as a little-endian structSize of 44.
  uint8_t event[48] = {44};
  void* image = nullptr;
  auto* unmapped = reinterpret_cast<void*>(uintptr_t(0x10));
  // Built at run time because the report quotes the handle, whose number is known only after
  // SetUp(). A handle of 0x1A would appear as 0000001A.
  const std::string built = [this] {
    char t[80];
    std::snprintf(t, sizeof t, "Could not build camera interface for hController=%08X", unsigned(plain_));
    return std::string(t);
  }();
  // Some rows fix which check wins. An unreadable record is answered like one of the wrong size,
  // as a bad 3rd parameter, while an unreadable id gives 0x10090000. The open with an unwritable
  // output also passes handle 0, and the handle must be the one refused.
  const std::vector<Case> cases = {
      {"enumerate on no handle", [&] { return QX_enumCameras(0, 0, info, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)"},
      {"enumerate a 400-byte record", [&] { return QX_enumCameras(plain_, 0, short400, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
       "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
       "sizeof(QXCameraInfoGevEx)))"},
      {"enumerate an unreadable record", [&] { return QX_enumCameras(plain_, 0, unmapped, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pCameraInfo' (pCameraInfo == null || (pCameraInfo->structSize != "
       "sizeof(QXCameraInfo) && pCameraInfo->structSize != sizeof(QXCameraInfoGev) && pCameraInfo->structSize != "
       "sizeof(QXCameraInfoGevEx)))"},
      {"enumerate on a handle of no camera technology", [&] { return QX_enumCameras(plain_, 0, info, 0); },
       0x10111000, "QX_enumCameras returned an error"},
      {"enumerate on another process's handle", [&] { return QX_enumCameras(foreign_, 0, info, 0); }, 0x10111000,
       "Invalid handle for 1st parameter 'hObject'"},
      {"open on another process's handle", [&] { return QX_openCamera(&h, foreign_, "00:00:00:00:00:01", 0); },
       0x10112000, "Invalid handle for 2nd parameter 'hObject'"},
      {"open with an empty id", [&] { return QX_openCamera(&h, plain_, "", 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pHardwareId' (pHardwareId == null || *pHardwareId == 0)"},
      {"open with an unreadable id", [&] { return QX_openCamera(&h, plain_, static_cast<const char*>(unmapped), 0); },
       int32_t(0x10090000), "QX_openCamera returned an error"},
      {"open with an unwritable output", [&] { return QX_openCamera(static_cast<int32_t*>(unmapped), 0, "x", Q); },
       0x10112000, "Invalid handle for 2nd parameter 'hObject'"},
      {"close no camera", [&] { return QX_closeCamera(0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hCamera' (hCamera == QX_INVALID_HANDLE)"},
      {"close a plain handle", [&] { return QX_closeCamera(plain_, 0); }, 0x10111000,
       "QX_closeCamera returned an error"},
      {"stream on a plain handle", [&] { return QX_createCameraStream(&h, plain_, 0, 1, 0, 0); }, 0x10112000,
       "QX_createCameraStream returned an error"},
      {"handler on a plain handle", [&] { return QX_installCameraHandler(plain_, 6, 0, 0); }, 0x10111000,
       "QX_installCameraHandler returned an error"},
      {"receive on a plain handle", [&] { return QX_recvCameraImage(plain_, &image, nullptr, 0); }, 0x10111000,
       "QX_recvCameraImage returned an error"},
      {"release without data", [&] { return QX_releaseCameraImage(plain_, nullptr, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pData' (pData == null)"},
      {"start on a plain handle", [&] { return QX_startCameraAcquisition(plain_, -1, 0); }, 0x10111000,
       "QX_startCameraAcquisition returned an error"},
      {"read memory without length", [&] { return QX_readCameraMem(plain_, &value, info, 0, 0); }, 0x10064000,
       "Bad value for 4th parameter 'length' (length <= 0)"},
      {"read memory at an unreadable address", [&] {
         // The address is itself passed by pointer, and that pointer is what cannot be read. The
         // code must be 0x10090000 although plain_ has no camera either.
         return QX_readCameraMem(plain_, static_cast<const int64_t*>(unmapped), info, 4, 0);
       },
       int32_t(0x10090000), "QX_readCameraMem returned an error"},
      {"event record of 44", [&] { return QX_recvCameraEvent(plain_, event, 0); }, 0x10062000,
       "Member 'structSize' in QXCameraEvent must be set correctly for 2nd parameter 'pEvent' or kernel version too "
       "old"},
      {"command 17", [&] { return QX_execCameraCommand(plain_, 17, 0, &value, nullptr, 0); }, 0x10062000,
       "QX_execCameraCommand returned an error"},
      {"command 19", [&] { return QX_execCameraCommand(plain_, 19, 0, &value, nullptr, 0); }, 0x10062000,
       "QX_execCameraCommand returned an error"},
      {"command with an unreadable length", [&] {
         // Here the length pointer is the bad one. Command 8 below passes a readable length and so
         // gets as far as the handle's refusal, 0x10111000.
         return QX_execCameraCommand(plain_, 2, 0, &value, static_cast<int32_t*>(unmapped), 0);
       },
       int32_t(0x10090000), "QX_execCameraCommand returned an error"},
      {"interval on a plain handle", [&] { return QX_execCameraCommand(plain_, 8, 0, &value, &length, 0); },
       0x10111000, "QX_execCameraCommand returned an error"},
      {"configure a plain handle", [&] { return QX_configCamera(plain_, 1, "Width", 0, &value, 8, 0); }, 0x10111000,
       "QX_configCamera returned an error"},
      {"configure with a negative length", [&] { return QX_configCamera(plain_, 1, "Width", 0, &value, -1, 0); },
       0x10066000, "Bad value for 6th parameter 'length' (length < 0)"},
  };
  run(*app_, cases);
  // run() left the process when it returned, so the direct calls below need a scope of their own.
  win32::ProcessThread in(*app_);
  EXPECT_EQ(h, 0) << "outputs of failed opens are 0";
  // A failed interface build says why and leaves nothing: each call tries again.
  for (int i = 0; i < 2; ++i) {
    // Without this the second pass could be satisfied by the reports of the first.
    QXC::ReportedErrors::clear();
    EXPECT_EQ(QX_enumCameras(plain_, 0, info, 0), 0x10111000);
    EXPECT_TRUE(reported(0x10410000, "Cannot create camera interface, unsupported technology."));
    EXPECT_TRUE(reported(0x10410000, built.c_str()));
  }
}

}  // namespace
}  // namespace orvane_test
