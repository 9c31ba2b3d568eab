// The backend: driver connection, backend block, kernel DLL, adapters, and
// the terminate handler that closes what a crashing producer left open.
#include "nxi/backend.h"

#include "nxi/exceptions.h"
#include "nxi/networkadapter.h"
#include "sharedblock.h"

#include "OrvaneDrv.h"
#include "qxerror.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace NXI {
namespace {

// Brings up the driver, a shared block and the kernel DLL in that order, and releases them in
// reverse. m_state records how far this got: 0 for nothing, 1 for driver and block, 2 once the
// kernel DLL is loaded. open() has to precede the creation of network interfaces, since these use
// the shared block and the processor figures it obtains. Handles of the kernel, adapter and camera
// are kept in the block, where cameras pick them up and the terminate handler finds what it must
// close.
constexpr size_t kProcessorCount = 4;
constexpr size_t kBaseProcessor = 8;
constexpr int32_t kDeviceInfoSize = 1204;
constexpr size_t kDeviceDescription = 84;
constexpr size_t kDeviceDisplayName = 244;
constexpr size_t kDeviceTextBound = 160;
constexpr int32_t kDeviceNameBuffer = 256;

// The one backend of the process, while it lives.
std::atomic<GEVBackendVelora*> processBackend{nullptr};
// Set once the terminate handler has begun: it closes what is open once.
std::atomic<bool> terminating{false};

// Copied with memcpy because a byte offset into a raw record promises no alignment for a uint32_t,
// and a cast pointer would break the aliasing rules.
uint32_t wordAt(const uint8_t* record, size_t offset) {
  uint32_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The bound ends the read even when the field has no terminating zero. The description starts at
// 84, and 84 + 160 = 244 is where the display name starts, so neither text can run into the next
// field.
std::string textAt(const uint8_t* record, size_t offset) {
  const char* text = reinterpret_cast<const char*>(record + offset);
  return std::string(text, strnlen(text, kDeviceTextBound));
}

}  // namespace

// The base version uses the first adapter and ignores the rest; GEVBackendVelora overrides it to
// combine several. The check has to come first, since front() on an empty vector is undefined.
void GEVBackendBase::createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out,
                                            const std::vector<AdapterInfo>& adapters) {
  if (adapters.empty()) throw InvalidParameterException("Parameter: adapters: empty!");
  createNetworkInterface(out, adapters.front());
}

GEVBackendVelora::GEVBackendVelora(bool openOption, bool oneProcessorPerAdapter, const std::string& folder)
    : GEVBackendBase("OrvaneTL-Velora"),
      m_folder(folder),
      m_openOption(openOption),
      m_oneProcessorPerAdapter(oneProcessorPerAdapter) {
  // The handler is process-wide and replaces the one set before. It is a static function without
  // an object, so it reaches the backend through processBackend, which names the one constructed
  // last.
  std::set_terminate(&GEVBackendVelora::_onTerminate);
  processBackend = this;
}

GEVBackendVelora::~GEVBackendVelora() {
  GEVBackendVelora* self = this;
  // Clears the pointer only if it still names this object, so a backend constructed later stays
  // registered. It happens before close() so that the terminate handler cannot pick up a backend
  // that is being destroyed.
  processBackend.compare_exchange_strong(self, nullptr);
  close();
}

std::string GEVBackendVelora::getKernelLibraryPath() const {
  // Without a folder the bare library name goes to the driver; with folder "bin" the result is
  // "bin/" followed by the name.
  return m_folder.empty() ? m_kernelLibrary : m_folder + "/" + m_kernelLibrary;
}

