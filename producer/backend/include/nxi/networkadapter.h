// Network adapters: one Ethernet adapter of the driver, or an aggregate of
// several (a dual link), on which cameras are discovered.
#pragma once

#include "nxi/backend.h"
#include "nxi/camera.h"
#include "nxi/module.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace NXI {

// Models a network interface that can be opened, given an IP configuration and searched for
// cameras. The base class holds the camera list and the embedded module; the derived class adds
// the adapter description, the processor choice and the open state, which it reads from the native
// handle. An aggregate is the same class with other interfaces as members: it is constructed
// first, receives them through addMembers, and is configured with setIpConfig after that.
struct QXIPConfig {
  uint32_t address;
  uint32_t subnetMask;
  uint32_t gateway;
};

class NetworkInterfaceBase : public ModuleInterface {
 public:
  explicit NetworkInterfaceBase(const std::string& deviceName);
  ~NetworkInterfaceBase() override;
  NXI_FORWARD_MODULE(m_module)

  virtual void open() = 0;
  virtual void close() = 0;
  virtual bool isOpen() = 0;
  virtual const char* getDeviceName() = 0;
  virtual void setIpConfig(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t m0, uint32_t m1, uint32_t m2,
                           uint32_t m3, uint32_t g0, uint32_t g1, uint32_t g2, uint32_t g3) = 0;
  virtual void discoverCameras();
  virtual std::vector<std::shared_ptr<CameraBase>> getCameras();
  virtual AdapterInfo getAdapterInfo() = 0;
  virtual void searchCameras(uint32_t timeoutSeconds, bool stopAfterFirst) = 0;

 protected:
  std::vector<std::shared_ptr<CameraBase>> m_cameras;
  Module m_module;
};

class NetworkAdapterVelora : public NetworkInterfaceBase {
 public:
  NetworkAdapterVelora(const AdapterInfo& info, int32_t targetCPU, int32_t sharedMemoryHandle, bool openOption,
                       bool increasedInterruptInterval);
  ~NetworkAdapterVelora() override;

  std::string getName() override { return m_module.getName(); }
  uint64_t nativeHandle() override { return m_module.nativeHandle(); }
  void open() override;
  void close() override;
  // There is no separate flag: the handle in m_module is the open state, so code that opens or
  // closes the adapter must set or clear it.
  bool isOpen() override { return nativeHandle() != 0; }
  // The pointer belongs to m_adapter and is valid only while this adapter lives and its name is
  // unchanged.
  const char* getDeviceName() override { return m_adapter.deviceName.c_str(); }
  void setIpConfig(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t m0, uint32_t m1, uint32_t m2,
                   uint32_t m3, uint32_t g0, uint32_t g1, uint32_t g2, uint32_t g3) override;
  AdapterInfo getAdapterInfo() override { return m_adapter; }
  void searchCameras(uint32_t timeoutSeconds, bool stopAfterFirst) override;

  void addMembers(const std::vector<std::shared_ptr<NetworkInterfaceBase>>& members);
  int32_t targetCPU() const { return m_targetCPU; }
  QXIPConfig ipConfig() const { return m_ipConfig; }

 private:
  void _applyIpConfig();

  AdapterInfo m_adapter;
  int32_t m_sharedMemoryHandle;
  int32_t m_targetCPU;
  // Shared ownership keeps the members alive for as long as the aggregate exists, even when the
  // caller drops its own list.
  std::vector<std::shared_ptr<NetworkInterfaceBase>> m_members;
  QXIPConfig m_ipConfig{};
  bool m_openOption;
  bool m_increasedInterruptInterval;
};

}  // namespace NXI
