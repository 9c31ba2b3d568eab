// The driver and process interface functions: process registration and
// exit, the start-up phases, version, configuration and system information,
// generic user handles and closing any handle, environment variables.
#include "cpl/errorreport.h"
#include "cpl/winversion.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "hw/ipi.h"
#include "hw/msr.h"
#include "hw/percpu.h"
#include "kksyslib/usertext.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/controllerattachments.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/sysinfo.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\kernel";
constexpr char kDebugTag[] = "QXDEBUG(0)";
constexpr char kVersionText[] = "11.11 Build 6783.134";
constexpr int32_t kBuildNumber = 6783;

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }

bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }

int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

// The failure report of a function: its name and " returned an error".
int32_t _failed(int32_t code, int32_t flags, const char* name, int line) {
  if (code == 0 || _quiet(flags)) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

template <typename T>
bool _put(T* user, const T& value) {
  return nt::copyToUser(user, &value, sizeof value) == 0;
}

// The firmware tables an application hands to the activation live in its
// own memory: the list and each table are copied in, the list up to its
// null entry and at most kMaxCallerTables long, each table within the length
// its header states, before the hardware tree reads them.
constexpr int kMaxCallerTables = 64;
constexpr uint32_t kTableHeaderLength = 36;
constexpr uint32_t kMaxTableLength = 0x100000;

struct CallerTables {
  void* list[kMaxCallerTables + 1] = {};
  int count = 0;
  CallerTables() = default;
  CallerTables(const CallerTables&) = delete;
  CallerTables& operator=(const CallerTables&) = delete;
  ~CallerTables() {
    for (int i = 0; i < count; ++i) _freeBlock(list[i]);
  }
};

// False when the list or a table it names cannot be read. A table whose
// header states an impossible length is left out, as the tree would.
bool _copyCallerTables(void* const* user, CallerTables& out) {
  for (int i = 0; i < kMaxCallerTables; ++i) {
    void* table = nullptr;
    if (nt::copyFromUser(&table, user + i, sizeof table) != 0) return false;
    if (table == nullptr) return true;
    uint8_t header[kTableHeaderLength];
    if (nt::copyFromUser(header, table, sizeof header) != 0) return false;
    uint32_t length = 0;
    std::memcpy(&length, header + 4, sizeof length);
    if (length < kTableHeaderLength || length > kMaxTableLength) continue;
    void* copy = _allocBlock(length);
    out.list[out.count++] = copy;
    if (nt::copyFromUser(copy, table, length) != 0) return false;
  }
  return true;
}

// Builds the hardware tree once; later activations keep the tree they find.
// An application's list is read whether or not the tree exists: an
// unreadable one is the caller's fault either way.
int32_t _createHardwareFor(void* ppAcpiTables) {
  if (ppAcpiTables == nullptr || ExGetPreviousMode() != UserMode) {
    if (Hardware::_instance == nullptr) _createHardware(ppAcpiTables);
    return 0;
  }
  CallerTables tables;
  if (!_copyCallerTables(static_cast<void* const*>(ppAcpiTables), tables)) return QXERROR_INVALID_ADDRESS;
  if (Hardware::_instance == nullptr) _createHardware(tables.list);
  return 0;
}

// Terminates the object behind a validated handle (close and free). Of two
// calls that validated the same handle at once only the first closes it.
void _terminateHandle(KrnlObject* object) {
  if (__atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) != 0) return;
  object->terminate();
}

// The object behind handle, held while the call uses it.
_HandleRef _validate(int32_t handle) { return _referenceHandle(handle); }

}  // namespace

