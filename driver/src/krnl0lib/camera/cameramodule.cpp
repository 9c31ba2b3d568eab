/*
 * Enters the camera functions into the driver's call tables from a single macro table. Each row
 * gives name, dispatch code, ordinal and argument count, and the table is expanded several times:
 * into compile-time checks, into the rows that _cameraApiTable exposes, and into the registration
 * calls of registerApi. A changed row therefore reaches all of them together, and a wrong code or
 * count stops the build.
 */
#include "krnl0lib/camera/cameramodule.h"

#include "krnl0lib/frame/exportregistry.h"

namespace QXC {

// X rows are registered, N rows name functions still to come.
#define QXC_CAMERA_API_TABLE(X, N)            \
  X(QX_openCameraEx, 97, 582, 4)              \
  X(QX_startCameraAcquisition, 164, 580, 3)   \
  X(QX_execCameraCommand, 210, 573, 6)        \
  X(QX_closeCamera, 309, 572, 2)              \
  X(QX_releaseCameraImage, 317, 579, 3)       \
  X(QX_configCamera, 326, 574, 7)             \
  X(QX_recvCameraEvent, 340, 585, 3)          \
  X(QX_recvCameraImage, 404, 578, 4)          \
  X(QX_readCameraMem, 407, 583, 5)            \
  X(QX_releaseCameraEvent, 416, 586, 3)       \
  X(QX_enumCameras, 501, 570, 4)              \
  X(QX_closeCameraStream, 581, 576, 2)        \
  X(QX_openCamera, 590, 571, 4)               \
  X(QX_createCameraStream, 653, 575, 6)       \
  X(QX_writeCameraMem, 828, 584, 5)           \
  X(QX_stopCameraAcquisition, 858, 581, 2)    \
  X(QX_installCameraHandler, 948, 577, 4)

namespace {

// The argument count given with a function must be the function's own.
#define QXC_CAMERA_COUNT(name, code, ordinal, count) \
  static_assert(_apiParameterCount(&name) == (count), #name " takes another number of arguments");
// Expands to nothing, since a function still to come may have no declaration whose parameters
// could be counted.
#define QXC_CAMERA_NO_COUNT(name, code, ordinal, count)
QXC_CAMERA_API_TABLE(QXC_CAMERA_COUNT, QXC_CAMERA_NO_COUNT)
#undef QXC_CAMERA_NO_COUNT
#undef QXC_CAMERA_COUNT

// The dispatch code is the one the shared call table gives the name.
#define QXC_CAMERA_CODE(name, code, ordinal, count) \
  static_assert(QXCODE_##name == (code), #name " has another dispatch code in the call table");
QXC_CAMERA_API_TABLE(QXC_CAMERA_CODE, QXC_CAMERA_CODE)
#undef QXC_CAMERA_CODE

#define QXC_CAMERA_ROW(name, code, ordinal, count) {#name, code, ordinal, count, reinterpret_cast<const void*>(&name)},
#define QXC_CAMERA_ROW_TO_COME(name, code, ordinal, count) {#name, code, ordinal, count, nullptr},
const CameraApiRow kRows[] = {QXC_CAMERA_API_TABLE(QXC_CAMERA_ROW, QXC_CAMERA_ROW_TO_COME)};
#undef QXC_CAMERA_ROW_TO_COME
#undef QXC_CAMERA_ROW

}  // namespace

// The rows are static constant data: the caller gets a pointer to them, not a copy, and must not
// free it.
const CameraApiRow* _cameraApiTable(int* count) {
  *count = int(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

// False does nothing and also returns 0; there is no unregistering here. The registered flag makes
// a repeated call harmless.
int32_t CameraModule::registerApi(bool enable) {
  if (!enable || registered) return 0;
  Module::registerApi(enable);
// The first row becomes _registerApiFunction(97, 582, "QX_openCameraEx", &QX_openCameraEx). The
// argument count is not passed on.
#define QXC_CAMERA_REGISTER(name, code, ordinal, count) _registerApiFunction(code, ordinal, #name, &name);
#define QXC_CAMERA_NOT_YET(name, code, ordinal, count)
  QXC_CAMERA_API_TABLE(QXC_CAMERA_REGISTER, QXC_CAMERA_NOT_YET)
#undef QXC_CAMERA_NOT_YET
#undef QXC_CAMERA_REGISTER
  registered = true;
  return 0;
}

}  // namespace QXC
