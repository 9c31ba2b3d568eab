// Network adapters: open (single or aggregate), IP configuration and the
// camera search.
#include "nxi/networkadapter.h"

#include "nxi/exceptions.h"
#include "sharedblock.h"

#include "OrvaneDrv.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace NXI {
namespace {

constexpr uint32_t kConfigFlags = 4;
constexpr int32_t kIncreasedInterruptInterval = 10000;
constexpr uint32_t kInterruptSizeThreshold = 500;
constexpr uint32_t kDiscoveryTimeoutSeconds = 25;
constexpr auto kSearchPoll = std::chrono::milliseconds(300);
// Byte offsets into QXSystemInformation for wordAt(), not quantities: the processor count is read
// at byte 4 and the base processor at byte 8.
constexpr size_t kProcessorCount = 4;
constexpr size_t kBaseProcessor = 8;

uint32_t wordAt(const QXSystemInformation& info, size_t offset) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(&info) + offset, sizeof value);
  return value;
}

// Packs an IPv4 address with its first octet in the lowest byte: 169, 254, 100, 2 gives
// 0x0264FEA9. Each part is cut to eight bits, so 256 becomes 0.
uint32_t octets(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a & 0xFF) | (b & 0xFF) << 8 | (c & 0xFF) << 16 | (d & 0xFF) << 24;
}

SharedData* mapOrThrow(int32_t handle, const char* message) {
  void* block = nullptr;
  reportAndThrow(QX_getSharedMemEx(handle, &block, 0), "QX_getSharedMemEx(m_sharedMemoryHandle, (void**)&sharedMem, 0)",
                 message);
  return static_cast<SharedData*>(block);
}

constexpr const char* kMapMessage =
    "Unable to map shared memory!: Error running command QX_getSharedMemEx(m_sharedMemoryHandle, (void**)&sharedMem, "
    "0)";

}  // namespace

NetworkInterfaceBase::NetworkInterfaceBase(const std::string& deviceName) : m_module(NXI_INTERFACE_MODULE, deviceName) {}

// Each open camera is closed in its own try block, so one that fails is reported and the rest are
// still closed. Clearing the list drops this object's references alone; a caller who kept a camera
// from getCameras() still owns it.
NetworkInterfaceBase::~NetworkInterfaceBase() {
  for (auto& camera : m_cameras) {
    if (!camera->isOpen()) continue;
    try {
      camera->close();
    } catch (const std::exception& e) {
      std::printf("Warning: Error when closing device! Error: %s\n", e.what());
    }
  }
  m_cameras.clear();
}

// Returns at the first camera found, or quietly after 25 seconds with an empty list. To find
// several, call searchCameras() with stopAfterFirst false.
void NetworkInterfaceBase::discoverCameras() { searchCameras(kDiscoveryTimeoutSeconds, true); }

std::vector<std::shared_ptr<CameraBase>> NetworkInterfaceBase::getCameras() { return m_cameras; }

NetworkAdapterVelora::NetworkAdapterVelora(const AdapterInfo& info, int32_t targetCPU, int32_t sharedMemoryHandle,
                                           bool openOption, bool increasedInterruptInterval)
    : NetworkInterfaceBase(info.deviceName),
      m_adapter(info),
      m_sharedMemoryHandle(sharedMemoryHandle),
      m_targetCPU(targetCPU),
      m_openOption(openOption),
      m_increasedInterruptInterval(increasedInterruptInterval) {}

// Repeats the steps of close() but swallows the errors, since a destructor must not throw: a
// failed mapping does not keep the network handle from being closed, nor one failing member the
// others.
NetworkAdapterVelora::~NetworkAdapterVelora() {
  if (nativeHandle() == 0) return;
  try {
    mapOrThrow(m_sharedMemoryHandle, kMapMessage);
  } catch (const GenericException&) {
  }
  QX_closeNetwork(int32_t(nativeHandle()), 0);
  m_module.setNativeHandle(0);
  for (auto& member : m_members) {
    try {
      if (member->isOpen()) member->close();
    } catch (const std::exception&) {
    }
  }
}

