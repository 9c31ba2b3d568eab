// The demo: starts the simulated PC with Windows on it, opens OrvaneDrv
// through the user-mode library (which loads the driver), registers the
// program as a client process, runs the prepare and activate phases, shows
// the driver version and the system and processor information the driver
// gives, brings the dedicated processors up (each hands itself to its
// real-time dispatcher's idle loop), creates tasks on the dedicated
// processor and shows them running, runs a periodic task there for about
// three seconds and prints its period jitter, removes the tasks, opens the
// I210 adapter on the PC's bus, which Windows runs with its own network
// driver until the open switches it to OrvaneDrv (through the device
// controller program the demo runs on the Windows side), opens the GigE
// Vision camera model on its wire through the camera functions, streams
// 640x480 images for a few seconds and prints what arrived, and closes and
// unloads the driver again. The machine runs on the host clock: the boot of a
// dedicated processor, the task timer, the camera's frame rate and the demo's
// own waits all run in real time.
#include "OrvaneDrv.h"

#include "device_controller_program.h"
#include "cameras/gige/gige_camera.h"
#include "cpl/errorreport.h"
#include "devices/igb/igb_model.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "hw/scheduler.h"
#include "kernel/taskdispatcher.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/realtimer.h"
#include "krnl0lib/realtime/taskapi.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "net/switch.h"
#include "nt/dispatcher.h"
#include "nt/io.h"
#include "nt/mm.h"
#include "nt/pnp.h"
#include "nt/process.h"
#include "nt/status.h"
#include "nt/system.h"
#include "nt/windows_nic_driver.h"
#include "qxcamera.h"
#include "qxnetwork.h"
#include "win32/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What a code means, as far as the demo tells them apart.
const char* meaning(int32_t code) {
  if (code == 0) return "ok";
  if ((uint32_t(code) & 0xFFFFF000u) == 0x10122000u || (uint32_t(code) & 0xFFFFF000u) == 0x10121000u) {
    return "not available in this driver yet (Invalid dispatch code)";
  }
  return "error";
}

int show(const char* call, int32_t code) {
  std::printf("  %-44s -> 0x%08x  %s\n", call, uint32_t(code), meaning(code));
  return code;
}