int QX_initProcess(char* pQXDebugString, int32_t* pKernelVersion, int32_t* pKernelBuildNumber,
                   uint64_t* pBaseAddress, int32_t* pRealTimeStatus, const char* pEnvironmentStrings, int32_t flags) {
  if (!_quiet(flags)) {
    if (pQXDebugString == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'pQXDebugString' (pQXDebugString == null)", __LINE__);
    if (pKernelVersion == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'pKernelVersion' (pKernelVersion == null)", __LINE__);
    if (pKernelBuildNumber == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'pKernelBuildNumber' (pKernelBuildNumber == null)", __LINE__);
    if (pBaseAddress == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                  "Bad value for 4th parameter 'pBaseAddress' (pBaseAddress == null)", __LINE__);
    if (pRealTimeStatus == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 5),
                  "Bad value for 5th parameter 'pRealTimeStatus' (pRealTimeStatus == null)", __LINE__);
    char first = 0;
    if (pEnvironmentStrings == nullptr || nt::copyFromUser(&first, pEnvironmentStrings, 1) != 0 || first == 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 6),
                  "Bad value for 6th parameter 'pEnvironmentStrings' (pEnvironmentStrings == null || "
                  "*pEnvironmentStrings == 0)",
                  __LINE__);
  }
  // The environment block is copied in whole before it is read: it ends at
  // the first empty string, and a bounded copy keeps a missing end from
  // running off the caller's memory.
  _string<char> block;
  if (pEnvironmentStrings != nullptr) {
    constexpr int32_t kMaxBlock = 0x8000;
    char previous = 1;
    bool ended = false;
    for (int32_t i = 0; i < kMaxBlock && !ended; ++i) {
      char c;
      if (nt::copyFromUser(&c, pEnvironmentStrings + i, 1) != 0)
        return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_initProcess", __LINE__);
      block.appendChar(c == 0 ? '\x01' : c);
      ended = c == 0 && previous == 0;
      previous = c;
    }
    // A block without its end within the bound is not an environment.
    if (!ended) {
      return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 6)
                           : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 6),
                                  "Bad value for 6th parameter 'pEnvironmentStrings' (no end within 32768 bytes)",
                                  __LINE__);
    }
    block.appendChar('\x01');
  }
  // Zero-separated block back from its marked copy.
  _Vector<char> raw;
  for (int32_t i = 0; i < block.length(); ++i) raw.append(block.c_str()[i] == '\x01' ? '\0' : block.c_str()[i]);
  int32_t code = _kernel()->initProcess(pEnvironmentStrings != nullptr ? raw.begin() : nullptr);
  if (code != 0) return _failed(code, flags, "QX_initProcess", __LINE__);
  Kernel* kernel = _kernel();
  if (nt::copyToUser(pQXDebugString, kDebugTag, sizeof kDebugTag) != 0 || !_put(pKernelVersion, kKernelMagic) ||
      !_put(pKernelBuildNumber, kBuildNumber) ||
      !_put(pBaseAddress, uint64_t(uintptr_t(kernel->driverObject->DriverStart))) ||
      !_put(pRealTimeStatus, Hardware::_instance != nullptr ? Hardware::realTimeError() : 0)) {
    return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_initProcess", __LINE__);
  }
  return 0;
}

int QX_exitProcess(int32_t flags) { return _failed(_kernel()->exitProcess(), flags, "QX_exitProcess", __LINE__); }

int QX_prepareDriver(const void* pOsInfo, int32_t flags) {
  if (!_quiet(flags) && pOsInfo == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'pOsInfo' (pOsInfo == null)",
                __LINE__);
  if (pOsInfo != nullptr) {
    uint32_t words[5];
    if (nt::copyFromUser(words, pOsInfo, sizeof words) != 0)
      return _failed(QXERROR_INVALID_ADDRESS, flags, "QX_prepareDriver", __LINE__);
    // The version the caller saw replaces the cached record's numbers.
    auto& version = const_cast<WindowsVersion&>(_getWindowsVersion());
    version.major = words[0];
    version.minor = words[1];
    version.build = words[2];
    version.family = _windowsFamily(words[0], words[1]);
  }
  return _failed(_kernel()->prepare(true), flags, "QX_prepareDriver", __LINE__);
}

int QX_activateDriver(void* ppAcpiTables, int32_t flags) {
  if (!_quiet(flags) && ppAcpiTables == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                "Bad value for 1st parameter 'ppAcpiTables' (ppAcpiTables == null)", __LINE__);
  int32_t code = _createHardwareFor(ppAcpiTables);
  if (code == 0) code = _kernel()->activate(true);
  return _failed(code, flags, "QX_activateDriver", __LINE__);
}