void NetworkAdapterVelora::open() {
  if (isOpen()) return;
  QXNetworkAdapterConfig config;
  QX_memSet(&config, 0, sizeof config, 0);
  config.structSize = sizeof config;
  config.configFlags = kConfigFlags;
  config.recvInterruptInterval = m_increasedInterruptInterval ? kIncreasedInterruptInterval : 0;
  config.interruptSizeThreshold = kInterruptSizeThreshold;
  QXSystemInformation systemInfo{};
  systemInfo.structSize = sizeof systemInfo;
  reportAndThrow(QX_getSystemInformation(&systemInfo, 0), "QX_getSystemInformation(&systemInfo, 0)",
                 "Could not get system information: Error running command QX_getSystemInformation(&systemInfo, 0)");
  SharedData* sharedMem = mapOrThrow(m_sharedMemoryHandle, kMapMessage);
  // A negative target leaves the processor selection alone. With 4 processors a target of 6
  // becomes 3, and the corrected value stays in m_targetCPU for later opens.
  if (m_targetCPU >= 0) {
    const uint32_t count = wordAt(systemInfo, kProcessorCount);
    std::printf("SetTargetProcessor: : %d  Number of processors: %u//%u\n", m_targetCPU,
                wordAt(systemInfo, kBaseProcessor), count);
    if (uint32_t(m_targetCPU) >= count) {
      std::printf("Correcting target CPU to last available one! -> %d\n", int32_t(count) - 1);
      m_targetCPU = int32_t(count) - 1;
    }
    reportAndThrow(QX_setTargetProcessor(m_targetCPU, 0), "QX_setTargetProcessor(m_targetCPU, QXF_NO_FLAGS)",
                   ": Error running command QX_setTargetProcessor(m_targetCPU, QXF_NO_FLAGS)");
  }
  if (m_adapter.isAggregate != 0) {
    int32_t adapterH = 0;
    reportAndThrow(QX_openNetworkAdapterEx(&adapterH, 0, &config, 0),
                   "QX_openNetworkAdapterEx(&adapterH, QX_INVALID_HANDLE, &adapterConfig, QXF_NO_FLAGS)",
                   "Failed to open virtual adapter!: Error running command QX_openNetworkAdapterEx(&adapterH, "
                   "QX_INVALID_HANDLE, &adapterConfig, QXF_NO_FLAGS)");
    // Widened through uint32_t so that a handle with its top bit set is not sign-extended: -2 is
    // stored as 0xFFFFFFFE, not 0xFFFFFFFFFFFFFFFE.
    m_module.setNativeHandle(uint64_t(uint32_t(adapterH)));
    // Members open first because the joining below needs their handles. hAdapter is written after
    // that, as a plain member sharing this block stores its own handle there in open(); the
    // aggregate's must come last.
    for (auto& member : m_members) member->open();
    sharedMem->hAdapter = int32_t(nativeHandle());
    for (size_t i = 0; i < m_members.size(); ++i) {
      const int32_t link = int32_t(m_members[i]->nativeHandle());
      reportAndThrow(QX_aggregateNetworkAdapter(adapterH, link, 0),
                     "QX_aggregateNetworkAdapter(adapterH, (QXHandle)adapter->nativeHandle(), QXF_NO_FLAGS)",
                     "Failed to aggregate adapter!: Error running command QX_aggregateNetworkAdapter(adapterH, "
                     "(QXHandle)adapter->nativeHandle(), QXF_NO_FLAGS)");
      // The block has room for four members; more are joined but not recorded.
      if (i < 4) sharedMem->hMemberAdapters[i] = link;
    }
  } else {
    int32_t adapterH = 0;
    const int32_t qxError = QX_openNetworkAdapter(&adapterH, getDeviceName(), &config, 0);
    reportAndThrow(qxError, "qxError", "Failed to open network adapter!: Error running command qxError");
    m_module.setNativeHandle(uint64_t(uint32_t(adapterH)));
    sharedMem->hAdapter = int32_t(nativeHandle());
  }
  _applyIpConfig();
}