// Sleeps on the platform clock; units of 100 ns.
void sleepFor(int64_t units) {
  LARGE_INTEGER interval;
  interval.QuadPart = -units;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Waits on the platform clock, in steps of 1 ms, until done() holds or
// limit steps have passed; answers done().
template <typename Done>
bool waitFor(Done done, int limit = 2000) {
  for (int step = 0; step < limit && !done(); ++step) sleepFor(10000);  // 1 ms
  return done();
}

// While it lives the calling thread calls the driver as kernel-mode code
// does (a kernel DLL): the driver then accepts a routine of its own address
// space for a ring-0 task, which it refuses to a user-mode caller.
class KernelModeCaller {
 public:
  KernelModeCaller() : thread_(PsGetCurrentThread()), saved_(thread_->previousMode) {
    thread_->previousMode = KernelMode;
  }
  ~KernelModeCaller() { thread_->previousMode = saved_; }
  KernelModeCaller(const KernelModeCaller&) = delete;
  KernelModeCaller& operator=(const KernelModeCaller&) = delete;

 private:
  PETHREAD thread_;
  KPROCESSOR_MODE saved_;
};

// QX_getTaskState answers one of the state bits, or these two for a task
// that could run and one that runs.
constexpr uint32_t kStateReady = 2;
constexpr uint32_t kStateOnCpu = 4;

const char* stateName(uint32_t state) {
  switch (state) {
    case kStateReady: return "ready";
    case kStateOnCpu: return "running on its processor";
    case QXC::TASK_DORMANT: return "dormant (waits for a trigger)";
    case QXC::TASK_WAITING: return "waiting";
    case QXC::TASK_SUSPENDED: return "suspended";
    default: return (state & QXC::TASK_TERMINATED) != 0 ? "terminated" : "other";
  }
}

uint32_t taskState(int32_t handle) {
  uint32_t state = 0;
  return QXC::QX_getTaskState(handle, &state, nullptr) == 0 ? state : 0xFFFFFFFFu;
}

// ---- task bodies (ring 0, on the dedicated processor) ----------------------------

// Counts and sleeps 1 ms, until told to stop.
struct Counter {
  std::atomic<int64_t> count{0};
  std::atomic<bool> stop{false};
};
int32_t countingTask(void* pArgs, void*) {
  auto* counter = static_cast<Counter*>(pArgs);
  while (!counter->stop.load()) {
    counter->count.fetch_add(1);
    QXC::QX_sleepTask(10000);
  }
  return 0;
}

// Counts one per activation: each trigger runs it once.
int32_t triggeredTask(void* pArgs, void*) {
  static_cast<Counter*>(pArgs)->count.fetch_add(1);
  return 0;
}

// Notes the master time of each activation of the periodic task. The array
// is filled before the task starts: real-time code allocates nothing.
struct Activations {
  explicit Activations(size_t capacity) : times(capacity) {}
  std::vector<int64_t> times;
  std::atomic<size_t> count{0};
};
int32_t periodicTask(void* pArgs, void*) {
  auto* activations = static_cast<Activations*>(pArgs);
  const int64_t now = QXC::_taskMasterTime();
  const size_t index = activations->count.load(std::memory_order_relaxed);
  if (index < activations->times.size()) {
    activations->times[index] = now;
    activations->count.store(index + 1, std::memory_order_release);
  }
  return 0;
}

void showTask(const char* what, int32_t handle) {
  const uint32_t state = taskState(handle);
  std::printf("    %-30s handle 0x%04x, state 0x%02x %s\n", what, unsigned(handle), state, stateName(state));
}

// Removes a task object; the task stops with it.
int removeTask(const char* what, int32_t handle) {
  char call[64];
  std::snprintf(call, sizeof call, "QX_removeTask(%s)", what);
  return show(call, QXC::QX_removeTask(handle)) != 0;
}

// Tasks made through the driver's task functions on the default real-time
// processor (the dedicated one); answers the number of failures.
int runTasks() {
  int failures = 0;
  std::printf("Real-time tasks:\n");
  std::printf("    (as a kernel DLL: this thread calls the driver in kernel mode, since an application may not "
              "name a ring-0 routine)\n");
  KernelModeCaller kernel;

  Counter counting, triggered;
  int32_t counter = 0, trigger = 0;
  failures += show("QX_createTaskDirect(counter, prio 20)",
                   QXC::QX_createTaskDirect(&counter, "counter", reinterpret_cast<void*>(&countingTask), &counting,
                                            20, 0)) != 0;
  failures += show("QX_createTaskDirect(triggered, prio 30, dormant)",
                   QXC::QX_createTaskDirect(&trigger, "triggered", reinterpret_cast<void*>(&triggeredTask),
                                            &triggered, 30, QXC::kTaskCreateDormant)) != 0;
  if (counter == 0 || trigger == 0) return failures + 1;
  showTask("triggered task:", trigger);
  for (int i = 0; i < 3; ++i) {
    failures += show("QX_triggerTask(triggered)", QXC::QX_triggerTask(trigger)) != 0;
    const int64_t expected = i + 1;
    if (!waitFor([&] { return triggered.count.load() == expected; })) ++failures;
  }
  std::printf("    the triggered task ran %lld time(s) for 3 triggers\n",
              static_cast<long long>(triggered.count.load()));
  waitFor([&] { return taskState(trigger) == QXC::TASK_DORMANT; });
  showTask("triggered task:", trigger);
  const int64_t before = counting.count.load();
  sleepFor(1000000);  // 100 ms
  const int64_t after = counting.count.load();
  showTask("counting task:", counter);
  std::printf("    the counting task (1 ms sleeps) counted %lld, then %lld 100 ms later\n",
              static_cast<long long>(before), static_cast<long long>(after));
  if (after <= before) ++failures;
  std::printf("    QX_enumTasks:\n");
  for (int32_t index = 0;; ++index) {
    char name[256] = {};
    int32_t id = 0, handle = 0;
    if (QXC::QX_enumTasks(index, name, &id, &handle, QX_FLAG_QUIET) != 0) break;
    std::printf("      [%d] task id %d, handle 0x%04x, state 0x%02x %s\n", index, id, unsigned(handle),
                taskState(handle), stateName(taskState(handle)));
  }

  // The counting task leaves its loop, then both task objects go; the periodic task
  // has the processor to itself.
  counting.stop.store(true);
  if (!waitFor([&] { return taskState(counter) == QXC::TASK_DORMANT; })) ++failures;
  failures += removeTask("counter", counter);
  failures += removeTask("triggered", trigger);

  // The periodic task: a task timer triggers it every period.
  constexpr int32_t kPeriod = 10000;            // 1 ms in 100 ns units
  constexpr int64_t kRunTime = 30000000;        // 3 s
  Activations activations(size_t(kRunTime / kPeriod) * 2 + 100);
  int32_t periodic = 0;
  std::printf("Periodic task (period %d us, about %lld s of real time):\n", kPeriod / 10,
              static_cast<long long>(kRunTime / 10000000));
  failures += show("QX_createTaskDirect(periodic, prio 100, dormant)",
                   QXC::QX_createTaskDirect(&periodic, "periodic", reinterpret_cast<void*>(&periodicTask),
                                            &activations, 100, QXC::kTaskCreateDormant)) != 0;
  if (periodic != 0) {
    const int64_t start = -kPeriod;  // first expiry one period from now
    if (show("QX_startTaskTimer(periodic, -1 ms, 1 ms)", QXC::QX_startTaskTimer(periodic, &start, kPeriod, 0)) == 0) {
      sleepFor(kRunTime);
      failures += show("QX_stopTaskTimer(periodic)", QXC::QX_stopTaskTimer(periodic, 0)) != 0;
      waitFor([&] { return taskState(periodic) == QXC::TASK_DORMANT; });
    } else {
      ++failures;
    }
    const size_t count = activations.count.load(std::memory_order_acquire);
    if (count < 2) {
      std::printf("    only %zu activation(s): no period to measure\n", count);
      ++failures;
    } else {
      // Deviation of each period from the nominal one, in 100 ns units.
      std::vector<int64_t> deviations;
      deviations.reserve(count - 1);
      int64_t missed = 0;
      for (size_t i = 1; i < count; ++i) {
        const int64_t period = activations.times[i] - activations.times[i - 1];
        deviations.push_back(period > kPeriod ? period - kPeriod : kPeriod - period);
        if (period >= kPeriod + kPeriod / 2) missed += (period + kPeriod / 2) / kPeriod - 1;
      }
      std::sort(deviations.begin(), deviations.end());
      const size_t n = deviations.size();
      const size_t p99 = (n * 99 + 99) / 100 - 1;
      auto us = [](int64_t units) { return double(units) / 10.0; };
      std::printf("    %zu periods measured on the master clock (%zu activations, %lld period(s) missed)\n", n,
                  count, static_cast<long long>(missed));
      std::printf("    period jitter: median %.1f us, 99th percentile %.1f us, maximum %.1f us\n",
                  us(deviations[n / 2]), us(deviations[p99]), us(deviations[n - 1]));
    }
    failures += removeTask("periodic", periodic);
  }

  char name[256] = {};
  int32_t id = 0, handle = 0;
  const bool none = QXC::QX_enumTasks(0, name, &id, &handle, QX_FLAG_QUIET) != 0;
  std::printf("    tasks left: %s\n", none ? "none" : "some");
  if (!none) ++failures;
  return failures;
}


// The drivers of the PCI function at slot, bottom up, as Windows has them.
std::string driverStack(uint8_t slot) {
  std::string names;
  for (nt::DeviceNode* node : nt::windows().pnp().nodes()) {
    if (!node->busOwned || node->legacyBus != PCIBus || node->address != uint32_t(slot) << 16) continue;
    for (DEVICE_OBJECT* d = node->pdo; d != nullptr; d = d->AttachedDevice) {
      const UNICODE_STRING& name = d->DriverObject->DriverName;
      if (!names.empty()) names += ", ";
      for (size_t i = 0; i < name.Length / 2; ++i) names += char(name.Buffer[i]);
    }
  }
  return names.empty() ? "none" : names;
}

// ---- a GigE Vision camera through the igbe adapter -------------------------------

// The I210 on the simulated PC's bus, which Windows runs with its own network
// driver until OrvaneDrv takes it, and the camera model on the same wire.
constexpr uint8_t kNicSlot = 3;
constexpr const char* kNicDevice = "PCI\\VEN_8086&DEV_1533";
constexpr uint8_t kNicMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x50};
constexpr uint32_t kImageWidth = 640, kImageHeight = 480;
constexpr int kStreamSeconds = 3;

