// The real-time path: the program's side of the test's kernel DLL in the
// real-time kernel, reached through TovuDemo, with the record they share.
#pragma once

#include "device.h"
#include "imvolta_shared.h"
#include "talpadevice.h"
#include "testsettings.h"

#include <array>
#include <vector>

namespace gevbench {

constexpr size_t kCameraInfoBytes = 404;

struct QXDevice : Device {
  std::array<uint8_t, kCameraInfoBytes> info{};
  std::string field(size_t offset) const;  // one of the record's 80-byte texts
  void writeCameraSection(std::ostream& out) const override;
};

// The shared record as the program reaches it; null before openRealTime.
TestSharedData* sharedData();
TestSharedData copySharedData();

int32_t openRealTime(int32_t links, bool display);
int32_t openAdaptersAndFindCameras(std::vector<std::array<uint8_t, kCameraInfoBytes>>* cameras);
DeviceList listRealTimeCameras();
void chooseRealTimeCamera(const DeviceList& cameras);
int32_t selectCamera(const std::vector<std::array<uint8_t, kCameraInfoBytes>>& cameras, int32_t* index);
int32_t initKernelCamera(Device& device);
int32_t cleanupRealTime();

// The sweep (the feature access of the camera handle the DLL left).
int32_t configureRealTimeCamera(Device& device, TestSettings& settings);
int32_t maximisePacketSize();
int32_t readRealTimeImageInfo(ImageInfo& info);
int32_t setLineTime(double lineTime);
int32_t runRealTimeSweep();

// Acquisition and the receive thread.
int32_t startAcquisition();
int32_t stopAcquisition();
int32_t requestImageSave(const std::string& path);
int32_t receiveThread(void*);

// Reports a failed call and closes the connection to the driver.
int32_t failAndClose(int32_t code, const char* command, const char* message);

}  // namespace gevbench