int QX_loadDriver(int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_loadDriver(flags=%08X)", unsigned(flags));
  return 0;
}

int QX_unloadDriver(int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_unloadDriver(flags=%08X)", unsigned(flags));
  return 0;
}

int QX_emptyFunction(int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_emptyFunction(flags=%08X)", unsigned(flags));
  return 0;
}

int QX_interlocked(void* pInterlocked, int32_t operation, void* pParameter1, void* pParameter2, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_interlocked(pInterlocked=%p, operation=%d, pParameter1=%p, pParameter2=%p, flags=%08x)",
            pInterlocked, int(operation), pParameter1, pParameter2, unsigned(flags));
  return QXERROR_NOT_IMPLEMENTED;
}

int QX_getDriverVersionAsString(char* pText, int32_t* pLength, int32_t flags) {
  if (!_quiet(flags)) {
    if (_tracing(flags))
      _logApi(kMsgIdApi, "QX_getDriverVersionAsString(pText=%p, pLength=%p, flags=%08X)", static_cast<void*>(pText),
              static_cast<void*>(pLength), unsigned(flags));
    if (pLength == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pLength' (pLength == null)",
                  __LINE__);
  }
  if (pLength == nullptr) return QXERROR_INVALID_ADDRESS;
  int32_t length;
  if (nt::copyFromUser(&length, pLength, sizeof length) != 0) return QXERROR_INVALID_ADDRESS;
  constexpr int32_t kText = int32_t(sizeof kVersionText) - 1;
  if (pText != nullptr && length > 0) {
    // The copied range is the text with its zero, cut to the caller's length.
    char range[sizeof kVersionText];
    const int32_t n = length < int32_t(sizeof kVersionText) ? length : int32_t(sizeof kVersionText);
    std::memset(range, 0, sizeof range);
    std::memcpy(range, kVersionText, size_t(n < kText ? n : kText));
    if (nt::copyToUser(pText, range, size_t(n)) != 0) return QXERROR_INVALID_ADDRESS;
  }
  return _put(pLength, kText) ? 0 : QXERROR_INVALID_ADDRESS;
}

