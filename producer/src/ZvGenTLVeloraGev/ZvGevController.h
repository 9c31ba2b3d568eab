// The one controller of the library: the initialised flag and the system
// module, created by GCInitLib and destroyed by GCCloseLib.
#pragma once

#include "ZvGenTLController.h"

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

  // Typed lookups: a registered module of that kind and class, else null.
  ZvGevSystem* FindSystem(const void* handle);
  ZvGevInterface* FindInterface(const void* handle);
  ZvGevDevice* FindDevice(const void* handle);
  ZvGevDataStream* FindDataStream(const void* handle);

 private:
  ZvGevController() = default;
  void _initLogger();
  template <typename Module>
  Module* _findOfType(const void* handle, const char* type);

  std::unique_ptr<ZvGevSystem> system_;
  uint8_t initialised_ = 0;
};
