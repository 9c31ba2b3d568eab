// The network module: registers the network adapter and socket API once, by
// dispatch code in the Kernel's tables and by ordinal in the registry of the
// driver's own API library.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

class NetworkModule final : public Module, public _SingleInstance<NetworkModule> {
 public:
  NetworkModule() : _SingleInstance<NetworkModule>(this) {}
  const char* getName() const override { return "Network Module"; }
  // With true, the first time: enters every function of the module; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

// One row of the module's table: a function, its dispatch code, its ordinal
// (0: reachable through the call block only) and its argument count.
struct NetworkApiRow {
  const char* name;
  int32_t code;
  uint16_t ordinal;
  int32_t argumentCount;
  // Null while the function is still to come (it is then not registered).
  const void* function;
};

// The rows in registration order.
const NetworkApiRow* _networkApiTable(int* count);
// The ordinals in the order in which they are entered into the registry.
const uint16_t* _networkExportOrder(int* count);

}  // namespace QXC
