/*
 * Sets up and takes down the real-time receive path. openRealTime opens the driver, maps the
 * record shared with the kernel DLL and loads that DLL. listRealTimeCameras then joins the chosen
 * adapters under a virtual one and searches for cameras, chooseRealTimeCamera selects one, and
 * initKernelCamera has the DLL open it. The steps must run in this order, since they pass handles
 * on through the shared record. cleanupRealTime undoes them from the DLL down to the driver.
 */
#include "console.h"
#include "realtimepath.h"
#include "tovudemo.h"

#include "qxerror.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace gevbench {

using namespace tovu;

namespace {

constexpr size_t kNameSlot = 256;
constexpr int32_t kSharedBytes = 312;
constexpr int32_t kSystemInformationBytes = 680;
// Byte offsets into the system information record, which openRealTime reads as raw bytes.
constexpr size_t kCpuCountOffset = 4, kFirstCpuOffset = 8, kSixtyFourBitOffset = 17;
constexpr uint32_t kVirtualAdapterFlags = 4;
constexpr int32_t kSelectCamera = 0x800;
constexpr int32_t kKernelCall = 0x8004;  // QXF_NO_CONTEXT | QXF_KERNEL_EXEC
constexpr int32_t kCameraSearchPauseMs = 300;
// The fixed link-local configuration of the virtual adapter.
constexpr uint32_t kLocalAddress = 0xA9FE64CA;  // 169.254.100.202
constexpr uint32_t kSubnetMask = 0xFFFF0000;
constexpr uint32_t kGateway = 0;

// The handle goes to the DLL, which maps the record for itself; g_shared is the program's own
// mapping. cleanupRealTime clears the two together.
int32_t g_hShared = 0;
TestSharedData* g_shared = nullptr;
// The shared record holds the address of this vector's storage, so it must not be resized while
// adapterHandles is set.
std::vector<int32_t> g_linkHandles;

uint32_t word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Compares bits 16 to 29 alone, so codes that differ in their low 16 bits or top two bits still
// count as not found.
bool notFound(int32_t code) { return (uint32_t(code) & 0x3FFF0000u) == uint32_t(QXERROR_NOT_FOUND); }

// Stores the highest byte first: 0xA9FE64CA becomes the bytes 169, 254, 100, 202.
void putAddress(uint8_t* to, uint32_t hostOrder) {
  const uint32_t network = htonl(hostOrder);
  std::memcpy(to, &network, 4);
}

}  // namespace

// Camera texts sit in slots of 80 bytes and end at their first zero or at the slot's end. The
// caller must keep offset + 80 within the record.
std::string QXDevice::field(size_t offset) const {
  return textOf(reinterpret_cast<const char*>(info.data()) + offset, 80);
}

void QXDevice::writeCameraSection(std::ostream& out) const {
  out << "\nTest results:\n";
  out << "Used Camera: " << field(84) << " " << field(164) << " " << field(4) << "   SerialNo.: " << field(244)
      << "\n";
  out << "Package consistency: " << packageConsistency << "  Package Version: " << textOf(packageVersion)
      << "   Firmware Version: " << textOf(firmwareVersion) << "   FPGA version: " << textOf(fpgaVersion)
      << "   Sensor file description: " << textOf(sensorFileVersion) << "\n";
}

// Null before openRealTime has mapped the record and again after cleanupRealTime.
TestSharedData* sharedData() { return g_shared; }

// The DLL's callbacks can write while this copies, so the reads are volatile and fields may stem
// from slightly different moments. Without a mapped record the copy is all zeros.
TestSharedData copySharedData() {
  TestSharedData copy{};
  if (g_shared != nullptr) {
    const volatile uint8_t* from = reinterpret_cast<const volatile uint8_t*>(g_shared);
    auto* to = reinterpret_cast<uint8_t*>(&copy);
    for (size_t i = 0; i < sizeof copy; ++i) to[i] = from[i];
  }
  return copy;
}

// For failures after the driver was opened: prints the error, closes the driver and hands the code
// back, so that a caller can return it in one statement.
int32_t failAndClose(int32_t code, const char* command, const char* message) {
  printError(code, command, message);
  QX_closeDriver();
  return code;
}