namespace {

// What a configuration type reads from or writes to the caller's pData, by
// the service (or the Kernel) that answers it. The services work on a driver
// buffer: the entry copies it in before and out after, so no service touches
// the caller's memory.
constexpr uint8_t kConfigIn = 1;
constexpr uint8_t kConfigOut = 2;
// Two pointers and a length: laid out with 32-bit pointers by 32-bit callers.
constexpr uint8_t kConfigNamedRequest = 4;

struct ConfigData {
  const char* answerer;
  int32_t type;
  bool set;
  uint8_t direction;
  uint16_t size;
};

constexpr ConfigData kConfigData[] = {
    {"DebugService", 100, false, kConfigOut, sizeof(void*)},  // the logging callback
    {"DebugService", 263, false, kConfigOut, 4},              // socket configured flags
    {"DebugService", 4, true, kConfigIn, 4},                  // error signal handle
    {"DebugService", 260, true, kConfigIn, 8},                // socket destination
    {"DebugService", 261, true, kConfigIn, 4},                // socket handle
    {"DebugService", 262, true, kConfigIn, 4},                // adapter handle
    {"ClockSvc", 1, false, kConfigOut, 2},                    // PM timer port
    {"DeviceNodeSvc", 3, false, kConfigIn | kConfigNamedRequest, 24},
    {"RuvPlusSvc", 1, false, kConfigIn | kConfigOut, 8},     // kernel-DLL handle in, image base out
    {"RuvPlusSvc", 2, false, kConfigIn | kConfigOut, 1024},  // kernel-DLL handle in, imported names out
    {"RuvPlusSvc", 3, false, kConfigIn, 4},                  // process attach in the caller's context
    {"RuvPlusSvc", 4, false, kConfigIn, 4},                  // process attach at task level
    {Kernel::kDriverName, 1, true, kConfigIn, 4},
    {Kernel::kDriverName, 3, true, kConfigIn, 4},
    {Kernel::kDriverName, 100, true, kConfigIn, 4},
};

constexpr int32_t kConfigBufferSize = 1024;
constexpr int32_t kMaxModuleName = 64;

const ConfigData* _configData(const char* answerer, int32_t type, bool set) {
  for (const ConfigData& data : kConfigData) {
    if (data.type == type && data.set == set && std::strcmp(data.answerer, answerer) == 0) return &data;
  }
  return nullptr;
}

bool _callerIs32Bit() {
  Process* record = Process::current();
  return record != nullptr ? record->is32Bit != 0 : IoIs32bitProcess(nullptr) != FALSE;
}

// Copies what the type reads into buffer; false when the caller's memory
// cannot be read.
bool _configIn(const ConfigData* data, const void* pData, uint8_t* buffer) {
  if (data == nullptr || (data->direction & kConfigIn) == 0 || pData == nullptr) return true;
  if ((data->direction & kConfigNamedRequest) != 0 && _callerIs32Bit()) {
    uint32_t words[3];
    if (nt::copyFromUser(words, pData, sizeof words) != 0) return false;
    const uint64_t name = words[0], target = words[1];
    std::memcpy(buffer, &name, 8);
    std::memcpy(buffer + 8, &target, 8);
    std::memcpy(buffer + 16, &words[2], 4);
    return true;
  }
  return nt::copyFromUser(buffer, pData, data->size) == 0;
}

bool _configOut(const ConfigData* data, void* pData, const uint8_t* buffer) {
  if (data == nullptr || (data->direction & kConfigOut) == 0) return true;
  const size_t size = data->size == 8 && _callerIs32Bit() ? 4 : data->size;
  return nt::copyToUser(pData, buffer, size) == 0;
}

// The module name copied in; "" for null. False (with the report made) when
// it cannot be read or runs past its bound.
bool _moduleName(const char* module, char* out, int32_t* code, int line) {
  if (module == nullptr) {
    out[0] = 0;
    return true;
  }
  switch (_copyUserText(module, out, kMaxModuleName)) {
    case UserTextResult::kCopied:
      return true;
    case UserTextResult::kBadAddress:
      *code = _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                           "Bad value for 1st parameter 'module' (cannot be read)", kSource, line);
      break;
    case UserTextResult::kTooLong:
      *code = _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                           "Bad value for 1st parameter 'module' (name too long)", kSource, line);
      break;
  }
  return false;
}

}  // namespace