double meanOf(const uint8_t* bytes, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return n == 0 ? 0 : double(sum) / double(n);
}

// Opens the adapter by its device name, finds and opens the camera, sets its
// image size and streams for a few seconds through the camera functions, as
// an application does; answers the number of failures.
int runCamera(const cameras::GigeCameraModel& model, win32::Process& app) {
  int failures = 0;
  std::printf("GigE Vision camera on the I210 adapter:\n");
  // Opening the adapter by its name switches it from its Windows driver to
  // OrvaneDrv: the driver has the device controller program install the
  // driver for the device, and takes the device when Windows starts it again.
  orvane::DeviceControllerProgram controller(app);
  if (show("device controller program registered", controller.start()) != 0) return 1;
  std::printf("    the I210's drivers on Windows: %s\n", driverStack(kNicSlot).c_str());
  QXNetworkAdapterConfig config{};
  config.structSize = sizeof config;
  int32_t adapter = 0;
  if (show("QX_openNetworkAdapter(\"PCI\\\\VEN_8086&DEV_1533\")",
           ::QX_openNetworkAdapter(&adapter, kNicDevice, &config, 0)) != 0) {
    return 1;
  }
  const size_t served = controller.operations().size();
  std::printf("    switched: the I210's drivers on Windows now: %s (%zu controller request(s) served)\n",
              driverStack(kNicSlot).c_str(), served);
  if (served == 0) ++failures;
  const QXIPConfig ip{{169, 254, 26, 5}, {255, 255, 0, 0}, {0, 0, 0, 0}};
  failures += show("QX_execNetworkCommand(set IP 169.254.26.5/16)",
                   ::QX_execNetworkCommand(adapter, QX_NETWORK_SET_IP_CONFIG, const_cast<QXIPConfig*>(&ip), 0)) != 0;
  QXC::QXCameraInfo info{};
  info.structSize = sizeof info;
  int32_t camera = 0, stream = 0;
  if (show("QX_enumCameras(adapter, 0)", ::QX_enumCameras(adapter, 0, &info, 0)) == 0) {
    std::printf("    camera %s: %s %s, serial %s\n", info.hardwareId, info.vendorName, info.modelName,
                info.serialNumber);
    failures += show("QX_openCamera(adapter, id)", ::QX_openCamera(&camera, adapter, info.hardwareId, 0)) != 0;
  } else {
    ++failures;
  }
  if (camera != 0) {
    int64_t width = kImageWidth, height = kImageHeight, payload = 0;
    failures += show("QX_configCamera(set Width 640)",
                     ::QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Width", 0, &width, 8, 0)) != 0;
    failures += show("QX_configCamera(set Height 480)",
                     ::QX_configCamera(camera, QX_CAMERA_CONFIG_SET, "Height", 0, &height, 8, 0)) != 0;
    show("QX_configCamera(get PayloadSize)", ::QX_configCamera(camera, QX_CAMERA_CONFIG_GET, "PayloadSize", 0,
                                                             &payload, 8, 0));
    std::printf("    payload %lld bytes per image\n", static_cast<long long>(payload));
    failures += show("QX_createCameraStream(camera, 8 buffers)",
                     ::QX_createCameraStream(&stream, camera, 0, 8, 0, 0)) != 0;
  }
  if (stream != 0 && show("QX_startCameraAcquisition(continuous)",
                          ::QX_startCameraAcquisition(camera, QX_CAMERA_CONTINUOUS, 0)) == 0) {
    int frames = 0;
    uint64_t firstId = 0, lastId = 0;
    double firstMean = -1, modelMean = -1;
    bool firstSame = false;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(kStreamSeconds);
    std::chrono::steady_clock::time_point firstAt{}, lastAt{};
    while (std::chrono::steady_clock::now() < end) {
      void* data = nullptr;
      void* block = nullptr;
      if (::QX_recvCameraImage(stream, &data, &block, QX_FLAG_QUIET) != 0) {
        sleepFor(10000);  // 1 ms
        continue;
      }
      QXC::QXCameraBlock b{};
      std::memcpy(&b, block, sizeof b);
      if (frames == 0) {
        firstId = b.blockId;
        firstAt = std::chrono::steady_clock::now();
        const size_t n = size_t(kImageWidth) * kImageHeight;
        const std::vector<uint8_t> sent = model.imageOf(b.blockId - 1);
        firstMean = meanOf(static_cast<const uint8_t*>(data), n);
        modelMean = meanOf(sent.data(), std::min(n, sent.size()));
        firstSame = sent.size() == n && std::memcmp(sent.data(), data, n) == 0;
      }
      lastId = b.blockId;
      lastAt = std::chrono::steady_clock::now();
      ++frames;
      ::QX_releaseCameraImage(stream, data, 0);
    }
    failures += show("QX_stopCameraAcquisition()", ::QX_stopCameraAcquisition(camera, 0)) != 0;
    const double seconds = std::chrono::duration<double>(lastAt - firstAt).count();
    const uint64_t missed = frames == 0 ? 0 : (lastId - firstId + 1) - uint64_t(frames);
    std::printf("    %d frames received in %d s, %.1f frames per second\n", frames, kStreamSeconds,
                frames > 1 && seconds > 0 ? double(frames - 1) / seconds : 0.0);
    std::printf("    blocks missing between the first and the last: %llu; packets the camera lost: %zu\n",
                static_cast<unsigned long long>(missed), model.lostPackets().size());
    std::printf("    first image (block %llu): mean pixel %.2f, the camera sent %.2f: %s\n",
                static_cast<unsigned long long>(firstId), firstMean, modelMean,
                firstSame ? "the same bytes" : "DIFFERENT");
    if (frames == 0 || !firstSame) ++failures;
  } else if (camera != 0) {
    ++failures;
  }
  if (camera != 0) failures += show("QX_closeCamera()", ::QX_closeCamera(camera, 0)) != 0;
  failures += show("QX_closeNetwork(adapter)", ::QX_closeNetwork(adapter, 0)) != 0;
  return failures;
}

}  // namespace