int32_t openRealTime(int32_t links, bool display) {
  // The hooks are installed first, so that even a failed driver open is printed with the driver's
  // own name for the code.
  errorTexts().name = [](int32_t code) {
    const char* name = nullptr;
    return QX_getErrorName(code, &name, 0) == 0 && name != nullptr ? std::string(name) : std::string("UNKNOWN");
  };
  errorTexts().description = [](int32_t code, const char* command, std::string* text) {
    const char* description = nullptr;
    if (QX_getErrorDescription(code, command, &description, 0) != 0 || description == nullptr) return false;
    *text = description;
    return true;
  };
  int32_t result = QX_openDriver();
  if (result != 0) {
    printError(result, "QX_openDriver", "Unable to open the driver!");
    return result;
  }
  // The kernel DLL is read from a Windows file through the process's agent.
  result = QX_enableFileAgent();
  // An agent that is already running serves as well, so this code is no failure.
  if (result != 0 && result != QXERROR_ALREADY_IN_USE)
    return failAndClose(result, "QX_enableFileAgent", "Unable to start the file agent!");
  if ((result = QX_createSharedMemEx(&g_hShared, "", kSharedBytes, 0)) != 0)
    return failAndClose(result, "QX_createSharedMemEx", "Unable to create shared memory!");
  void* mapped = nullptr;
  if ((result = QX_getSharedMemEx(g_hShared, &mapped, 0)) != 0 || mapped == nullptr)
    return failAndClose(result != 0 ? result : QXERROR_INVALID_ADDRESS, "QX_getSharedMemEx",
                        "Unable to map shared memory!");
  g_shared = static_cast<TestSharedData*>(mapped);
  // The record has to be mapped before the DLL is loaded, because the kernel handle and the
  // settings are stored in it.
  g_shared->display = display ? 1 : 0;
  g_shared->linkCount = links;
  QXSystemInformation info{};
  info.structSize = kSystemInformationBytes;
  if ((result = QX_getSystemInformation(&info, 0)) != 0) {
    printError(result, "QX_getSystemInformation", "Could not get system information");
    return result;
  }
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&info);
  // The DLL must match the bitness of the system that runs it, not that of this program.
  const char* dll = raw[kSixtyFourBitOffset] != 0 ? "Imvolta_64.dll" : "Imvolta_32.dll";
  int32_t hKernel = 0;
  if ((result = QX_loadKernel(&hKernel, dll, nullptr, nullptr, QXF_KERNEL_EXEC)) != 0)
    return failAndClose(result, "QX_loadLibraryKernel", "Unable to load DLL! Is the DLL in the search path?");
  g_shared->hKernel = hKernel;
  const uint32_t cpus = word(raw + kCpuCountOffset);
  const uint32_t first = word(raw + kFirstCpuOffset);
  g_shared->firstCpu = first;
  // Takes the next CPU if there is one: of 4 CPUs, first 2 gives 3, while first 3 stays 3. The
  // test for zero keeps the unsigned cpus - 1 from wrapping.
  g_shared->secondCpu = cpus > 0 && first < cpus - 1 ? first + 1 : first;
  printLine(" ", kInfo, true);
  g_shared->stopped = 0;
  return 0;
}