int QX_getDriverConfig(const char* module, int32_t configType, void* pData) {
  char name[kMaxModuleName];
  int32_t code = 0;
  const bool named = _moduleName(module, name, &code, __LINE__);
  if (_tracingOn)
    _logApi(kMsgIdApi, "QX_getDriverConfig(module=\"%s\", configType=%d, pData=%p)", name, int(configType), pData);
  if (!named) return code;
  if (pData == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'pData' (pData == null)", __LINE__);
  Kernel* kernel = _kernel();
  Service* service = module != nullptr ? kernel->findService(_string<char>(name)) : nullptr;
  Service* answerer = service != nullptr ? service : kernel;
  const ConfigData* data = _configData(answerer->getName(), configType, false);
  alignas(8) uint8_t buffer[kConfigBufferSize] = {};
  if (!_configIn(data, pData, buffer))
    return _reportError(QXERROR_INVALID_ADDRESS, "QX_getDriverConfig returned an error", kSource, __LINE__);
  code = answerer->getConfig(configType, buffer);
  if (code == 0 && !_configOut(data, pData, buffer)) code = QXERROR_INVALID_ADDRESS;
  if (code != 0) return _reportError(code, "QX_getDriverConfig returned an error", kSource, __LINE__);
  return 0;
}

namespace {

// The widest data any service that the forwarding may ask reads for the
// type (Kernel::setDriverConfig asks the module's services, then the named
// service or the Kernel).
const ConfigData* _setConfigData(Kernel* kernel, const char* name, int32_t type) {
  const ConfigData* widest = nullptr;
  auto consider = [&](Service* answerer) {
    const ConfigData* data = _configData(answerer->getName(), type, true);
    if (data != nullptr && (widest == nullptr || data->size > widest->size)) widest = data;
  };
  for (Service* service : kernel->services) {
    if (std::strcmp(service->getModuleName(), name) == 0) consider(service);
  }
  Service* named = kernel->findService(_string<char>(name));
  consider(named != nullptr ? named : kernel);
  return widest;
}

}  // namespace

int QX_setDriverConfig(const char* module, int32_t configType, const void* pData) {
  char name[kMaxModuleName];
  int32_t code = 0;
  const bool named = _moduleName(module, name, &code, __LINE__);
  if (_tracingOn)
    _logApi(kMsgIdApi, "QX_setDriverConfig(module=\"%s\", configType=%d, pData=%p)", name, int(configType), pData);
  if (!named) return code;
  Kernel* kernel = _kernel();
  const ConfigData* data = _setConfigData(kernel, name, configType);
  alignas(8) uint8_t buffer[kConfigBufferSize] = {};
  if (!_configIn(data, pData, buffer))
    return _reportError(QXERROR_INVALID_ADDRESS, "QX_setDriverConfig returned an error", kSource, __LINE__);
  // A null pData stays null: the services report it as their bad parameter.
  code = kernel->setDriverConfig(_string<char>(name), configType, pData != nullptr ? buffer : nullptr);
  if (code != 0) return _reportError(code, "QX_setDriverConfig returned an error", kSource, __LINE__);
  return 0;
}

int QX_getSystemInformation(QXSystemInformation* pSystemInfo, int32_t flags) {
  int32_t size;
  if (pSystemInfo == nullptr || nt::copyFromUser(&size, pSystemInfo, sizeof size) != 0) {
    return _quiet(flags) ? QXERROR_INVALID_ADDRESS
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad struct size", __LINE__);
  }
  if (size != 674 && size != 680)
    return _quiet(flags) ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                         : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad struct size", __LINE__);
  auto* bytes = reinterpret_cast<uint8_t*>(pSystemInfo);
  // Before the hardware tree exists the processors are those Windows runs.
  const Cpus* cpus = Cpus::_current;
  const uint32_t windows = cpus != nullptr ? uint32_t(cpus->windowsCount) : KeQueryActiveProcessorCountEx(0xFFFF);
  const uint32_t processors = cpus != nullptr ? uint32_t(cpus->windowsCount + cpus->dedicatedCount) : windows;
  if (nt::copyToUser(bytes + 4, &processors, 4) != 0) return QXERROR_INVALID_ADDRESS;
  if (size == 680) {
    const uint8_t one = 1;
    const uint8_t debug = std::strstr(kDebugTag, "(1)") != nullptr ? 1 : 0;
    if (nt::copyToUser(bytes + 8, &windows, 4) != 0 || nt::copyToUser(bytes + 18, &one, 1) != 0 ||
        nt::copyToUser(bytes + 19, &debug, 1) != 0) {
      return QXERROR_INVALID_ADDRESS;
    }
  }
  return 0;
}

namespace {

// The two models whose thermal registers the measurement knows.
constexpr uint32_t kModelSandyBridge = 0x2A;
constexpr uint32_t kModelCedarview = 0x36;
constexpr uint32_t kDigitalThermalSensor = 1u << 0;  // CPUID leaf 6 EAX

// Checks that the processor's thermal registers can be read: an Intel
// processor of family 6, one of the two known models, with a digital
// thermal sensor. Returns 0 or the reported code.
int32_t _checkThermalSupport(const CpuInfo& info, uint32_t* model) {
  if (info.vendor != kVendorIntel)
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 1), "Function currently only available on Intel CPUs",
                        kSource, __LINE__);
  const uint32_t signature = info.leafOrZero(1).eax;
  uint32_t family = (signature >> 8) & 0xF;
  if (family == 0xF) family += (signature >> 20) & 0xFF;
  if (family != 6)
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 2), "Function not supported by this family of CPUs", kSource,
                        __LINE__);
  *model = (((signature >> 16) & 0xF) << 4) | ((signature >> 4) & 0xF);
  if (*model != kModelSandyBridge && *model != kModelCedarview)
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 3), "Function not supported for this CPU model", kSource,
                        __LINE__);
  if ((info.leafOrZero(6).eax & kDigitalThermalSensor) == 0)
    return _reportError(qxErrorCode(QXERROR_NOT_SUPPORTED, 4), "Function not supported by this CPU", kSource, __LINE__);
  return 0;
}