int main() {
  machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
  config.clockMode = machine::ClockMode::Real;
  // The dedicated CPU keeps its periods only if the host does not preempt it.
  config.pinDedicatedCpus = true;
  config.dedicatedPriority = 80;
  config.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kNicSlot, 0xF0000000, 0xF0100000, 19)};
  machine::Machine pc(config);
  nt::WindowsConfig windowsConfig;
  // Windows runs the I210 with a network driver of its own.
  nt::PciFunction nic = nt::WindowsNicDriver::functionFor(config.pciDevices[0]);
  nic.description = u"Intel(R) Ethernet Controller I210";
  windowsConfig.pciFunctions.push_back(nic);
  nt::Windows windows(windowsConfig);
  nt::WindowsNicDriver windowsNicDriver(windows);
  machine::ThreadAttachment onCpu0(0);
  // The wire: the I210's port and a GigE Vision camera model.
  net::Switch wire;
  devices::igb::IgbModel nicModel(pc, kNicSlot, devices::igb::i210Profile(), &wire, kNicMac);
  cameras::GigeCameraConfig cameraConfig;
  cameraConfig.frameRate = 30.0f;
  cameras::GigeCameraModel cameraModel(wire, cameraConfig);
  // The driver package: the driver itself and the virtual devices it
  // publishes for its interrupts, which Windows starts with the same driver.
  windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);
  windows.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
  windows.io().bindHardwareId(u"VELORA_INTERRUPT_DEVICE", u"OrvaneDrv");
  windows.io().loadDriver(nt::WindowsNicDriver::kService);
  std::printf("Simulated PC: %zu processors; Windows %u.%u\n", pc.cpuCount(), unsigned(windows.config().majorVersion),
              unsigned(windows.config().minorVersion));

  int failures = 0;
  {
    auto app = win32::Process::create("demo.exe", true);
    win32::ProcessThread inApp(*app);
    std::printf("Opening the driver (loads OrvaneDrv):\n");
    if (show("QX_openDriver()", QX_openDriver()) != 0) return 1;
    std::printf("Process registration:\n");
    char debugTag[32] = {};
    int32_t kernelVersion = 0, buildNumber = 0, realTimeStatus = 0;
    uint64_t imageBase = 0;
    static const char environment[] = "DEMO_MODE=1\0USER=demo\0";
    if (show("QX_initProcess(...)", QX_initProcess(debugTag, &kernelVersion, &buildNumber, &imageBase,
                                                   &realTimeStatus, environment, 0)) == 0) {
      std::printf("    debug tag \"%s\", kernel version 0x%X, build %d, image base 0x%llx, real-time status 0x%08x\n",
                  debugTag, unsigned(kernelVersion), buildNumber, static_cast<unsigned long long>(imageBase),
                  uint32_t(realTimeStatus));
    } else {
      ++failures;
    }
    char value[32] = {};
    int32_t valueLength = 0;
    if (show("QX_getEnvironmentVariable(\"user\", ...)",
             QX_getEnvironmentVariable("user", value, sizeof value, &valueLength, 0)) == 0) {
      std::printf("    USER=%s (the driver keeps the process's environment)\n", value);
    }
    std::printf("Phases:\n");
    // The version words the program saw: major, minor, build, then two
    // words the driver does not use.
    const uint32_t osInfo[5] = {windows.config().majorVersion, windows.config().minorVersion,
                                windows.config().buildNumber, 0, 0};
    failures += show("QX_prepareDriver(osInfo, 0)", QX_prepareDriver(osInfo, 0)) != 0;
    // An empty table list: the driver reads the firmware's own tables and
    // builds the hardware tree (processors, clocks, the scheduler with a
    // dispatcher per processor) that the activation switches on.
    void* acpiTables = nullptr;
    failures += show("QX_activateDriver(&tables, 0)", QX_activateDriver(&acpiTables, 0)) != 0;
    std::printf("Calls:\n");
    failures += show("QX_emptyFunction(0)", QX_emptyFunction(0)) != 0;
    failures += show("QX_emptyFunction(QX_FLAG_QUIET)", QX_emptyFunction(QX_FLAG_QUIET)) != 0;
    char version[64] = {};
    int32_t size = sizeof version;
    if (show("QX_getDriverVersionAsString(buffer, &size, 0)", QX_getDriverVersionAsString(version, &size, 0)) == 0) {
      std::printf("    driver version \"%s\" (%d characters)\n", version, size);
    } else {
      ++failures;
    }
    QXSystemInformation system{};
    system.structSize = sizeof system;
    if (show("QX_getSystemInformation(&info, 0)", QX_getSystemInformation(&system, 0)) == 0) {
      // The record's words after structSize: processors in the inventory,
      // then the Windows processors among them.
      int32_t processors = 0, windowsProcessors = 0;
      std::memcpy(&processors, system.data, 4);
      std::memcpy(&windowsProcessors, system.data + 4, 4);
      std::printf("    %d processors, %d of them Windows processors\n", processors, windowsProcessors);
      for (int32_t index = 0; index < processors; ++index) {
        QXProcessorInformation cpu{};
        cpu.structSize = sizeof cpu;
        char call[64];
        std::snprintf(call, sizeof call, "QX_getProcessorInformation(%d, &info, 0)", index);
        int32_t code = show(call, QX_getProcessorInformation(index, &cpu, 0));
        if (code == 0) {
          std::printf("    processor %d: number %d, %d C (target %d C)\n", cpu.index, cpu.number, cpu.temperature,
                      cpu.temperatureTarget);
        } else {
          std::printf("    processor %d: number %d (no temperature: 0x%08x)\n", cpu.index, cpu.number, uint32_t(code));
        }
      }
    } else {
      ++failures;
    }
    show("QX_callDriver(5) (an unassigned code)", QX_callDriver(5, nullptr, 0));
    // Until a task first asks for one, the dedicated processors are down; the
    // processor inventory boots them one at a time.
    std::printf("Dedicated processors:\n");
    if (QXC::Scheduler* scheduler = QXC::Scheduler::_instance) {
      for (size_t index = 0; index < scheduler->dispatchers.size(); ++index) {
        std::printf("    processor %zu: %s\n", index, scheduler->dispatchers[index]->getName());
      }
    }
    QXC::Cpus* cpus = QXC::Cpus::_current;
    if (cpus == nullptr || cpus->dedicatedCount == 0) {
      std::printf("    none in the processor inventory\n");
    } else {
      for (int32_t index = 0; index < cpus->cpuCount(); ++index) {
        QXC::Cpu* cpu = cpus->cpu(index);
        if (!cpu->isDedicated()) continue;
        char call[64];
        std::snprintf(call, sizeof call, "boot of processor %d (APIC id %d)", index, cpu->apicId);
        machine::Cpu& core = pc.cpu(size_t(index));
        if (show(call, cpus->boot(index)) == 0) {
          std::printf("    processor %d is up: start-up IPIs %llu, CR0 0x%08llx, CR3 0x%llx, task register 0x%x\n",
                      index, static_cast<unsigned long long>(core.stats().startupIpis.load()),
                      static_cast<unsigned long long>(core.cr0()), static_cast<unsigned long long>(core.cr3()),
                      unsigned(core.tr()));
          // The booted core hands itself to its dispatcher's idle loop.
          QXC::Scheduler* scheduler = QXC::Scheduler::_instance;
          QXC::Dispatcher* d = scheduler != nullptr ? scheduler->dispatcher(index) : nullptr;
          if (d != nullptr && d->canSchedule()) {
            auto* realTime = static_cast<QXC::RealTimeDispatcher*>(d);
            waitFor([&] { return realTime->idling != 0; }, 1000);
            std::printf("    processor %d runs the idle loop of its %s: %s\n", index, d->getName(),
                        realTime->idling != 0 ? "yes" : "no");
            if (realTime->idling == 0) ++failures;
          }
        } else {
          ++failures;
        }
      }
      std::printf("    %d dedicated processor(s) booted\n", cpus->bootedCount);
      if (cpus->bootedCount > 0) failures += runTasks();
      if (cpus->bootedCount > 0) failures += runCamera(cameraModel, *app);
    }
    std::printf("Closing:\n");
    failures += show("QX_closeDriver()", QX_closeDriver()) != 0;
  }
  NTSTATUS unloaded = windows.io().unloadDriver(u"OrvaneDrv");
  std::printf("Unloading the driver: status 0x%08x%s\n", uint32_t(unloaded), unloaded == STATUS_SUCCESS ? " (clean)" : "");
  QXC::_systemStatus = nullptr;
  if (unloaded != STATUS_SUCCESS) ++failures;
  std::printf("%s\n", failures == 0 ? "Demo finished." : "Demo FAILED.");
  return failures == 0 ? 0 : 1;
}
