// The GenTL side of the system test: only the producer's own declarations
// here, apart from the machine's headers (their types share names).
#include "gentl_system_sequence.h"

#include "include/QnGenTL.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(GC_ERROR (*query)(void*, int32_t, INFO_DATATYPE*, void*, size_t*), void* handle, int32_t command) {
  char value[512] = {};
  size_t size = sizeof value;
  INFO_DATATYPE type = 0;
  EXPECT_EQ(query(handle, command, &type, value, &size), GC_ERR_SUCCESS) << command;
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
  return value;
}

}  // namespace

void GenTLConfiguredInterfaceSequence(const std::string& adapter, const std::function<void()>& joinFileAgent) {
  ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
  TL_HANDLE system = nullptr;
  ASSERT_EQ(TLOpen(&system), GC_ERR_ERROR) << "no file agent yet";
  EXPECT_EQ(system, nullptr);
  joinFileAgent();
  ASSERT_EQ(TLOpen(&system), GC_ERR_SUCCESS);
  ASSERT_NE(system, nullptr);
  bool8_t changed = false;
  ASSERT_EQ(TLUpdateInterfaceList(system, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  uint32_t interfaces = 0;
  ASSERT_EQ(TLGetNumInterfaces(system, &interfaces), GC_ERR_SUCCESS);
  ASSERT_EQ(interfaces, 1u) << "the dual link whose second adapter is missing is left out";
  char id[512];
  size_t size = sizeof id;
  ASSERT_EQ(TLGetInterfaceID(system, 0, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), adapter);

  IF_HANDLE iface = nullptr;
  ASSERT_EQ(TLOpenInterface(system, id, &iface), GC_ERR_SUCCESS);
  EXPECT_EQ(TLOpenInterface(system, id, &iface), GC_ERR_RESOURCE_IN_USE);
  TL_HANDLE parent = nullptr;
  ASSERT_EQ(IFGetParentTL(iface, &parent), GC_ERR_SUCCESS);
  EXPECT_EQ(parent, system);
  EXPECT_EQ(text(&IFGetInfo, iface, INTERFACE_INFO_ID), adapter);
  EXPECT_EQ(text(&IFGetInfo, iface, 0xA001), "");
  INFO_DATATYPE type = 0;
  size = sizeof id;
  EXPECT_EQ(TLGetInterfaceInfo(system, id, INTERFACE_INFO_ID, &type, id, &size), GC_ERR_SUCCESS)
      << "an open interface answers for itself";

  ASSERT_EQ(IFUpdateDeviceList(iface, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(changed);
  uint32_t devices = 0;
  ASSERT_EQ(IFGetNumDevices(iface, &devices), GC_ERR_SUCCESS);
  ASSERT_EQ(devices, 1u);
  char device[512];
  size = sizeof device;
  ASSERT_EQ(IFGetDeviceID(iface, 0, device, &size), GC_ERR_SUCCESS);
  EXPECT_NE(std::string(device), "");
  char model[512] = {};
  size = sizeof model;
  ASSERT_EQ(IFGetDeviceInfo(iface, device, 2, &type, model, &size), GC_ERR_SUCCESS);
  EXPECT_NE(std::string(model).find("OTC0001"), std::string::npos) << model;
  int32_t access = 0;
  size = sizeof access;
  ASSERT_EQ(IFGetDeviceInfo(iface, device, 5, &type, &access, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE);

  // The interface's registers through its port.
  uint32_t count = 0;
  size = sizeof count;
  ASSERT_EQ(GCReadPort(iface, 0x60410, &count, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(count, 1u);
  char registerText[256];
  size = sizeof registerText;
  ASSERT_EQ(GCReadPort(iface, 0x6010C, registerText, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(registerText), device);
  char module[32];
  size = sizeof module;
  ASSERT_EQ(GCGetPortInfo(iface, PORT_INFO_MODULE, &type, module, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(module), "TLInterface");
  EXPECT_EQ(IFGetInfo(system, INTERFACE_INFO_ID, &type, id, &size), GC_ERR_INVALID_HANDLE)
      << "a system handle is no interface handle";

  ASSERT_EQ(IFUpdateDeviceList(iface, &changed, 0), GC_ERR_SUCCESS);
  EXPECT_FALSE(changed) << "the same camera again";

  ASSERT_EQ(IFClose(iface), GC_ERR_SUCCESS);
  EXPECT_EQ(IFGetNumDevices(iface, &devices), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(TLClose(system), GC_ERR_SUCCESS);
  EXPECT_EQ(TLGetNumInterfaces(system, &interfaces), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
}