// Lists the network adapters, lets the user pick up to the wanted number of links, joins them
// under a virtual adapter with a fixed address and collects the camera records. Zero is returned
// only when at least one camera was found.
int32_t openAdaptersAndFindCameras(std::vector<std::array<uint8_t, kCameraInfoBytes>>* cameras) {
  // A link count other than 2 is treated as 1.
  const int32_t links = g_shared->linkCount == 2 ? 2 : 1;
  std::vector<std::array<char, kNameSlot>> names(static_cast<size_t>(links));
  printLine("Following network adapters found:", kInfo, true);
  int32_t found = 0, result = 0;
  for (;; ++found) {
    char name[kNameSlot] = {};
    result = QX_enumDevicesEx("NET", "PCI", 0, found, name, 0);
    if (result != 0) break;
    std::fprintf(consoleOut(), "%d: %s\n", found, name);
  }
  // Running past the last adapter ends the loop with a not-found code, which is normal; other
  // codes are printed.
  if (!notFound(result)) printError(result, "QX_enumDevices", "Unable to query network device name!");
  if (found == 0) {
    printLine("No network adapters found", kInfo, true);
    printLine("No devices found", kInfo, true);
    QX_closeDriver();
    return result;
  }
  printLine(" ", "", true);
  std::vector<int32_t> chosen;
  // Also bounded by the adapters present, since no adapter can be chosen twice: two links with one
  // adapter ask for a single valid answer.
  while (chosen.size() < size_t(links) && chosen.size() < size_t(found)) {
    // Enter alone takes the default -1 and ends the choice.
    const int32_t answer = readInt("Select an adapter to open (finish with -1): ", -1);
    if (answer < 0) break;
    if (answer >= found) {
      printLine("Device not available!", kInfo, true);
      continue;
    }
    if (std::find(chosen.begin(), chosen.end(), answer) != chosen.end()) {
      printLine("Device already chosen!", kInfo, true);
      continue;
    }
    chosen.push_back(answer);
  }
  // Sized once for the wanted links before its address is published; links that were not chosen
  // keep handle 0.
  g_linkHandles.assign(size_t(links), 0);
  g_shared->adapterHandles = reinterpret_cast<uintptr_t>(g_linkHandles.data());
  QXNetworkAdapterConfig config;
  QX_memSet(&config, 0, sizeof config, 0);
  config.structSize = sizeof config;
  config.configFlags = kVirtualAdapterFlags;
  int32_t virtualAdapter = 0;
  // The virtual adapter is opened without a device name; the real ones are attached to it below
  // and the cameras are then reached through it.
  if ((result = QX_openNetworkAdapterEx(&virtualAdapter, 0, &config, 0)) != 0)
    return failAndClose(result, "QX_openNetworkAdapterEx", "Failed to open virtual adapter!");
  g_shared->hVirtualAdapter = virtualAdapter;
  for (size_t i = 0; i < chosen.size(); ++i) {
    if ((result = QX_enumDevices("NET", chosen[i], names[i].data(), 0)) != 0)
      return failAndClose(result, "QX_enumDevices", "Unable to query network device name!");
    names[i].back() = '\0';
    printLine(std::string("Selected device: ") + names[i].data(), kInfo, true);
    if ((result = QX_openNetworkAdapter(&g_linkHandles[i], names[i].data(), &config, 0)) != 0)
      return failAndClose(result, "QX_openNetworkAdapter", "Failed to open adapter!");
  }
  // A loop of its own, so that a link that fails to open ends the function before any link is
  // attached.
  for (size_t i = 0; i < chosen.size(); ++i) {
    if ((result = QX_aggregateNetworkAdapter(g_shared->hVirtualAdapter, g_linkHandles[i], 0)) != 0)
      return failAndClose(result, "QX_aggregateNetworkAdapter", "Failed to aggregate adapter!");
  }
  printAddress(kLocalAddress, "Current local IP address:       ", "", true);
  printAddress(kSubnetMask, "Current subnet mask:            ", "", true);
  printAddress(kGateway, "Current gateway address:        ", "", true);
  printLine("Otherwise change the example!", kInfo, true);
  printLine(" ", "", true);
  QXIPConfig ip{};
  putAddress(ip.localAddress, kLocalAddress);
  putAddress(ip.subnetMask, kSubnetMask);
  putAddress(ip.gatewayAddress, kGateway);
  if ((result = QX_execNetworkCommand(g_shared->hVirtualAdapter, QX_NETWORK_SET_IP_CONFIG, &ip, 0)) != 0)
    return failAndClose(result, "QX_execNetworkCommand", "Failed to set IP config!");
  printLine("", "", true);
  printLine("Searching cameras. Press any key to abort!", "", true);
  int32_t counter = 0;
  // The counter is both the index asked for and the number found. While it is zero the same index
  // is asked again after a pause, as cameras may take time to answer. Once one is found, the first
  // not-found code ends the search, and a key ends it with the cameras found so far.
  for (;;) {
    std::array<uint8_t, kCameraInfoBytes> record{};
    const int32_t size = kCameraInfoBytes;
    // The record begins with its own size, which is set anew for each call because the array
    // starts zeroed.
    std::memcpy(record.data(), &size, 4);
    result = QX_enumCameras(g_shared->hVirtualAdapter, counter, record.data(), 0);
    if (result == 0) {
      std::fprintf(consoleOut(), "Found %d Cameras\n", counter + 1);
      ++counter;
      cameras->push_back(record);
      continue;
    }
    const bool key = keys().keyWaiting();
    if (key && counter == 0) {
      printError(QXERROR_NOT_FOUND, "QX_enumCameras", "No camera found");
      QX_closeDriver();
      return result;
    }
    if (key || (notFound(result) && counter > 0)) break;
    if (counter == 0) std::this_thread::sleep_for(std::chrono::milliseconds(kCameraSearchPauseMs));
  }
  printLine("", "", true);
  return 0;
}

