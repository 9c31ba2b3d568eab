// The camera module's registration table against the published one, row by
// row: function, dispatch code, ordinal and argument count.
#include "krnl0lib/camera/cameramodule.h"

#include <gtest/gtest.h>

#include <string>

namespace QXC {
namespace {

struct PublishedRow {
  const char* name;
  int32_t code;
  int32_t ordinal;
  int32_t arguments;
};

const PublishedRow kPublished[] = {
    {"QX_openCameraEx", 97, 582, 4},           {"QX_startCameraAcquisition", 164, 580, 3},
    {"QX_execCameraCommand", 210, 573, 6},     {"QX_closeCamera", 309, 572, 2},
    {"QX_releaseCameraImage", 317, 579, 3},    {"QX_configCamera", 326, 574, 7},
    {"QX_recvCameraEvent", 340, 585, 3},       {"QX_recvCameraImage", 404, 578, 4},
    {"QX_readCameraMem", 407, 583, 5},         {"QX_releaseCameraEvent", 416, 586, 3},
    {"QX_enumCameras", 501, 570, 4},           {"QX_closeCameraStream", 581, 576, 2},
    {"QX_openCamera", 590, 571, 4},            {"QX_createCameraStream", 653, 575, 6},
    {"QX_writeCameraMem", 828, 584, 5},        {"QX_stopCameraAcquisition", 858, 581, 2},
    {"QX_installCameraHandler", 948, 577, 4},
};

TEST(CameraRegistration, TheModuleTableMatchesThePublishedTableRowByRow) {
  int count = 0;
  const CameraApiRow* rows = _cameraApiTable(&count);
  ASSERT_EQ(count, int(sizeof kPublished / sizeof kPublished[0]));
  for (int i = 0; i < count; ++i) {
    const PublishedRow& p = kPublished[i];
    EXPECT_EQ(std::string(rows[i].name), p.name) << "row " << i;
    EXPECT_EQ(rows[i].code, p.code) << p.name;
    EXPECT_EQ(int32_t(rows[i].ordinal), p.ordinal) << p.name;
    EXPECT_EQ(rows[i].argumentCount, p.arguments) << p.name;
  }
}

}  // namespace
}  // namespace QXC