void GEVBackendVelora::open() {
  // Runs only from state 0. If the kernel load further down throws, m_state stays 1, and the next
  // open() continues from the system information without creating a second block.
  if (m_state == 0) {
    reportAndThrow(QX_openDriver(), "QX_openDriver()", "Unable to open the driver!: Error running command QX_openDriver()");
    // The kernel DLL is read from a Windows file through the process's file
    // agent: started here unless the application already runs one.
    const int32_t agent = QX_enableFileAgent();
    if (agent != QXERROR_ALREADY_IN_USE) {
      reportAndThrow(agent, "QX_enableFileAgent()",
                     "Unable to start the file agent!: Error running command QX_enableFileAgent()");
    }
    int32_t block = 0;
    reportAndThrow(QX_createSharedMemEx(&block, nullptr, sizeof(SharedData), 0),
                   "QX_createSharedMemEx(&m_sharedMemHandle, nullptr, sizeof(SharedData), QXF_NO_FLAGS)",
                   "Unable to create shared memory!: Error running command QX_createSharedMemEx(&m_sharedMemHandle, "
                   "nullptr, sizeof(SharedData), QXF_NO_FLAGS)");
    m_sharedMemHandle = block;
    if (SharedData* sd = mapSharedData(getSharedDataHandle(), "QX_getSharedMemEx(getSharedDataHandle(), (void**)&sd, 0)")) {
      // Seeds the block for the cameras: each one copies openOption from here into its own block
      // when it opens.
      sd->openOption = m_openOption ? 1 : 0;
      std::memset(sd->reservedCounters, 0, sizeof sd->reservedCounters);
      sd->lostFrames = 0;
      sd->droppedFrames = 0;
    }
    m_state = 1;
  }
  auto* info = reinterpret_cast<QXSystemInformation*>(m_systemInfo);
  // The size given is that of the raw buffer m_systemInfo, which getAdapterTargetCPU later reads
  // by byte offset.
  info->structSize = sizeof m_systemInfo;
  reportAndThrow(QX_getSystemInformation(info, 0), "QX_getSystemInformation(&m_systemInfo, 0)",
                 "Could not get system information: Error running command QX_getSystemInformation(&m_systemInfo, 0)");
  int32_t kernel = 0;
  const std::string path = getKernelLibraryPath();
  reportAndThrow(QX_loadKernel(&kernel, path.c_str(), nullptr, nullptr, QXF_KERNEL_EXEC),
                 "QX_loadKernel(&kernel, getKernelLibraryPath().c_str(), NULL, NULL, QXF_KERNEL_EXEC)",
                 "Unable to load DLL! Is the DLL in the search path?: Error running command QX_loadKernel(&kernel, "
                 "getKernelLibraryPath().c_str(), NULL, NULL, QXF_KERNEL_EXEC)");
  SharedData* sd = mapSharedData(m_sharedMemHandle, "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, QXF_NO_FLAGS)");
  // Going through uint32_t prevents sign extension: a handle with its top bit set, such as
  // 0x80000001, stays 0x80000001 in 64 bits and does not become 0xFFFFFFFF80000001. The int32_t
  // cast below restores the driver's form.
  m_module.setNativeHandle(uint64_t(uint32_t(kernel)));
  if (sd != nullptr) sd->hKernel = int32_t(nativeHandle());
  m_state = 2;
}

void GEVBackendVelora::close() {
  // Makes a repeated close harmless, for instance when the destructor runs after an explicit
  // close().
  if (m_state == 0) return;
  if (SharedData* sd = mapSharedData(m_sharedMemHandle, "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, 0)")) {
    // The kernel handle is taken from the block, so the DLL has to be freed before the block is.
    // If the block cannot be mapped, both steps are skipped and the driver is still closed.
    const int32_t kernel = sd->hKernel;
    if (kernel != 0) {
      QX_freeKernel(kernel);
      m_module.setNativeHandle(0);
      sd->hKernel = 0;
    }
    QX_freeSharedMemEx(m_sharedMemHandle, 0);
    m_sharedMemHandle = 0;
  }
  // Comes last because the releases above are themselves driver calls.
  QX_closeDriver();
  m_state = 0;
}

void GEVBackendVelora::_enumerateAdapters() {
  // Starts afresh, so enumerating twice does not list an adapter twice.
  m_adapters.clear();
  uint8_t counter = 0;
  for (int32_t index = 0;; ++index) {
    char name[kDeviceNameBuffer] = {};
    // The index runs upward until the driver returns a nonzero code; whatever the code is, it ends
    // the list and is not reported as an error.
    if (QX_enumDevicesEx("NET", "PCI", 0, index, name, 0) != 0) break;
    AdapterInfo adapter;
    adapter.deviceName.assign(name, strnlen(name, sizeof name));
    uint8_t record[kDeviceInfoSize] = {};
    const int32_t size = kDeviceInfoSize;
    // The first four bytes state the record's size and must be set before the driver is asked to
    // fill it.
    std::memcpy(record, &size, sizeof size);
    if (QX_getDeviceInfo(adapter.deviceName.c_str(), record, 0) == 0) {
      adapter.description = textAt(record, kDeviceDescription);
      const std::string display = textAt(record, kDeviceDisplayName);
      adapter.displayName = display.empty() ? adapter.description : display;
    } else {
      // An adapter whose details cannot be read stays in the list under its device name.
      adapter.displayName = adapter.deviceName;
      adapter.description = adapter.deviceName;
    }
    // The index counts the adapters with "Velora" in their display name that came before this one,
    // not the position in the list. For the order other, Velora, Velora the indices are 0, 0, 1.
    // It later selects the processor, so adapters of other makes do not use up processors.
    adapter.index = counter;
    if (adapter.displayName.find("Velora") != std::string::npos) ++counter;
    m_adapters.push_back(adapter);
  }
}