// A failed search gives an empty list. The text at offset 4 becomes the device's name, which
// initKernelCamera later passes to the DLL as the hardware id.
DeviceList listRealTimeCameras() {
  std::vector<std::array<uint8_t, kCameraInfoBytes>> records;
  DeviceList devices;
  if (openAdaptersAndFindCameras(&records) != 0) return devices;
  for (const auto& r : records) {
    auto d = std::make_shared<QXDevice>();
    d->info = r;
    d->name = d->field(4);
    devices.push_back(d);
  }
  return devices;
}

// Shows the cameras and selects one in the driver by enumerating its index again with the select
// flag. The records must therefore be in the order in which the search found them. A single camera
// is taken without asking, and an empty answer means index 0.
int32_t selectCamera(const std::vector<std::array<uint8_t, kCameraInfoBytes>>& cameras, int32_t* index) {
  printLine("The following cameras have been found:", kInfo, true);
  if (cameras.empty()) return -1;
  for (size_t i = 0; i < cameras.size(); ++i) {
    QXDevice d;
    d.info = cameras[i];
    std::fprintf(consoleOut(), "%d: %s %s %s\n", int(i), d.field(84).c_str(), d.field(164).c_str(),
                 d.field(4).c_str());
  }
  const int32_t chosen = cameras.size() > 1 ? readInt("Select camera: ", "") : 0;
  std::array<uint8_t, kCameraInfoBytes> record{};
  const int32_t size = kCameraInfoBytes;
  std::memcpy(record.data(), &size, 4);
  const int32_t result = QX_enumCameras(g_shared->hVirtualAdapter, chosen, record.data(), kSelectCamera);
  // The index is handed out after this check, so a failed selection leaves the caller's value
  // alone.
  if (result != 0) return failAndClose(result, "QX_enumCameras", "Unable to select camera");
  *index = chosen;
  return 0;
}

void chooseRealTimeCamera(const DeviceList& cameras) {
  std::vector<std::array<uint8_t, kCameraInfoBytes>> records;
  for (const auto& c : cameras)
    if (const auto* d = dynamic_cast<const QXDevice*>(c.get())) records.push_back(d->info);
  int32_t index = -1;
  // camera_no changes only after the driver has accepted the selection.
  if (selectCamera(records, &index) == 0 && index >= 0) settings().camera_no = static_cast<uint8_t>(index);
}

int32_t initKernelCamera(Device& device) {
  std::memset(g_shared->cameraId, 0, sizeof g_shared->cameraId);
  // Copies at most 79 characters into the cleared field, so the id stays terminated.
  std::memcpy(g_shared->cameraId, device.name.data(), std::min(device.name.size(), sizeof g_shared->cameraId - 1));
  // The DLL receives the address of the handle, not of the record, and maps the memory itself. On
  // success the record holds the stream, the event and the image size.
  const int32_t result = QX_execKernelFunction(g_shared->hKernel, "_initFunction", &g_hShared, nullptr, kKernelCall);
  if (result != 0) return failAndClose(result, "QX_execKernelFunction", "Unable to initalize the kernel DLL!");
  return 0;
}

// Releases in reverse order of use. An error is printed and the next step still runs; the returned
// code is that of closing the driver.
int32_t cleanupRealTime() {
  if (g_shared != nullptr && g_shared->hKernel != 0) {
    // Runs while the record is still mapped, because the DLL finds its stream, camera, callbacks
    // and event there. Unloading first would leave the driver with callbacks into removed code.
    const int32_t exited = QX_execKernelFunction(g_shared->hKernel, "_exitFunction", nullptr, nullptr, kKernelCall);
    if (exited != 0) printError(exited, "_exitFunction", "Error when deallocationg resources on kernel level!");
    const int32_t freed = QX_freeKernel(g_shared->hKernel);
    if (freed != 0) printError(freed, "QX_freeKernel", "Unable to unload the kernel!");
    g_shared->hKernel = 0;
  }
  // The record forgets the address before the vector is cleared.
  if (g_shared != nullptr) g_shared->adapterHandles = 0;
  g_linkHandles.clear();
  // Freed after the DLL is gone, since its callbacks write here; a second cleanup finds the handle
  // zero and skips this.
  if (g_hShared != 0) {
    const int32_t freed = QX_freeSharedMemEx(g_hShared, 0);
    if (freed != 0) printError(freed, "QX_freeSharedMem", "Unable to remove shared memory!");
    g_hShared = 0;
    g_shared = nullptr;
  }
  const int32_t closed = QX_closeDriver();
  if (closed != 0) printError(closed, "QX_closeDriver", "Unable to close the driver!");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return closed;
}

}  // namespace gevbench
