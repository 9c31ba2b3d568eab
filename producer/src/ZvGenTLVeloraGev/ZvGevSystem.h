// The GenTL system module (TL_HANDLE): the interfaces of the adapter
// configuration file, the TL_INFO answers and the system register map.
#pragma once

#include "ZvGenTLModuleBase.h"
#include "ZvGenTLModuleList.h"
#include "ZvGenTLThread.h"
#include "ZvGevAdapterConfig.h"

#include <memory>
#include <vector>

// A forward declaration is enough here, because a shared_ptr member may be declared on an
// incomplete type.
class ZvGevBackendLink;
class ZvGevSystem;

class ZvGevThreadInterfaceDiscovery final : public ZvGenTLThreadDiscovery {
 public:
  explicit ZvGevThreadInterfaceDiscovery(ZvGevSystem* system) : system_(system) {}
  // Called here and not left to a base destructor: once this destructor has finished, a virtual
  // call no longer reaches this class's discover().
  ~ZvGevThreadInterfaceDiscovery() override { _shutdown(); }

 protected:
  void discover() override;

 private:
  // Not owned. The system holds this object through discovery_, so the pointer stays valid as long
  // as the thread object goes no later than its system.
  ZvGevSystem* system_;
};

class ZvGevSystem final : public ZvGenTLModuleBase {
 public:
  // The backend is made for the library's folder; null when it cannot be.
  ZvGevSystem();
  explicit ZvGevSystem(std::shared_ptr<ZvGevBackendLink> backend);
  ~ZvGevSystem() override;

  bool HasPort() override { return true; }
  GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) override;
  GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) override;
  bool IsEventTypeSupported(EVENT_TYPE) override { return false; }

  GC_ERROR Open();
  GC_ERROR Close();
  bool IsOpen() const;
  GC_ERROR GetInfo(TL_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  GC_ERROR GetNumInterfaces(uint32_t* count);
  GC_ERROR GetInterfaceID(uint32_t index, char* buffer, size_t* size);
  GC_ERROR GetInterfaceInfo(const char* id, INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                            size_t* size);
  GC_ERROR OpenInterface(const char* id, IF_HANDLE* handle);
  GC_ERROR CloseInterface(IF_HANDLE handle);
  GC_ERROR UpdateInterfaceList(bool8_t* changed, uint64_t timeoutMs);

  // Runs on the discovery thread.
  void _discover();

 private:
  bool _readAdapterConfig(std::vector<ZvGevInterfaceInfo>* list);
  bool _mergeInterfaceList();
  const ZvGevInterfaceInfo* _findInterfaceInfo(const ZvString& id) const;
  GC_ERROR _getInterfaceInfo(const char* id, INTERFACE_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                             size_t* size);
  void _closeSteps();

  std::vector<ZvGevInterfaceInfo> published_;
  std::vector<ZvGevInterfaceInfo> pending_;
  ZvGenTLModuleList interfaces_;
  uint8_t open_ = 0;
  uint8_t updateRunning_ = 0;
  uint32_t interfaceSelector_ = 0;
  // Declared below the lists so that it is destroyed before them: its destructor calls _shutdown()
  // while published_, pending_ and interfaces_ still exist. Moving it above them would reverse
  // that.
  std::unique_ptr<ZvGevThreadInterfaceDiscovery> discovery_;
  // Shared, so a copy held elsewhere keeps the backend alive. As the last member it is destroyed
  // first, before discovery_.
  std::shared_ptr<ZvGevBackendLink> backend_;
};
