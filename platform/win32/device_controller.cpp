/*
 * Turns one request record into a change of the device tree and a result code. perform decodes the
 * texts and picks the operation; each operation finds its node by instance path, looks at the
 * node's state and then calls the PnP manager. install builds on the other two: it disables a
 * started node, sets its service and enables it again. The default service name is the only state
 * kept between requests.
 */
#include "win32/device_controller.h"

#include "nt/object.h"
#include "nt/pnp.h"
#include "nt/system.h"

#include <cstring>

namespace win32 {

// Uses memchr because strlen would run on into the next member when a text fills its field.
std::string fieldText(const char* field, size_t width) {
  const void* end = std::memchr(field, 0, width);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : width);
}

namespace {

nt::DeviceNode* locate(std::u16string_view instancePath) {
  return nt::windows().pnp().findByInstancePath(instancePath);
}

}  // namespace

uint32_t DeviceController::disable(std::u16string_view instancePath) {
  nt::DeviceNode* node = locate(instancePath);
  if (node == nullptr) return CR_NO_SUCH_DEVNODE;
  // Repeating a request is a success and does not reach the PnP manager again.
  if (node->state == nt::DeviceNode::State::Disabled) return CR_SUCCESS;
  const NTSTATUS status = nt::windows().pnp().disableDevice(node);
  // Only this status counts as a plain failure; every other one is reported as a vetoed removal.
  if (status == STATUS_INVALID_DEVICE_STATE) return CR_FAILURE;
  return NT_SUCCESS(status) ? CR_SUCCESS : CR_REMOVE_VETOED;
}

uint32_t DeviceController::enable(std::u16string_view instancePath) {
  nt::DeviceNode* node = locate(instancePath);
  if (node == nullptr) return CR_NO_SUCH_DEVNODE;
  if (node->state == nt::DeviceNode::State::Started) return CR_SUCCESS;
  return NT_SUCCESS(nt::windows().pnp().enableDevice(node)) ? CR_SUCCESS : CR_FAILURE;
}

uint32_t DeviceController::install(std::u16string_view instancePath, std::u16string_view fileName) {
  std::u16string service = defaultService_;
  if (!fileName.empty()) {
    // Only a driver image of the system's own driver folder, by bare name.
    constexpr std::u16string_view kSuffix = u".sys";
    // The length test must come before substr, whose start would wrap around for a name shorter
    // than the suffix. "foo.SYS" passes, while ".sys" and "a/b.sys" do not.
    if (fileName.find_first_of(u"\\/:") != std::u16string_view::npos || fileName.find(u"..") != std::u16string_view::npos ||
        fileName.size() <= kSuffix.size() || nt::upcase(fileName.substr(fileName.size() - kSuffix.size())) != u".SYS")
      return CR_INVALID_DATA;
    service = std::u16string(fileName.substr(0, fileName.size() - kSuffix.size()));
  }
  nt::IoManager& io = nt::windows().io();
  // Checked before the node is touched, so a request for an unknown driver leaves a running device
  // alone.
  if (io.driver(service) == nullptr && !io.hasImage(service)) return CR_INVALID_DATA;
  nt::DeviceNode* node = locate(instancePath);
  if (node == nullptr) return CR_NO_SUCH_DEVNODE;
  if (node->state == nt::DeviceNode::State::Started) {
    // When the device cannot be stopped, install ends here and its configured service is
    // unchanged.
    const uint32_t disabled = disable(instancePath);
    if (disabled != CR_SUCCESS) return disabled;
  }
  node->configuredService = service;
  // The driver's own ids now select nothing else: the configured service wins.
  node->state = nt::DeviceNode::State::Disabled;
  // Nothing here restores the former service when enabling fails.
  return enable(instancePath);
}

void DeviceController::perform(DeviceControllerRecord& record) {
  // The second text is the instance path for each operation that uses one; the third matters only
  // to install, and the first is not read.
  const std::u16string second = nt::toWide(fieldText(record.second, sizeof record.second));
  const std::u16string third = nt::toWide(fieldText(record.third, sizeof record.third));
  switch (record.operation) {
    case kControllerInstall:
      record.result = install(second, third);
      break;
    case kControllerEnable:
      record.result = enable(second);
      break;
    case kControllerDisable:
    case kControllerChildRequest:  // a child that cannot be disabled makes the driver filter its parent
      record.result = disable(second);
      break;
    case kControllerVolumesOffline:  // the simulated PC has no disks
      record.result = CR_CALL_NOT_IMPLEMENTED;
      break;
    // Unknown operations get an answer too, so result is written on every path.
    default:
      record.result = CR_INVALID_DATA;
      break;
  }
}

}  // namespace win32