// Runs on the measured processor: its own thermal status and target.
void _measureTemperature(uint32_t model, QXProcessorInformation* info) {
  const uint64_t status = machine::rdmsr(kMsrThermStatus);
  const int32_t target =
      model == kModelSandyBridge ? int32_t((machine::rdmsr(kMsrTemperatureTarget) >> 16) & 0xFF) : 100;
  const int32_t readout = int32_t((status >> 16) & 0x7F);
  const int32_t resolution = int32_t((status >> 27) & 0xF);
  info->temperatureTarget = target;
  info->temperature = target - readout * resolution;
}

int32_t _processorInformation(int32_t index, QXProcessorInformation* info) {
  const Cpus* cpus = Cpus::_current;
  const int32_t count = cpus != nullptr ? cpus->cpuCount() : 0;
  if (index < 0 || index >= count)
    return _reportError(qxErrorCode(QXERROR_NOT_FOUND, 0xC) | index, "CPU not existent", kSource, __LINE__);
  Cpu* cpu = cpus->cpu(index);
  info->index = cpu->index;
  info->reserved = cpu->reserved;
  info->number = cpu->number;
  // A processor without its call object cannot run the measurement either.
  HwComponent* call = cpu->isWindowsCpu() ? cpu->dpc.get() : cpu->ipi.get();
  if (!cpu->isBooted() || call == nullptr)
    return _reportError(QXERROR_NOT_READY | index, "CPU not booted", kSource, __LINE__);
  uint32_t model = 0;
  const int32_t code = _checkThermalSupport(*cpus->info, &model);
  if (code != 0) return code;
  _runOnCpu(cpu, _Delegate<void()>([model, info] { _measureTemperature(model, info); }));
  return 0;
}

}  // namespace

int QX_getProcessorInformation(int32_t index, QXProcessorInformation* pProcessorInfo, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (!quiet) {
    if (_tracing(flags))
      _logApi(kMsgIdApi, "QX_getProcessorInformation(index=%d, pProcessorInfo=%p, flags=%08X)", int(index),
              static_cast<void*>(pProcessorInfo), unsigned(flags));
    if (pProcessorInfo == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'pProcessorInfo' (pProcessorInfo == null)", __LINE__);
  }
  QXProcessorInformation info{};
  if (pProcessorInfo == nullptr || nt::copyFromUser(&info, pProcessorInfo, sizeof info) != 0)
    return QXERROR_INVALID_ADDRESS;
  if (!quiet && info.structSize != int32_t(sizeof info)) {
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                "Member 'structSize' in QXProcessorInformation must be set correctly for 2nd parameter "
                "'pProcessorInfo' or kernel version too old",
                __LINE__);
  }
  // The driver works on its own copy: the caller's record is written once,
  // with whatever was filled before a failure.
  const int32_t code = _processorInformation(index, &info);
  if (nt::copyToUser(pProcessorInfo, &info, sizeof info) != 0) return QXERROR_INVALID_ADDRESS;
  return _failed(code, flags, "QX_getProcessorInformation", __LINE__);
}

