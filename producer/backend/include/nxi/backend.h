// The backend: the producer's one connection to the real-time driver.
#pragma once

#include "nxi/module.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NXI {

// Splits the backend into a general base that keeps an adapter list and a Velora class that adds
// the driver state and the shared block's handle. A refresh goes from the public updateAdapters
// into the derived class's _enumerateAdapters, and getAdapters hands out the list held in the
// base. Entries of that list go to createNetworkInterface, which takes one adapter or several and
// delivers a shared interface through its out pointer.
class NetworkInterfaceBase;

struct AdapterInfo {
  std::string deviceName;
  std::string displayName;
  std::string description;
  int32_t reserved1 = -1;
  int32_t reserved2 = -1;
  uint8_t isAggregate = 0;
  // One byte wide, so 255 is the highest index it can hold; 256 would wrap to 0.
  uint8_t index = 0;
};

class GEVBackendBase : public ModuleInterface {
 public:
  explicit GEVBackendBase(const std::string& name) : m_module(NXI_BACKEND_MODULE, name) {}
  NXI_FORWARD_MODULE(m_module)

  virtual void open() = 0;
  virtual void updateAdapters() { _enumerateAdapters(); }
  // Returns a copy without enumerating, so a list taken earlier stays as it was when
  // updateAdapters runs again.
  virtual std::vector<AdapterInfo> getAdapters() { return m_adapters; }
  virtual void createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out,
                                      const std::vector<AdapterInfo>& adapters);
  virtual void createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out, const AdapterInfo& adapter) = 0;

 protected:
  virtual void _enumerateAdapters() = 0;

  std::vector<AdapterInfo> m_adapters;
  Module m_module;
};

class GEVBackendVelora : public GEVBackendBase {
 public:
  GEVBackendVelora(bool openOption, bool oneProcessorPerAdapter, const std::string& folder);
  ~GEVBackendVelora() override;

  uint64_t nativeHandle() override { return m_module.nativeHandle(); }
  void open() override;
  void close();
  using GEVBackendBase::createNetworkInterface;
  void createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out,
                              const std::vector<AdapterInfo>& adapters) override;
  void createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out, const AdapterInfo& adapter) override;

  int32_t getSharedDataHandle() const { return m_sharedMemHandle; }
  std::string getKernelLibraryPath() const;
  int32_t getAdapterTargetCPU(int32_t adapterIndex) const;
  bool getIncreasedInterruptInterval() const { return m_increasedInterruptInterval; }
  // Stores the flag and makes no driver call itself, so a new value counts only where the flag is
  // next read.
  void setIncreasedInterruptInterval(bool on) { m_increasedInterruptInterval = on; }
  int32_t state() const { return m_state; }

  // The process's terminate handler: closes what the backend block names, then the backend.
  static void _onTerminate();

 protected:
  void _enumerateAdapters() override;

 private:
  int32_t m_state = 0;  // 0 closed, 1 driver open and block made, 2 kernel DLL loaded
  uint8_t m_systemInfo[680] = {};
  int32_t m_sharedMemHandle = 0;
  std::string m_folder;
  // Neither this flag nor the next has a default initialiser, so a constructor must set both
  // before they are read.
  bool m_openOption;
  bool m_oneProcessorPerAdapter;
  std::string m_kernelLibrary = "gevVelora_kernel.dll";
  bool m_increasedInterruptInterval = false;
};

}  // namespace NXI
