#include "root/composition.h"

#include "hw/scheduler.h"
#include "kernel/faulthandler.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/dataservices/rpcthreadattach.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/imageroutines.h"
#include "krnl0lib/kerneldll/moduletls.h"
#include "krnl0lib/devices/boardmodules.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/irqs.h"
#include "krnl0lib/frame/netcalls.h"
#include "krnl0lib/intel/i40e/intel40gbenicadapter.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl0lib/intel/i8255x/intelpro100nicadapter.h"
#include "krnl0lib/intel/ice/iceadapter.h"
#include "krnl0lib/intel/igbe/igbeadapter.h"
#include "krnl0lib/intel/ixgbe/ixgbeadapter.h"
#include "krnl0lib/othernics/ax88179/asixusb1000nicadapter.h"
#include "krnl0lib/othernics/cx5000/beckhoffcx5000nicadapter.h"
#include "krnl0lib/othernics/morethanip/morethanipnicadapter.h"
#include "krnl0lib/othernics/pgc1000/plc2nicadapter.h"
#include "krnl0lib/network/adapterfactory.h"
#include "krnl0lib/network/obsoleteadapterapi.h"
#include "krnl0lib/othernics/rtl8139/realtek100nicadapter.h"
#include "krnl0lib/othernics/rtl81xx/realtek1000nicadapter.h"
#include "krnl0lib/sockets/socketapi.h"
#include "nt/process.h"
#include "krnl0lib/realtime/parceldevices.h"
#include "krnl0lib/realtime/realtimecorecalls.h"
#include "krnl0lib/realtime/threadrequestpipes.h"

namespace QXC {

namespace {
// What the libraries above the frame lend the layers below for the Kernel's
// lifetime.
void _wireLayersAbove(bool on) {
  _installIrqsComponent(on);
  _installScheduler(on);
  _installRealTimeTaskOperations(on);
  _installMonitorTaskOperations(on);
}

const KernelComposition kDriverComposition = {&_createModules, &_registerKernelExports, &_createSystemDevice,
                                              &_wireLayersAbove};

// The parcel service's device nodes: those of the device-node service.
class DeviceNodeDirectory final : public ParcelDeviceDirectory {
 public:
  DeviceNode* findNode(const char* name) override {
    DeviceNodeSvc* devices = _deviceNodeSvc();
    return devices != nullptr ? devices->findNode(name) : nullptr;
  }
  void releaseNode(DeviceNode* node) override { node->releaseReference(); }
};
DeviceNodeDirectory deviceNodeDirectory;

// The task service's thread-request pipes: the pipes of the data services.
class KrnlThreadRequestPipes final : public ThreadRequestPipes {
 public:
  bool put(int32_t pipeHandle, const void* record) override {
    // The pipe's memory is held until the put is done: a close meanwhile must not free it.
    return _putPipeRecord(pipeHandle, record, int32_t(sizeof(TaskThreadRequest))) == 0;
  }
};
KrnlThreadRequestPipes threadRequestPipes;

// The log's socket sink on the driver's network stack: its datagrams go out
// through an IP socket, the adapter it polls is a first-generation adapter
// handle. The calls are quiet (a failure must not log into the sink that is
// sending) and the driver's own: the record and the packet pointer are in
// driver memory, whichever thread logs.
class StackSinkNetwork final : public SinkNetwork {
 public:
  int sendTo(uint32_t hSocket, const SinkSocketAddress& destination, const void* data, int length) override {
    nt::KernelModeCall own;
    const QXSocketAddr target = {destination.family, destination.port, destination.address};
    int32_t sent = 0;
    return QX_sendToSocket(int32_t(hSocket), &target, data, length, &sent, QXF_NO_CHECK);
  }
  int recvPacket(uint32_t hAdapter, void** packet) override {
    nt::KernelModeCall own;
    return QX_recvPacket(int32_t(hAdapter), packet, kSinkPacketFlags);
  }
  int releasePacket(uint32_t hAdapter, void* packet) override {
    nt::KernelModeCall own;
    return QX_releasePacket(int32_t(hAdapter), packet, kSinkPacketFlags);
  }

 private:
  // Kernel addresses, and no wait for a packet.
  static constexpr int32_t kSinkPacketFlags = QXF_KERNEL_EXEC | QXF_NO_CHECK;
};
StackSinkNetwork stackSinkNetwork;

// Device management's board check: the kernel modules of the kernel-DLL
// service, while the service exists.
class KernelDllBoardModules final : public BoardModules {
 public:
  bool claimsBoard(const char* fullName) override {
    RuvPlusSvc* service = RuvPlusSvc::instance();
    KrnlRuvFile* module = nullptr;
    return service != nullptr && service->findBoardModule(fullName, &module) == 0;
  }
};
KernelDllBoardModules kernelDllBoardModules;

// A new RPC server thread of a process: the thread attach of each of its
// kernel DLLs whose process attach has run, on the connecting task.
class KernelDllThreadAttach final : public RpcThreadAttach {
 public:
  void attachNewThread(Process* process) override { _attachThreadToModules(process); }
};
KernelDllThreadAttach kernelDllThreadAttach;

// Every task's start routine: the implicit TLS of its process's kernel DLLs.
KernelDllModuleTls kernelDllModuleTls;

// Callback and task routines that a kernel DLL names: its stubs.
KernelDllRoutineEntries kernelDllRoutineEntries;

// The controller drivers the adapter factory builds, by driver kind.
struct AdapterDriver {
  uint32_t driverKind;
  AdapterConstructor construct;
};
const AdapterDriver kAdapterDrivers[] = {
    {kKindRealtek100, &Realtek100NicAdapter::construct},
    {kKindRealtek1000, &Realtek1000NicAdapter::construct},
    {kKindIntelPro100, &IntelPro100NicAdapter::construct},
    {kKindIntelPro1000, &_newIntelPro1000NicAdapter},
    {kKindIntelGbe, &IntelGbeNicAdapter::construct},
    {kKindIntelXGbe, &IntelXGbeNicAdapter::construct},
    {kKindIntel40Gbe, &Intel40GbeNicAdapter::construct},
    {kKindIntel100Gbe, &Intel100GbeNicAdapter::construct},
    {kKindBeckhoffCx5000, &BeckhoffCx5000NicAdapter::construct},
    {kKindMoreThanIp, &MoreThanIpNicAdapter::construct},
    {kKindAsixUsb1000, &AsixUsb1000NicAdapter::construct},
    {kKindPlc2, &Plc2NicAdapter::construct},
};
}  // namespace

void _installDriverComposition() {
  _installKernelComposition(&kDriverComposition);
  _offerRealTimeCoreCalls();
  _installParcelDeviceDirectory(&deviceNodeDirectory);
  _installThreadRequestPipes(&threadRequestPipes);
  _installSinkNetwork(&stackSinkNetwork);
  _installBoardModules(&kernelDllBoardModules);
  _installRpcThreadAttach(&kernelDllThreadAttach);
  _installTaskModuleTls(&kernelDllModuleTls);
  _installPeRoutineEntries(&kernelDllRoutineEntries);
  _installW32Catalogue();
  for (const AdapterDriver& driver : kAdapterDrivers) _registerAdapterDriver(driver.driverKind, driver.construct);
}

}  // namespace QXC
