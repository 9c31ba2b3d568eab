// The user-mode device controller: the Windows-side program that a driver
// asks, one 552-byte record at a time, to install a driver for a device,
// enable or disable a device node, or take a disk's volumes offline. It acts
// on the simulated PnP manager's device tree as the configuration manager
// (CM_Disable_DevNode, CM_Enable_DevNode) acts on Windows'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

// Configuration-manager answers the controller writes into the result field.
constexpr uint32_t CR_SUCCESS = 0x00;
constexpr uint32_t CR_NO_SUCH_DEVNODE = 0x0D;
constexpr uint32_t CR_FAILURE = 0x13;
constexpr uint32_t CR_REMOVE_VETOED = 0x17;
constexpr uint32_t CR_INVALID_DATA = 0x1F;
constexpr uint32_t CR_CALL_NOT_IMPLEMENTED = 0x34;

enum DeviceControllerOperation : uint32_t {
  kControllerInstall = 0,
  kControllerEnable = 1,
  kControllerDisable = 2,
  kControllerChildRequest = 3,
  kControllerVolumesOffline = 4,
};

// Texts are NUL-padded; a text that fills its field has no terminator, so
// each is read at most to its field's width.
#pragma pack(push, 1)
struct DeviceControllerRecord {
  uint32_t operation;
  char first[32];
  char second[256];
  char third[256];
  uint32_t result;
};
#pragma pack(pop)
static_assert(sizeof(DeviceControllerRecord) == 552);
static_assert(offsetof(DeviceControllerRecord, first) == 4 && offsetof(DeviceControllerRecord, second) == 36 &&
              offsetof(DeviceControllerRecord, third) == 292 && offsetof(DeviceControllerRecord, result) == 548);

class DeviceController {
 public:
  // defaultService: the driver installed when a request names no file.
  explicit DeviceController(std::u16string defaultService) : defaultService_(std::move(defaultService)) {}

  // Carries out the record's operation and writes its answer into result.
  void perform(DeviceControllerRecord& record);

  // Operations on a device named by its instance path.
  uint32_t disable(std::u16string_view instancePath);
  uint32_t enable(std::u16string_view instancePath);
  // fileName: a bare "<service>.sys" of a driver the system knows; empty
  // names the default service.
  uint32_t install(std::u16string_view instancePath, std::u16string_view fileName);

 private:
  std::u16string defaultService_;
};

// The text of a record field up to its first NUL or its width.
std::string fieldText(const char* field, size_t width);

}  // namespace win32