// Picks base processor plus adapter index, limited to the last processor. With 4 processors and
// base 2, indices 0, 1 and 2 give 2, 3 and, cut back from 4, 3 again; without one processor per
// adapter they all give 2. The figures come from m_systemInfo, so open() must have run.
int32_t GEVBackendVelora::getAdapterTargetCPU(int32_t adapterIndex) const {
  const int32_t count = int32_t(wordAt(m_systemInfo, kProcessorCount));
  int32_t processor = int32_t(wordAt(m_systemInfo, kBaseProcessor)) + (m_oneProcessorPerAdapter ? adapterIndex : 0);
  if (processor >= count) processor = count - 1;
  std::printf("getAdapterTargetCPU: adapterIDX: %d  targetCPU: %d\n", adapterIndex, processor);
  return processor;
}

// One entry yields a plain adapter; two or more yield an aggregate with one member adapter per
// entry. A null block is tolerated: the handle is then simply not recorded.
void GEVBackendVelora::createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out,
                                              const std::vector<AdapterInfo>& adapters) {
  SharedData* sd = mapSharedData(m_sharedMemHandle, "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, 0)");
  if (adapters.empty()) throw InvalidParameterException("No adapter info give to create a network adapter object!");
  std::shared_ptr<NetworkAdapterVelora> created;
  if (adapters.size() == 1) {
    const AdapterInfo& entry = adapters.front();
    created = std::make_shared<NetworkAdapterVelora>(entry, getAdapterTargetCPU(entry.index), m_sharedMemHandle,
                                                     m_openOption, m_increasedInterruptInterval);
    // Recorded for the cameras, which copy it when they open, and for the terminate handler, which
    // closes it.
    if (sd != nullptr) sd->hAdapter = int32_t(created->nativeHandle());
  } else {
    AdapterInfo aggregate;
    aggregate.displayName = "Velora Virtual Adapter";
    aggregate.description = "Velora Virtual Adapter";
    aggregate.isAggregate = 1;
    // The aggregate is passed -1 in place of a processor; its members below each get theirs from
    // their own index.
    created = std::make_shared<NetworkAdapterVelora>(aggregate, -1, m_sharedMemHandle, m_openOption,
                                                     m_increasedInterruptInterval);
    if (sd != nullptr) sd->hAdapter = int32_t(created->nativeHandle());
    std::vector<std::shared_ptr<NetworkInterfaceBase>> members;
    for (size_t i = 0; i < adapters.size(); ++i) {
      members.push_back(std::make_shared<NetworkAdapterVelora>(adapters[i], getAdapterTargetCPU(adapters[i].index),
                                                               m_sharedMemHandle, m_openOption,
                                                               m_increasedInterruptInterval));
      std::printf("dual config: adapterIDX: %zu  cpuNo: %d\n", i, adapters[i].index);
    }
    created->addMembers(members);
  }
  created->setIpConfig(169, 254, 1, 202, 255, 255, 0, 0, 0, 0, 0, 0);
  *out = created;
}

void GEVBackendVelora::createNetworkInterface(std::shared_ptr<NetworkInterfaceBase>* out, const AdapterInfo& adapter) {
  // Wrapped as a list of one, so it takes the single-adapter branch above.
  createNetworkInterface(out, std::vector<AdapterInfo>{adapter});
}

void GEVBackendVelora::_onTerminate() {
  // A second std::terminate (from a close below, or another thread) ends at once.
  if (terminating.exchange(true)) std::quick_exit(-1);
  // Taking the pointer out in one atomic step leaves the destructor nothing to match, so only one
  // side holds the backend.
  if (GEVBackendVelora* backend = processBackend.exchange(nullptr)) {
    if (SharedData* sd = mapSharedData(backend->m_sharedMemHandle,
                                       "QX_getSharedMemEx(m_sharedMemHandle, (void**)&sd, QXF_NO_FLAGS)")) {
      // Camera first, then network, then the backend: both handles are read from the block, which
      // backend->close() releases. The block has room for one camera handle, that of the camera
      // opened last.
      QX_closeCamera(sd->hCamera, 0);
      QX_closeNetwork(sd->hAdapter, 0);
    }
    backend->close();
  }
  // No static destructors: other threads of the failing process still run.
  std::quick_exit(-1);
}

}  // namespace NXI
