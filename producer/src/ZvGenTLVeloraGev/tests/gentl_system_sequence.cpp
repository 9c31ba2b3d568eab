// The GenTL side of the system test: only the producer's own declarations
// here, apart from the machine's headers (their types share names).
#include "gentl_system_sequence.h"

#include "cameras/gige/gige_bootstrap.h"
#include "include/QnGenTL.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string text(GC_ERROR (*query)(void*, int32_t, INFO_DATATYPE*, void*, size_t*), void* handle, int32_t command) {
  char value[512] = {};
  size_t size = sizeof value;
  INFO_DATATYPE type = 0;
  EXPECT_EQ(query(handle, command, &type, value, &size), GC_ERR_SUCCESS) << command;
  EXPECT_EQ(type, INFO_DATATYPE_STRING);
  return value;
}

// A 32-bit camera register through the remote device's port, big-endian on the wire.
uint32_t readCamera32(PORT_HANDLE port, uint32_t address) {
  uint8_t bytes[4] = {};
  size_t size = sizeof bytes;
  EXPECT_EQ(GCReadPort(port, address, bytes, &size), GC_ERR_SUCCESS) << std::hex << address;
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void writeCamera32(PORT_HANDLE port, uint32_t address, uint32_t value) {
  uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  size_t size = sizeof bytes;
  EXPECT_EQ(GCWritePort(port, address, bytes, &size), GC_ERR_SUCCESS) << std::hex << address;
}

std::string readCameraText(PORT_HANDLE port, uint32_t address, size_t length) {
  std::vector<char> text(length + 1, '\0');
  size_t size = length;
  EXPECT_EQ(GCReadPort(port, address, text.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
  return text.data();
}

// The camera through its device module and its remote device's port: the
// description behind the first URL, features against the camera model's
// registers, the device registers, then the close.
void deviceSequence(IF_HANDLE iface, const char* device) {
  namespace gev = cameras::gev;
  DEV_HANDLE dev = nullptr;
  EXPECT_EQ(IFOpenDevice(iface, device, 1, &dev), GC_ERR_NOT_IMPLEMENTED) << "access flag 1 is not offered";
  ASSERT_EQ(IFOpenDevice(iface, device, 3, &dev), GC_ERR_SUCCESS);
  EXPECT_EQ(IFOpenDevice(iface, device, 3, &dev), GC_ERR_RESOURCE_IN_USE);
  IF_HANDLE parent = nullptr;
  ASSERT_EQ(DevGetParentIF(dev, &parent), GC_ERR_SUCCESS);
  EXPECT_EQ(parent, iface);
  EXPECT_EQ(text(&DevGetInfo, dev, 1), "Orvane Test Cameras");
  EXPECT_EQ(text(&DevGetInfo, dev, 7), "OTC0001");
  INFO_DATATYPE type = 0;
  int32_t access = 0;
  size_t size = sizeof access;
  ASSERT_EQ(DevGetInfo(dev, 5, &type, &access, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(access, DEVICE_ACCESS_STATUS_READWRITE) << "the producer holds control";

  PORT_HANDLE remote = nullptr;
  ASSERT_EQ(DevGetPort(dev, &remote), GC_ERR_SUCCESS);
  ASSERT_NE(remote, nullptr);
  char module[32];
  size = sizeof module;
  ASSERT_EQ(GCGetPortInfo(remote, PORT_INFO_MODULE, &type, module, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(module), "Device");
  uint32_t urls = 0;
  ASSERT_EQ(GCGetNumPortURLs(remote, &urls), GC_ERR_SUCCESS);
  EXPECT_EQ(urls, 2u);
  char url[600] = {};
  size = sizeof url;
  ASSERT_EQ(GCGetPortURLInfo(remote, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
  // "local:<file>;<address hex>;<size hex>": the description in camera memory.
  char file[256] = {};
  unsigned long long address = 0, length = 0;
  ASSERT_EQ(std::sscanf(url, "%*[Ll]ocal:%255[^;];%llx;%llx", file, &address, &length), 3) << url;
  ASSERT_GT(length, 0u);
  std::vector<char> description(length + 1, '\0');
  size = length;
  ASSERT_EQ(GCReadPort(remote, address, description.data(), &size), GC_ERR_SUCCESS);
  std::string xml(description.data());
  EXPECT_EQ(xml.rfind("<?xml", 0), 0u) << xml.substr(0, 40);
  EXPECT_NE(xml.find("RegisterDescription"), std::string::npos);

  // Features of the description against the camera model's registers.
  EXPECT_EQ(readCamera32(remote, gev::kWidth), 64u);
  EXPECT_EQ(readCamera32(remote, gev::kHeight), 48u);
  EXPECT_EQ(readCamera32(remote, gev::kPixelFormat), 0x01080001u) << "Mono8";
  EXPECT_EQ(readCamera32(remote, gev::kSensorWidth), 1024u);
  EXPECT_EQ(readCamera32(remote, gev::kSensorHeight), 768u);
  EXPECT_EQ(readCamera32(remote, gev::kCcp) & (gev::kCcpExclusive | gev::kCcpControl), gev::kCcpControl);
  EXPECT_EQ(readCameraText(remote, gev::kManufacturer, 32), "Orvane Test Cameras");
  EXPECT_EQ(readCameraText(remote, gev::kModel, 32), "OTC-GV1");
  EXPECT_EQ(readCameraText(remote, gev::kDeviceVersion, 32), "1.0.0");
  EXPECT_EQ(readCameraText(remote, gev::kSerial, 16), "OTC0001");
  EXPECT_EQ(readCamera32(remote, gev::kMacHigh), 0x024Fu);
  EXPECT_EQ(readCamera32(remote, gev::kMacLow), 0x52560001u);
  writeCamera32(remote, gev::kWidth, 32);
  EXPECT_EQ(readCamera32(remote, gev::kWidth), 32u);
  EXPECT_EQ(readCamera32(remote, gev::kPayloadSize), 32u * 48u);
  size = 4;
  EXPECT_EQ(GCReadPort(remote, gev::kWidth, nullptr, &size), GC_ERR_INVALID_PARAMETER);

  // The device's own registers: the control channel's time-outs one byte apart.
  uint32_t retries = 0, retriesAfter = 0, ack = 500;
  size = sizeof retries;
  ASSERT_EQ(GCReadPort(dev, 0x70602, &retries, &size), GC_ERR_SUCCESS);
  size = sizeof ack;
  ASSERT_EQ(GCWritePort(dev, 0x70601, &ack, &size), GC_ERR_SUCCESS);
  ack = 0;
  ASSERT_EQ(GCReadPort(dev, 0x70601, &ack, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(ack, 500u);
  ASSERT_EQ(GCReadPort(dev, 0x70602, &retriesAfter, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(retriesAfter, retries) << "only the written value changes";
  char id[256];
  size = sizeof id;
  ASSERT_EQ(GCReadPort(dev, 0x70000, id, &size), GC_ERR_SUCCESS);
  EXPECT_EQ(std::string(id), device);
  uint32_t streams = 7;
  ASSERT_EQ(DevGetNumDataStreams(dev, &streams), GC_ERR_SUCCESS);
  EXPECT_EQ(streams, 0u) << "the data stream module is not built yet";

  ASSERT_EQ(DevClose(dev), GC_ERR_SUCCESS);
  size = 4;
  EXPECT_EQ(GCReadPort(remote, gev::kWidth, id, &size), GC_ERR_INVALID_HANDLE) << "closed with its device";
  EXPECT_EQ(DevGetInfo(dev, 0, &type, id, &size), GC_ERR_INVALID_HANDLE);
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

  deviceSequence(iface, device);

  ASSERT_EQ(IFClose(iface), GC_ERR_SUCCESS);
  EXPECT_EQ(IFGetNumDevices(iface, &devices), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(TLClose(system), GC_ERR_SUCCESS);
  EXPECT_EQ(TLGetNumInterfaces(system, &interfaces), GC_ERR_INVALID_HANDLE);
  ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
}