int QX_closeHandle(int32_t hHandle, int32_t flags) {
  if (!_quiet(flags)) {
    if (_tracing(flags)) _logApi(kMsgIdApi, "QX_closeHandle(hHandle=%04x, flags=%08X)", unsigned(hHandle), unsigned(flags));
    if (hHandle == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hHandle' (hHandle == QX_INVALID_HANDLE)", __LINE__);
  }
  _HandleRef held = _validate(hHandle);
  KrnlObject* object = held.get();
  if (object == nullptr) {
    return _quiet(flags)
               ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
               : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hHandle'", __LINE__);
  }
  // A controller's camera interface goes first, with its cameras.
  _removeControllerAttachments(object);
  _terminateHandle(object);
  // One built by a camera function racing the close, before the handle was
  // marked terminated, goes too.
  _removeControllerAttachments(object);
  return 0;
}

int QX_allocHandle(int32_t* phUser, void* pData, int32_t flags) {
  if (!_quiet(flags)) {
    if (_tracing(flags))
      _logApi(kMsgIdApi, "QX_allocHandle(phUser=%p, pData=%p, flags=%08X)", static_cast<void*>(phUser), pData,
              unsigned(flags));
    if (phUser == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phUser' (phUser == null)",
                  __LINE__);
    if (pData == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pData' (pData == null)",
                  __LINE__);
  }
  if (phUser == nullptr) return QXERROR_INVALID_ADDRESS;
  KrnlUserHandle* object = nullptr;
  int32_t code = _allocHandle<KrnlUserHandle>(&object, _string<char>(), 0, uint64_t(uintptr_t(pData)));
  int32_t handle = object != nullptr ? object->handle : 0;
  if (!_put(phUser, handle)) {
    if (object != nullptr) _terminateHandle(object);
    return QXERROR_INVALID_ADDRESS;
  }
  if (code != 0) return _quiet(flags) ? code : _reportError(code, "Failed to allocate handle", kSource, __LINE__);
  return 0;
}

namespace {

// The checks shared by the two functions that take a user handle first.
_Held<KrnlUserHandle> _userHandle(int32_t hUser, int32_t flags, int32_t* code, int line) {
  if (!_quiet(flags) && hUser == QX_INVALID_HANDLE) {
    *code = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                 "Bad value for 1st parameter 'hUser' (hUser == QX_INVALID_HANDLE)", line);
    return {};
  }
  _HandleRef held = _validate(hUser);
  KrnlObject* object = held.get();
  // Only user handles hold a user value: other objects are refused.
  if (object == nullptr || object->type != kTypeUserHandle) {
    *code = _quiet(flags)
                ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
                : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hUser'", line);
    return {};
  }
  return _Held<KrnlUserHandle>(static_cast<_HandleRef&&>(held), static_cast<KrnlUserHandle*>(object));
}

}  // namespace

int QX_freeHandle(int32_t hUser, int32_t flags) {
  if (_tracing(flags)) _logApi(kMsgIdApi, "QX_freeHandle(hUser=%04x, flags=%08X)", unsigned(hUser), unsigned(flags));
  int32_t code = 0;
  auto object = _userHandle(hUser, flags, &code, __LINE__);
  if (object == nullptr) return code;
  _terminateHandle(object);
  return 0;
}

int QX_validateHandle(int32_t hUser, void** ppData, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_validateHandle(hUser=%04x, ppData=%p, flags=%08X)", unsigned(hUser),
            static_cast<void*>(ppData), unsigned(flags));
  if (!_quiet(flags) && hUser != QX_INVALID_HANDLE && ppData == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'ppData' (ppData == null)",
                __LINE__);
  int32_t code = 0;
  auto object = _userHandle(hUser, flags, &code, __LINE__);
  if (object == nullptr) return code;
  if (ppData == nullptr) return QXERROR_INVALID_ADDRESS;
  return _put(ppData, reinterpret_cast<void*>(uintptr_t(object->value))) ? 0 : QXERROR_INVALID_ADDRESS;
}

// An environment text built in a driver buffer and copied out whole: fill
// answers the size it needs when given no buffer, then fills one of that size.
template <typename Fill>
int32_t _copyTextOut(Fill fill, char* out, int32_t length, int32_t* pLength) {
  int32_t needed = 0;
  int32_t code = fill(nullptr, 0x7FFFFFFF, &needed);
  if (code != 0) return code;
  if (length < needed) {
    code = QXERROR_NO_MEMORY;
  } else if (out != nullptr) {
    _Vector<char> copy;
    for (int32_t i = 0; i < needed; ++i) copy.append(0);
    fill(copy.begin(), needed, &needed);
    if (nt::copyToUser(out, copy.begin(), size_t(needed)) != 0) code = QXERROR_INVALID_ADDRESS;
  }
  if (!_put(pLength, needed)) code = QXERROR_INVALID_ADDRESS;
  return code;
}

