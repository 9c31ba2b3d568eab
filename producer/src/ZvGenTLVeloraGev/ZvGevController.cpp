/*
 * Runs the library's life cycle and turns raw consumer handles into typed modules. Init creates
 * the system module and then sets the flag that OpenSystemModule, CloseSystemModule and GetInfo
 * test before touching it; Close clears the flag, waits for calls still inside a module, and only
 * then destroys the system. The typed lookups share one helper, which asks the registry first,
 * then checks the class, and returns a hold on the module.
 */
#include "ZvGevController.h"

#include "ZvGenTLLog.h"
#include "ZvGevDataStream.h"
#include "ZvGevDevice.h"
#include "ZvGevInterface.h"
#include "ZvGevSystem.h"

#include <cstdlib>
#include <new>

ZvGevController& ZvGevController::Instance() {
  // Built once on the first call, even when several threads race here, and destroyed at process
  // exit.
  static ZvGevController controller;
  return controller;
}

ZvGevController::~ZvGevController() {
  registry_.Clear(false);
  // A consumer that never called GCCloseLib leaves its system to the end of
  // the process: closing the driver then would reach a platform already gone.
  (void)system_.release();
}

namespace {

// "VELORATL_LOG_LEVEL" as a decimal number; 4 when absent or outside 1..31.
int logLevelFromEnvironment() {
  const char* text = std::getenv("VELORATL_LOG_LEVEL");
  if (text == nullptr) return kZvLogWarning;
  // strtol yields 0 for text without leading digits, so "abc" falls back to the default just as
  // "40" does, while "8x" counts as 8.
  long level = std::strtol(text, nullptr, 10);
  return level >= 1 && level <= 31 ? static_cast<int>(level) : kZvLogWarning;
}

}  // namespace

void ZvGevController::_initLogger() {
  static const char* const kName = "ZvGevController::_initLogger";
  ZvGenTLLog::Instance().Init(logLevelFromEnvironment());
  ZvGenTLLog::Instance().AddDebugOutput(0);
  ZV_LOG(kZvLogBanner, kName, " -----------------------------------------------");
  ZV_LOG(kZvLogBanner, kName, "| qn_tl_gev_velora.cti Init!");
  ZV_LOG(kZvLogBanner, kName, "| Built %s %s", "Date: " __DATE__, "Time: " __TIME__);
  ZV_LOG(kZvLogBanner, kName, " -----------------------------------------------");
}

GC_ERROR ZvGevController::Init() {
  if (initialised_) return GC_ERR_RESOURCE_IN_USE;
  _initLogger();
  // Windows Sockets has nothing to start on this host: its sockets are the host's.
  ZvGevSystem* system = new (std::nothrow) ZvGevSystem();
  // The nothrow form returns null instead of throwing, so running out of memory reaches the caller
  // as a code; the flag stays 0 and Init can be tried again.
  if (system == nullptr) {
    ZV_LOG(kZvLogError, "ZvGevController::Init", "%s GC_ERR_OUT_OF_MEMORY", "ZvGevController::Init");
    return GC_ERR_OUT_OF_MEMORY;
  }
  system_.reset(system);
  // Set last: whoever sees the flag uses system_ without a null check.
  initialised_ = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevController::Close() {
  if (!initialised_) return GC_ERR_NOT_INITIALIZED;
  // Cleared first, so that new calls are turned away while the rest is torn down.
  initialised_ = 0;
  registry_.Clear(false);
  // Calls of other threads still in a module finish before the modules go.
  registry_.WaitUntilAllReleased();
  system_.reset();
  ZvGenTLLog::Instance().Shutdown();
  if (afterClose_ != nullptr) afterClose_();
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGevController::OpenSystemModule(TL_HANDLE* handle) {
  static const char* const kName = "ZvGevController::OpenSystemModule";
  if (!initialised_) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_INITIALIZED", kName);
    return GC_ERR_NOT_INITIALIZED;
  }
  if (handle == nullptr) {
    ZV_LOG(kZvLogError, kName, "%s Failed: GC_ERR_INVALID_PARAMETER", kName);
    return GC_ERR_INVALID_PARAMETER;
  }
  GC_ERROR result = system_->Open();
  // The slot is written only on success; a failed open leaves the caller's value alone.
  if (result == GC_ERR_SUCCESS) *handle = system_.get();
  return result;
}

GC_ERROR ZvGevController::CloseSystemModule(TL_HANDLE handle) {
  static const char* const kName = "ZvGevController::CloseSystemModule";
  if (!initialised_) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_INITIALIZED", kName);
    return GC_ERR_NOT_INITIALIZED;
  }
  // The handle is compared by address and not dereferenced, so a foreign pointer ends here.
  if (handle == nullptr || handle != system_.get()) {
    ZV_LOG(kZvLogError, kName, "%s Failed: GC_ERR_INVALID_HANDLE", kName);
    return GC_ERR_INVALID_HANDLE;
  }
  return system_->Close();
}

GC_ERROR ZvGevController::GetInfo(TL_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  static const char* const kName = "ZvGevController::GetInfo";
  if (!initialised_) {
    ZV_LOG(kZvLogError, kName, "%s GC_ERR_NOT_INITIALIZED", kName);
    return GC_ERR_NOT_INITIALIZED;
  }
  return system_->GetInfo(command, type, buffer, size);
}

// The body lives in this source file, so a new typed lookup has to be defined here too for the
// template to be instantiated.
template <typename Module>
ZvGenTLModuleHold<Module> ZvGevController::_findOfType(const void* handle, const char* type) {
  // Only after the registry knows the address is the object looked at.
  const ZvString kind(type);
  ZvGenTLModuleBase* held = registry_.Hold(handle, &kind);
  if (held == nullptr) return {};
  auto* module = dynamic_cast<Module*>(held);
  if (module == nullptr) {
    // The hold was already taken by address; kept, it would leave Close waiting for a release that
    // never comes.
    registry_.Release(held);
    return {};
  }
  return {&registry_, held, module};
}

ZvGenTLModuleHold<ZvGevSystem> ZvGevController::FindSystem(const void* handle) {
  return _findOfType<ZvGevSystem>(handle, kZvModuleSystem);
}
ZvGenTLModuleHold<ZvGevInterface> ZvGevController::FindInterface(const void* handle) {
  return _findOfType<ZvGevInterface>(handle, kZvModuleInterface);
}
ZvGenTLModuleHold<ZvGevDevice> ZvGevController::FindDevice(const void* handle) {
  return _findOfType<ZvGevDevice>(handle, kZvModuleDevice);
}
ZvGenTLModuleHold<ZvGevDataStream> ZvGevController::FindDataStream(const void* handle) {
  return _findOfType<ZvGevDataStream>(handle, kZvModuleDataStream);
}