// Unlike open(), which returns quietly when repeated, a second close() throws. The block is mapped
// before anything is closed, so a failed mapping leaves the adapter open.
void NetworkAdapterVelora::close() {
  if (!isOpen()) throw InvalidStateException("Interface not open!");
  void* sd = nullptr;
  reportAndThrow(QX_getSharedMemEx(m_sharedMemoryHandle, &sd, 0), "QX_getSharedMemEx(m_sharedMemoryHandle, (void**)&sd, 0)",
                 ": Error running command QX_getSharedMemEx(m_sharedMemoryHandle, (void**)&sd, 0)");
  QX_closeNetwork(int32_t(nativeHandle()), 0);
  m_module.setNativeHandle(0);
  for (auto& member : m_members) member->close();
}

// May be called before open(): the values stay in m_ipConfig and open() applies them as its last
// step. On an open adapter they are sent at once.
void NetworkAdapterVelora::setIpConfig(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t m0, uint32_t m1,
                                       uint32_t m2, uint32_t m3, uint32_t g0, uint32_t g1, uint32_t g2, uint32_t g3) {
  m_ipConfig = QXIPConfig{octets(a0, a1, a2, a3), octets(m0, m1, m2, m3), octets(g0, g1, g2, g3)};
  if (isOpen()) _applyIpConfig();
}

void NetworkAdapterVelora::_applyIpConfig() {
  if (!isOpen() || m_ipConfig.address == 0) return;
  reportAndThrow(QX_execNetworkCommand(int32_t(nativeHandle()), QX_NETWORK_SET_IP_CONFIG, &m_ipConfig, 0),
                 "QX_execNetworkCommand((QXHandle)nativeHandle(), QX_NETWORK_SET_IP_CONFIG, &m_ipConfig, 0)",
                 "Failed to set IP config!: Error running command QX_execNetworkCommand((QXHandle)nativeHandle(), "
                 "QX_NETWORK_SET_IP_CONFIG, &m_ipConfig, 0)");
}

// Starts from an empty list. With stopAfterFirst false it lasts the whole timeout however many
// cameras answer; finding none is not an error.
void NetworkAdapterVelora::searchCameras(uint32_t timeoutSeconds, bool stopAfterFirst) {
  if (!isOpen()) throw InvalidStateException("Interface not open!");
  m_cameras.clear();
  SharedData* sd = mapOrThrow(m_sharedMemoryHandle, kMapMessage);
  sd->hAdapter = int32_t(nativeHandle());
  CameraRecord record{};
  const auto start = std::chrono::steady_clock::now();
  int32_t index = 0;
  for (;;) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Multiplied in 64 bits, as a 32-bit product would wrap above 4,294,967 seconds. A timeout of
    // 0 returns before the driver is asked at all.
    if (uint64_t(elapsed) >= uint64_t(timeoutSeconds) * 1000) return;
    // Cleared for every try, so the size in the first four bytes has to be written again each
    // time.
    record.fill(0);
    const int32_t size = kCameraRecordSize;
    std::memcpy(record.data(), &size, sizeof size);
    // Any non-zero result counts as no camera at this index yet, and the same index is asked again
    // after 300 ms. Once camera 0 is found, the search goes on to wait for index 1.
    if (QX_enumCameras(int32_t(nativeHandle()), index, record.data(), 0) != 0) {
      std::this_thread::sleep_for(kSearchPoll);
      continue;
    }
    std::printf("Found a device!!!!!!!! ......\n");
    m_cameras.push_back(std::make_shared<AcquisitionDeviceVelora>(record, m_sharedMemoryHandle, m_openOption));
    ++index;
    if (stopAfterFirst) return;
  }
}

// Extends the list alone; the joining happens in open(), so members have to be added before it.
void NetworkAdapterVelora::addMembers(const std::vector<std::shared_ptr<NetworkInterfaceBase>>& members) {
  if (m_adapter.isAggregate == 0) throw InvalidStateException("Tried to aggregate on a non virtual adapter!");
  m_members.insert(m_members.end(), members.begin(), members.end());
}

}  // namespace NXI
