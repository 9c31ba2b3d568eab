// The one controller of the library: the initialised flag and the system
// module, created by GCInitLib and destroyed by GCCloseLib.
#pragma once

#include "ZvGenTLController.h"

#include <atomic>
#include <memory>

class ZvGevSystem;
class ZvGevInterface;
class ZvGevDevice;
class ZvGevDataStream;

class ZvGevController final : public ZvGenTLController {
 public:
  static ZvGevController& Instance();
  ~ZvGevController() override;

  GC_ERROR Init();
  GC_ERROR Close();
  GC_ERROR OpenSystemModule(TL_HANDLE* handle);
  GC_ERROR CloseSystemModule(TL_HANDLE handle);
  GC_ERROR GetInfo(TL_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  bool IsInitialized() const { return initialised_ != 0; }
  // What GCCloseLib does last, once the modules are gone: a library that
  // brought the simulated PC into its consumer's process takes it down.
  void SetAfterClose(void (*afterClose)()) { afterClose_ = afterClose; }

  // Typed lookups: a registered module of that kind and class, held for
  // the call, else null.
  ZvGenTLModuleHold<ZvGevSystem> FindSystem(const void* handle);
  ZvGenTLModuleHold<ZvGevInterface> FindInterface(const void* handle);
  ZvGenTLModuleHold<ZvGevDevice> FindDevice(const void* handle);
  ZvGenTLModuleHold<ZvGevDataStream> FindDataStream(const void* handle);

 private:
  ZvGevController() = default;
  void _initLogger();
  template <typename Module>
  ZvGenTLModuleHold<Module> _findOfType(const void* handle, const char* type);

  std::unique_ptr<ZvGevSystem> system_;
  std::atomic<uint8_t> initialised_{0};
  void (*afterClose_)() = nullptr;
};
