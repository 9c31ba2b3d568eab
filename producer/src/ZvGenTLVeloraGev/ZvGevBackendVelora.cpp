// The system module's backend: NXI::GEVBackendVelora, finding the
// kernel-side DLL in the library's folder. Its open option stays off: with
// it on, the kernel-side stream of this system delivers no image events.
#include "ZvGenTLLog.h"
#include "ZvGevBackendLink.h"
#include "nt/system.h"
#include "nxi/nxi.h"

#include <new>

namespace {

class ZvGevBackendVelora final : public ZvGevBackendLink {
 public:
  explicit ZvGevBackendVelora(const ZvString& folder) : backend_(false, true, folder.str()) {}

  bool Open() override {
    // The driver is reached through the simulated Windows of this process;
    // a host process that has not brought one up has no driver to open.
    if (nt::Windows::current() == nullptr) return false;
    try {
      backend_.open();
      return true;
    } catch (const NXI::GenericException& error) {
      ZV_LOG(kZvLogError, "ZvGevSystem::Open", "%s backend: %s", "ZvGevSystem::Open", error.what());
      return false;
    }
  }

  bool UpdateAdapters() override {
    try {
      backend_.updateAdapters();
      return true;
    } catch (const NXI::GenericException&) {
      return false;
    }
  }

  std::vector<ZvString> AdapterNames() override {
    std::vector<ZvString> names;
    for (const NXI::AdapterInfo& adapter : backend_.getAdapters()) names.emplace_back(adapter.deviceName);
    return names;
  }

  std::shared_ptr<NXI::NetworkInterfaceBase> CreateNetworkInterface(const std::vector<size_t>& indices) override {
    std::vector<NXI::AdapterInfo> all = backend_.getAdapters();
    std::vector<NXI::AdapterInfo> chosen;
    for (size_t index : indices) {
      if (index < all.size()) chosen.push_back(all[index]);
    }
    std::shared_ptr<NXI::NetworkInterfaceBase> created;
    try {
      backend_.createNetworkInterface(&created, chosen);
    } catch (const NXI::GenericException& error) {
      ZV_LOG(kZvLogError, "ZvGevSystem::OpenInterface", "%s backend: %s", "ZvGevSystem::OpenInterface", error.what());
      return nullptr;
    }
    return created;
  }

  bool GetIncreasedInterruptInterval() override { return backend_.getIncreasedInterruptInterval(); }
  void SetIncreasedInterruptInterval(bool enabled) override { backend_.setIncreasedInterruptInterval(enabled); }

 private:
  NXI::GEVBackendVelora backend_;
};

}  // namespace

std::shared_ptr<ZvGevBackendLink> ZvCreateBackendLink(const ZvString& libraryFolder) {
  return std::shared_ptr<ZvGevBackendLink>(new (std::nothrow) ZvGevBackendVelora(libraryFolder));
}