int QX_enumEnvironmentVariables(int32_t index, char* pName, int32_t length, int32_t* pLength, int32_t flags) {
  if (!_quiet(flags)) {
    if (_tracing(flags))
      _logApi(kMsgIdApi, "QX_enumEnvironmentVariables(index=%d, pName=%p, length=%d, pLength=%p, flags=%08X)",
              int(index), static_cast<void*>(pName), int(length), static_cast<void*>(pLength), unsigned(flags));
    if (pName == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pName' (pName == null)",
                  __LINE__);
    if (pLength == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4), "Bad value for 4th parameter 'pLength' (pLength == null)",
                  __LINE__);
  }
  Process* record = Process::current();
  if (record == nullptr) return QXERROR_WRONG_CONTEXT;
  if (pLength == nullptr) return QXERROR_INVALID_ADDRESS;
  // The name is built in a driver buffer and copied out whole.
  int32_t code = _copyTextOut(
      [&](char* buffer, int32_t size, int32_t* needed) {
        return record->enumEnvironmentVariable(index, buffer, size, needed);
      },
      pName, length, pLength);
  return _failed(code, flags, "QX_enumEnvironmentVariables", __LINE__);
}

int QX_getEnvironmentVariable(const char* name, char* pValue, int32_t length, int32_t* pLength, int32_t flags) {
  // The name is copied in (bounded) before anything reads it.
  char nameCopy[256] = {};
  bool nameOk = name != nullptr;
  for (int32_t i = 0; nameOk && i < int32_t(sizeof nameCopy) - 1; ++i) {
    if (nt::copyFromUser(&nameCopy[i], name + i, 1) != 0) nameOk = false;
    if (nameCopy[i] == 0) break;
  }
  if (!_quiet(flags)) {
    if (_tracing(flags))
      _logApi(kMsgIdApi,
              "QX_getEnvironmentVariable(name=\"%s\", pValue=%p, length=%d, pLength=%p, flags=%08X)", nameCopy,
              static_cast<void*>(pValue), int(length), static_cast<void*>(pLength), unsigned(flags));
    if (!nameOk || nameCopy[0] == 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'name' (name == null || *name == 0)", __LINE__);
    if (pValue == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pValue' (pValue == null)",
                  __LINE__);
    if (pLength == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4), "Bad value for 4th parameter 'pLength' (pLength == null)",
                  __LINE__);
  }
  Process* record = Process::current();
  if (record == nullptr) return QXERROR_WRONG_CONTEXT;
  if (!nameOk || pLength == nullptr) return QXERROR_INVALID_ADDRESS;
  int32_t code = _copyTextOut(
      [&](char* buffer, int32_t size, int32_t* needed) {
        return record->getEnvironmentVariable(nameCopy, buffer, size, needed);
      },
      pValue, length, pLength);
  return _failed(code, flags, "QX_getEnvironmentVariable", __LINE__);
}

void _registerKernelApi() {
#define QX_REGISTER(name) _registerDispatchEntry(QXCODE_##name, &name)
  QX_REGISTER(QX_initProcess);
  QX_REGISTER(QX_exitProcess);
  QX_REGISTER(QX_prepareDriver);
  QX_REGISTER(QX_activateDriver);
  QX_REGISTER(QX_loadDriver);
  QX_REGISTER(QX_unloadDriver);
  QX_REGISTER(QX_emptyFunction);
  QX_REGISTER(QX_getDriverVersionAsString);
  QX_REGISTER(QX_getDriverConfig);
  QX_REGISTER(QX_setDriverConfig);
  QX_REGISTER(QX_getSystemInformation);
  QX_REGISTER(QX_getProcessorInformation);
  QX_REGISTER(QX_closeHandle);
  QX_REGISTER(QX_allocHandle);
  QX_REGISTER(QX_freeHandle);
  QX_REGISTER(QX_validateHandle);
  QX_REGISTER(QX_enumEnvironmentVariables);
  QX_REGISTER(QX_getEnvironmentVariable);
#undef QX_REGISTER
}

}  // namespace QXC
