// The acquisition device: one GigE Vision camera found on an adapter, opened
// inside the real-time kernel through its camera block.
#pragma once

#include "nxi/eventhandler.h"
#include "nxi/module.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace NXI {

// Models one camera as an abstract device and a Velora implementation built from a raw driver
// record and the backend's block handle. Descriptive data is served from a stored CameraInfo,
// while the open state is read from the camera handle alone, with zero meaning closed. Image data
// leaves through the data streams the device creates, and camera events arrive on a separate
// handler thread that the device owns.
class DataStreamInterface;

// Character and byte arrays need no padding, so the size is 14 * 512 + 32 = 7200 bytes. The
// kCameraInfo constants index the first dimension of fields.
struct CameraInfo {
  char fields[14][512];
  uint8_t extra[32];
};
constexpr int kCameraInfoId = 0;  // the hardware id: the camera's first field
constexpr int kCameraInfoDisplay = 1;
constexpr int kCameraInfoVendor = 3;
constexpr int kCameraInfoSerial = 4;

// One millisecond is 10,000 units of 100 ns, so a 32-bit timeout tops out near 429,496 ms; 200 ms
// is stored as 2,000,000.
struct ControlChannelTimings {
  uint32_t structSize;
  uint32_t acknowledgeTimeout;  // 100 ns
  uint32_t retryCount;
  uint32_t heartbeatTimeout;  // 100 ns
};
static_assert(sizeof(ControlChannelTimings) == 16);

struct StreamInfo {
  char id[512];
  char name[512];
  uint32_t value;
};
// 512 + 512 + 4 bytes, already a multiple of four, so no tail padding is added; a changed field
// stops the build here.
static_assert(sizeof(StreamInfo) == 1028);

// The camera record of QX_enumCameras as the backend reads it.
constexpr int32_t kCameraRecordSize = 516;
// The four offsets lie 80 bytes apart, so a text read from one of the first three must end within
// 80 bytes or it runs into the next.
constexpr size_t kCameraRecordHardwareId = 4;
constexpr size_t kCameraRecordVendor = 84;
constexpr size_t kCameraRecordModel = 164;
constexpr size_t kCameraRecordSerial = 244;
using CameraRecord = std::array<uint8_t, kCameraRecordSize>;

class CameraBase : public ModuleInterface {
 public:
  CameraBase(const std::string& hardwareId, const std::string& displayName);
  NXI_FORWARD_MODULE(m_module)

  virtual void open(int32_t accessMode, int32_t timeout) = 0;
  virtual int32_t close() = 0;
  // Not pure, so a device may leave it out, as the Velora one does. The std::logic_error thrown is
  // no GenericException, and a handler for that family will not catch it.
  virtual void reserved10() { throw std::logic_error("The method or operation is not implemented."); }
  virtual bool isOpen() = 0;
  virtual CameraInfo getCameraInfo() = 0;
  virtual std::string getDisplayName() = 0;
  virtual void startAcquisition(int32_t mode) = 0;
  virtual void stopAcquisition() = 0;
  virtual void abortAcquisition() = 0;
  virtual bool reserved17() { return true; }
  virtual std::vector<StreamInfo> getDataStreamInfos() = 0;
  virtual std::shared_ptr<DataStreamInterface> createDataStream(const std::string& id) = 0;
  virtual int32_t readMemory(uint64_t address, void* buffer, int32_t* length) = 0;
  virtual int32_t writeMemory(uint64_t address, const void* buffer, int32_t* length) = 0;
  virtual int32_t readRegister(uint32_t address, uint32_t* value, int32_t* length) = 0;
  virtual int32_t writeRegister(uint32_t address, uint32_t* value, int32_t* length) = 0;

 protected:
  // getCameraInfo and getDisplayName dereference this without a null test, so it must be filled
  // before either is called.
  std::unique_ptr<CameraInfo> m_info;
  Module m_module;
};

class AcquisitionDeviceVelora : public CameraBase {
 public:
  using VeloraEventHandler = NXI::VeloraEventHandler;

  AcquisitionDeviceVelora(const CameraRecord& record, int32_t backendBlock, bool openOption);
  ~AcquisitionDeviceVelora() override;

  // The step through uint32_t stops sign extension: a handle of -1 becomes 0xFFFFFFFF, not
  // 0xFFFFFFFFFFFFFFFF.
  uint64_t nativeHandle() override { return uint64_t(uint32_t(m_camera)); }
  int32_t nativeVeloraHandle() const { return m_camera; }

  void open(int32_t accessMode, int32_t timeout) override;
  int32_t close() override;
  bool isOpen() override { return m_camera != 0; }
  CameraInfo getCameraInfo() override { return *m_info; }
  // The string is built up to the first zero byte, so the stored field must be terminated within
  // its 512 bytes.
  std::string getDisplayName() override { return m_info->fields[kCameraInfoDisplay]; }
  void startAcquisition(int32_t mode) override;
  void stopAcquisition() override;
  void abortAcquisition() override;
  std::vector<StreamInfo> getDataStreamInfos() override;
  std::shared_ptr<DataStreamInterface> createDataStream(const std::string& id) override;
  int32_t readMemory(uint64_t address, void* buffer, int32_t* length) override;
  int32_t writeMemory(uint64_t address, const void* buffer, int32_t* length) override;
  int32_t readRegister(uint32_t address, uint32_t* value, int32_t* length) override;
  int32_t writeRegister(uint32_t address, uint32_t* value, int32_t* length) override;

  std::shared_ptr<DataStreamInterface> _createDataStream(const std::string& id, uint64_t bufferCount,
                                                         uint64_t bufferSize);
  int32_t getControlChannelTimings(uint32_t* acknowledgeMs, uint32_t* retries, uint32_t* heartbeatMs);
  int32_t setControlChannelTimings(uint32_t acknowledgeMs, uint32_t retries, uint32_t heartbeatMs);
  int32_t cameraBlockHandle() const { return m_qxSharedMemHandle; }

 private:
  void _onCameraEvent();
  void _stopEventThread();

  int32_t m_qxSharedMemHandle = 0;
  int32_t m_intrfceShrdMemHandle;
  CameraRecord m_record;
  int32_t m_camera = 0;
  bool m_openOption;
  // Declared last and therefore destroyed first, while the handles and the record above it still
  // exist for a handler that is finishing.
  std::unique_ptr<VeloraEventHandler> m_eventThread;
};

}  // namespace NXI
