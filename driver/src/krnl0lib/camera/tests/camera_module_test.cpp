// The camera module's registration table against the published one, row by
// row: function, dispatch code, ordinal and argument count; and the running
// driver's own registration of it: every row's dispatch entry and registry
// record reach one function, registered once.
#include "krnl0lib/camera/cameramodule.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/tests/client_fixture.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

#include <cstring>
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

// The function a dispatch entry calls: an entry is two words, the virtual
// table and the function (the layout the dispatch header fixes).
uint64_t functionOf(DispatchEntry* entry) {
  uint64_t function = 0;
  std::memcpy(&function, reinterpret_cast<const char*>(entry) + sizeof(void*), sizeof function);
  return function;
}

class CameraDriverRegistration : public orvane_test::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    ASSERT_EQ(_kernel()->loadModules(), 0);
  }
};

TEST_F(CameraDriverRegistration, TheDriverRegistersEveryRowByCodeAndOrdinalOnce) {
  Kernel* kernel = _kernel();
  for (const PublishedRow& row : kPublished) {
    SCOPED_TRACE(row.name);
    DispatchEntry* entry = kernel->entryOf(row.code);
    ASSERT_NE(entry, nullptr);
    CustomDriverDll* dll = RuvPlusSvc::instance()->findProvider("orvanedrv.dll");
    ASSERT_NE(dll, nullptr);
    PeFunction* record = dll->findOrdinal(uint32_t(row.ordinal));
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->name.c_str(), row.name);
    EXPECT_EQ(record->argumentCount, row.arguments);
    EXPECT_EQ(record->function, functionOf(entry)) << "the ordinal and the code reach one function";
  }
  CameraModule* module = CameraModule::instance();
  ASSERT_NE(module, nullptr);
  DispatchEntry* before = kernel->entryOf(948);
  const int32_t records = RuvPlusSvc::instance()->findProvider("orvanedrv.dll")->exportSet.size();
  EXPECT_EQ(module->registerApi(true), 0);
  EXPECT_EQ(module->registerApi(false), 0);
  EXPECT_EQ(kernel->entryOf(948), before) << "a second registration would replace the entry";
  EXPECT_EQ(RuvPlusSvc::instance()->findProvider("orvanedrv.dll")->exportSet.size(), records);
}

}  // namespace
}  // namespace QXC
