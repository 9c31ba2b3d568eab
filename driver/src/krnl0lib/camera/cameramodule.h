// The camera module: registers the seventeen camera functions once, by
// dispatch code in the Kernel's table and by ordinal in the registry of the
// driver's own API library.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

class CameraModule final : public Module, public _SingleInstance<CameraModule> {
 public:
  CameraModule() : _SingleInstance<CameraModule>(this) {}
  const char* getName() const override { return "Camera Module"; }
  // With true, the first time: enters every camera function; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

// One row of the module's table: a function, its dispatch code, its ordinal
// and its argument count.
struct CameraApiRow {
  const char* name;
  int32_t code;
  uint16_t ordinal;
  int32_t argumentCount;
  // Null while the function is still to come (it is then not registered).
  const void* function;
};

// The rows in registration order.
const CameraApiRow* _cameraApiTable(int* count);

}  // namespace QXC
