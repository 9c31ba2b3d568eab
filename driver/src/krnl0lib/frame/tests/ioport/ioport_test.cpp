// Bus data of PCI slots and the resources of ports named by users.
#include "cpl/errorreport.h"
#include "cpl/tests/reported.h"
#include "hw/sysioport.h"
#include "krnl0lib/frame/ioportsvc.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/io_description.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/status.h"
#include "nt/registry.h"
#include "nt/system.h"
#include "qxapitable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

// Tests two things: reading PCI configuration space through QX_getBusData, and finding the
// resources of a port or device by name through IoPortSvc. The bus tests compare the returned
// bytes with the simulated machine's own configuration space. The resource tests build Windows
// resource lists in memory and place them where the service looks, in registry keys, in the answer
// of a small serial driver or in the firmware description, and then check the record that comes
// back. The last tests call the static conversion routines directly, without a service.
machine::PciDeviceSpec lpcBridge() {
  machine::PciDeviceSpec s;
  s.device = 31;
  s.vendorId = 0x8086;
  s.deviceId = 0x3A18;
  s.subsystemVendorId = 0x1043;
  s.subsystemId = 0x8383;
  s.classCode = 0x060100;
  s.interruptPin = 0;
  return s;
}

// The vendor id stays at the default of the spec, which the bus test expects to be 0x8086.
// Function 0 of this device does not exist, and one of the cases relies on that.
machine::PciDeviceSpec functionOnBus3() {
  machine::PciDeviceSpec s;
  s.bus = 3;
  s.device = 2;
  s.function = 1;
  s.deviceId = 0x1533;
  s.classCode = 0x020000;
  s.msiVectors = 1;
  return s;
}

class BusData : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::MachineConfig c = machine::MachineConfig::standard(1, 0);
    // The standard device list is replaced, so every slot but these two is empty and bus 3 is the
    // last one.
    c.pciDevices = {lpcBridge(), functionOnBus3()};
    machine_ = std::make_unique<machine::Machine>(c);
    windows_ = std::make_unique<nt::Windows>();
    ReportedErrors::clear();
  }
  void TearDown() override {
    windows_.reset();
    machine_.reset();
  }
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
};

TEST_F(BusData, ReadsTheConfigurationSpaceOfASlot) {
  struct Case {
    const char* name;
    int32_t bus, slot, flags;
    int expected;
    uint16_t vendor;  // first word of the record afterwards
  };
  // A slot packs the device into bits 0-4 and the function above it: 2 | 1 << 5 is 34, device 2
  // with function 1. An absent device leaves 0xFFFF as vendor id, while refused flags leave the
  // record untouched, so the 0xAA fill shows through.
  const Case cases[] = {
      {"LPC bridge, device 31", 0, 31, 5, 0, 0x8086},
      {"function 1 in bits 5-7", 3, 2 | 1 << 5, 5, 0, 0x8086},
      {"quiet bit ignored", 0, 31, 5 | QX_FLAG_QUIET, 0, 0x8086},
      {"empty slot", 0, 30, 5, 0x14020000, 0xFFFF},
      {"function 0 of a device with only function 1", 3, 2, 5, 0x14020000, 0xFFFF},
      {"bus past the last", 4, 0, 5, 0x14010000, 0xFFFF},
      {"flags other than 5", 0, 31, 4, 0x10064000, 0xAAAA},
  };
  for (const Case& c : cases) {
    QXBusData record;
    // The fill makes every byte the call did not write recognizable afterwards.
    std::memset(&record, 0xAA, sizeof record);
    EXPECT_EQ(QX_getBusData(&record, c.bus, c.slot, c.flags), c.expected) << c.name;
    uint16_t vendor;
    std::memcpy(&vendor, record.bytes, 2);
    EXPECT_EQ(vendor, c.vendor) << c.name;
    if (c.expected == 0) {
      // Undoes the packing of the slot, 34 giving device 2 and function 1, to read the same bytes
      // straight from the machine.
      const uint32_t device = uint32_t(c.slot) & 31, function = uint32_t(c.slot) >> 5 & 7;
      for (uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(record.bytes[i], machine_->pci().readConfig(uint32_t(c.bus), device, function, i, 1))
            << c.name << " byte " << i;
    } else {
      EXPECT_EQ(record.bytes[2], 0xAA) << c.name << ": nothing past the vendor id is written";
    }
  }
  EXPECT_TRUE(_reported(0x14020000, "QX_getBusData returned an error"));
  EXPECT_TRUE(_reported(0x10064000, "QX_getBusData returned an error"));
}

TEST_F(BusData, NullRecordIsABadFirstParameterUnlessQuiet) {
  EXPECT_EQ(QX_getBusData(nullptr, 0, 31, 5), 0x10061000);
  EXPECT_TRUE(_reported(0x10061000, "Bad value for 1st parameter 'pBusData' (pBusData == null)"));
  ReportedErrors::clear();
  // With the quiet bit a null record gives another code than without it. Slot 31 is occupied and
  // slot 30 is empty, yet both give this code, so the null record decides before the slot does.
  EXPECT_EQ(QX_getBusData(nullptr, 0, 31, 5 | QX_FLAG_QUIET), 0x10090000);
  EXPECT_EQ(QX_getBusData(nullptr, 0, 30, 5 | QX_FLAG_QUIET), 0x10090000);
  EXPECT_EQ(ReportedErrors::count(), 0) << "the quiet bit suppresses every report";
  QXBusData record;
  // Quiet drops only the report; the result for an empty slot is the same as without it.
  EXPECT_EQ(QX_getBusData(&record, 0, 30, 5 | QX_FLAG_QUIET), 0x14020000);
  EXPECT_EQ(ReportedErrors::count(), 0);
}

// ---- port resources -------------------------------------------------------------

constexpr char16_t kMachine[] = u"\\Registry\\Machine\\";
// The registry's type number for a value that holds a resource list.
constexpr ULONG kRegResourceList = 8;

// For an interrupt, start carries the level and lengthOrVector the vector; for the other types
// they are the start address and the length.
struct Descriptor {
  uint8_t type;
  uint64_t start;
  uint32_t lengthOrVector;
};

// A Windows resource list with one full descriptor.
std::vector<uint8_t> resourceList(INTERFACE_TYPE bus, uint32_t busNumber, const std::vector<Descriptor>& ds) {
  // The size is summed from offsets because the structures declare their trailing arrays with one
  // element; sizeof would be right for a single descriptor only. An empty ds gives the headers
  // alone. The vector starts zeroed, so fields not set below are 0.
  std::vector<uint8_t> bytes(offsetof(CM_RESOURCE_LIST, List) + offsetof(CM_FULL_RESOURCE_DESCRIPTOR,
                                                                       PartialResourceList.PartialDescriptors) +
                             ds.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
  auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(bytes.data());
  list->Count = 1;
  list->List[0].InterfaceType = bus;
  list->List[0].BusNumber = busNumber;
  list->List[0].PartialResourceList.Version = 1;
  list->List[0].PartialResourceList.Revision = 1;
  list->List[0].PartialResourceList.Count = uint32_t(ds.size());
  // Descriptors are addressed by byte offset, as there may be more of them, or fewer, than the one
  // the structure declares.
  auto* descriptors = bytes.data() + offsetof(CM_RESOURCE_LIST, List) +
                      offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
  for (size_t i = 0; i < ds.size(); ++i) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = ds[i].type;
    d.ShareDisposition = 1;
    if (ds[i].type == CmResourceTypeInterrupt) {
      d.u.Interrupt.Level = uint16_t(ds[i].start);
      d.u.Interrupt.Vector = ds[i].lengthOrVector;
      d.u.Interrupt.Affinity = 0xF;
    } else {
      d.u.Generic.Start.QuadPart = int64_t(ds[i].start);
      d.u.Generic.Length = ds[i].lengthOrVector;
    }
    // Each descriptor is filled in a local and copied as bytes, so its place in the vector needs
    // no particular alignment.
    std::memcpy(descriptors + i * sizeof d, &d, sizeof d);
  }
  return bytes;
}

// The result points into the vector, which must stay alive and unchanged while the descriptor is
// in use.
const CM_FULL_RESOURCE_DESCRIPTOR* full(const std::vector<uint8_t>& list) {
  return &reinterpret_cast<const CM_RESOURCE_LIST*>(list.data())->List[0];
}

class PortResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows' pool, which device objects come from, lies in the machine's memory.
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(1, 0));
    windows_ = std::make_unique<nt::Windows>();
    ReportedErrors::clear();
    service_ = new IoPortSvc;
  }
  void TearDown() override {
    // The service goes before the Windows whose registry and devices it looks into, and the
    // machine that backs Windows' pool goes last.
    delete service_;
    windows_.reset();
    machine_.reset();
  }
  nt::Registry& registry() { return windows_->registry(); }
  std::u16string key(const std::u16string& path) { return kMachine + path; }
  // A serial port instance below the SERIAL service's Enum list.
  void serialInstance(const char16_t* instance, const char16_t* portName, const char16_t* valueKey,
                      const char16_t* valueName, const std::vector<uint8_t>& list) {
    // A lookup by port name needs all of these entries: the service's Enum list names the
    // instance, the instance names its service and its PortName, and the value below valueKey
    // holds the resources. Count is set to 1 and entry 0 is written each time, so a second call
    // would replace the listed instance.
    registry().setDword(key(u"SYSTEM\\CurrentControlSet\\Services\\Serial\\Enum"), u"Count", 1);
    registry().setString(key(u"SYSTEM\\CurrentControlSet\\Services\\Serial\\Enum"), u"0", instance);
    const std::u16string base = key(u"SYSTEM\\CurrentControlSet\\Enum\\") + instance;
    registry().setString(base, u"Service", u"Serial");
    registry().setString(base + u"\\Device Parameters", u"PortName", portName);
    registry().setValue(base + valueKey, valueName, kRegResourceList, list.data(), list.size());
  }
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  IoPortSvc* service_ = nullptr;
};

TEST_F(PortResourcesTest, ASerialPortIsFoundThroughItsServiceInTheRegistry) {
  serialInstance(u"ACPI\\PNP0501\\1", u"COM3", u"\\LogConf", u"BootConfig",
                 resourceList(Isa, 0, {{CmResourceTypePort, 0x3E8, 8}, {CmResourceTypeInterrupt, 4, 4}}));
  PortResources record;
  ASSERT_EQ(service_->getPortResources("com3", &record), 0) << "the kind prefix ignores case";
  EXPECT_EQ(record.interfaceType, uint32_t(Isa));
  // count covers more than the address ranges: each range, the interrupt and the driver entry add
  // one, here 1 + 1 + 1.
  EXPECT_EQ(record.count, 3u) << "one range, the interrupt, the driver";
  EXPECT_EQ(record.ranges[0].type, CmResourceTypePort);
  EXPECT_EQ(uint64_t{record.ranges[0].start}, 0x3E8u);
  EXPECT_EQ(record.ranges[0].length, 8u);
  EXPECT_EQ(record.interrupt.type, CmResourceTypeInterrupt);
  EXPECT_EQ(record.interrupt.vector, 4u);
  EXPECT_EQ(record.driverType, kPortDriverEntry);
  EXPECT_STREQ(record.driverName, "Serial.sys");
  // AllocConfig of Control comes before the LogConf values.
  registry().setValue(key(u"SYSTEM\\CurrentControlSet\\Enum\\ACPI\\PNP0501\\1\\Control"), u"AllocConfig",
                      kRegResourceList, resourceList(Isa, 0, {{CmResourceTypePort, 0x2E8, 8}}).data(),
                      resourceList(Isa, 0, {{CmResourceTypePort, 0x2E8, 8}}).size());
  // BootConfig with 0x3E8 is still in the registry, so reading 0x2E8 proves the order of the
  // sources.
  ASSERT_EQ(service_->getPortResources("COM3", &record), 0);
  EXPECT_EQ(uint64_t{record.ranges[0].start}, 0x2E8u);
}

TEST_F(PortResourcesTest, NamesOfOtherKindsAndUnknownPortsFail) {
  PortResources record;
  EXPECT_EQ(service_->getPortResources("USB1", &record), 0x10061000);
  EXPECT_TRUE(_reported(0x10061000, "Unknown resource type (COM/LPT/KBD/PCI allowed)"));
  // Two letters are too short for any of the known prefixes and count as an unknown kind.
  EXPECT_EQ(service_->getPortResources("CO", &record), 0x10061000);
  // A port no source knows: each source that fails is reported; Windows has
  // no device of that name, whose status is the result.
  const int32_t noDevice = int32_t(uint32_t(STATUS_OBJECT_NAME_NOT_FOUND) | 0x101F7000u);
  // The result mixes the Windows status with the service's own code by OR: 0xC0000034 | 0x101F7000
  // is 0xD01F7034.
  EXPECT_EQ(service_->getPortResources("LPT1", &record), noDevice);
  EXPECT_TRUE(_reported(0x101F5000, "Unable to get service info - not found"));
  EXPECT_TRUE(_reported(noDevice, "Unknown device object pointer"));
  // The record was never initialized here, so the zero shows that a failed lookup still sets
  // count.
  EXPECT_EQ(record.count, 0u);
  EXPECT_EQ(service_->getPortResources("KBD", &record), 0x101F8000);
  EXPECT_TRUE(_reported(0x101F8000, "Firmware info not found"));
}

TEST_F(PortResourcesTest, APciDeviceWithoutNodeIsReadFromItsEnumKey) {
  // The same text serves as the registry path below Enum and, in narrow characters, as the name
  // passed to the service, so the two spellings must stay equal.
  const std::u16string name = u"PCI\\VEN_8086&DEV_10D3&SUBSYS_A01F8086&REV_00\\3&11583659&0&18";
  registry().setValue(key(u"SYSTEM\\CurrentControlSet\\Enum\\") + name + u"\\LogConf", u"ForcedConfig",
                      kRegResourceList,
                      resourceList(PCIBus, 2, {{CmResourceTypeMemory, 0xF0000000, 0x20000},
                                               {CmResourceTypeInterrupt, 0, 19}}).data(),
                      resourceList(PCIBus, 2, {{CmResourceTypeMemory, 0xF0000000, 0x20000},
                                               {CmResourceTypeInterrupt, 0, 19}}).size());
  PortResources record;
  ASSERT_EQ(service_->getPortResources("PCI\\VEN_8086&DEV_10D3&SUBSYS_A01F8086&REV_00\\3&11583659&0&18", &record),
            0);
  // The missing node is reported but does not fail the call, because the Enum key supplies the
  // resources instead.
  EXPECT_TRUE(_reported(0x101F0000, "PCI node not found"));
  EXPECT_EQ(record.interfaceType, 5u);
  EXPECT_EQ(record.busNumber, 2u);
  // One memory range and one interrupt. No driver is found on this path, so driverType is 0 and
  // adds nothing to the count.
  EXPECT_EQ(record.count, 2u);
  EXPECT_EQ(record.ranges[0].type, CmResourceTypeMemory);
  EXPECT_EQ(record.driverType, 0u);
  // This device has neither a node nor an Enum key, so the code that was only reported above is
  // now the result.
  EXPECT_EQ(service_->getPortResources("PCI\\VEN_1234", &record), 0x101F0000);
  EXPECT_TRUE(_reported(0x101F0000, "Unable to get node info - not found."));
}

TEST_F(PortResourcesTest, AResourceListLongerThanItsValueIsReadOnlyAsFarAsItGoes) {
  std::vector<uint8_t> list = resourceList(Isa, 0, {{CmResourceTypePort, 0x3F8, 8}, {CmResourceTypePort, 0x2F8, 8}});
  // The header claims 1000 descriptors while the value holds 2. The reader must stop at the size
  // of the value, or it would run past its end.
  reinterpret_cast<CM_RESOURCE_LIST*>(list.data())->List[0].PartialResourceList.Count = 1000;
  serialInstance(u"ACPI\\PNP0501\\2", u"COM1", u"\\LogConf", u"BootConfig", list);
  PortResources record;
  ASSERT_EQ(service_->getPortResources("COM1", &record), 0);
  EXPECT_EQ(record.count, 3u) << "two ranges and the driver";
}

// A Windows serial driver whose ports answer resource queries when they
// have resources and refuse every other Plug and Play request.
struct SerialPort {
  // Empty resources make serialPnp leave the request's status as it came, which the tests use for
  // a port that Windows runs but cannot describe.
  std::vector<uint8_t> resources;  // a resource list, or empty
};

NTSTATUS serialPnp(DEVICE_OBJECT* device, IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // The device extension holds nothing but a pointer to the port, stored there by
  // WindowsPorts::add.
  auto* port = *static_cast<SerialPort**>(device->DeviceExtension);
  if (location->MinorFunction == IRP_MN_QUERY_RESOURCES && !port->resources.empty()) {
    // The answer has to be a pool block of its own, because whoever sent the query frees it by the
    // Plug and Play convention; a pointer into the vector could not be freed that way.
    void* copy = ExAllocatePoolWithTag(NonPagedPool, port->resources.size(), 0x6C726553 /* "Serl" */);
    std::memcpy(copy, port->resources.data(), port->resources.size());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
  }
  // The status is read before the request is completed, since the IRP may no longer exist after
  // IoCompleteRequest.
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

class WindowsPorts {
 public:
  WindowsPorts() {
    // The string is static because DriverName only points at it. Its Length leaves out the
    // terminator, 2 bytes, while MaximumLength includes it.
    static WCHAR name[] = u"\\Driver\\Serial";
    driver_.DriverName = UNICODE_STRING{sizeof(name) - 2, sizeof(name), name};
    driver_.MajorFunction[IRP_MJ_PNP] = serialPnp;
  }
  ~WindowsPorts() {
    // Takes down what add() created, the link before the device it leads to, so that no name is
    // left pointing at a deleted device.
    for (auto& [link, device] : devices_) {
      UNICODE_STRING l;
      RtlInitUnicodeString(&l, link.c_str());
      IoDeleteSymbolicLink(&l);
      IoDeleteDevice(device);
    }
  }
  // Device numbers start at 0 and COM names at 1: number 4 creates \Device\Serial4 and the link
  // COM5. Only the pointer to the port is stored, so the caller keeps the port alive while
  // requests can arrive.
  void add(int number, SerialPort* port) {
    std::u16string deviceName = u"\\Device\\Serial" + nt::toWide(std::to_string(number));
    std::u16string link = u"\\??\\COM" + nt::toWide(std::to_string(number + 1));
    UNICODE_STRING d, l;
    RtlInitUnicodeString(&d, deviceName.c_str());
    RtlInitUnicodeString(&l, link.c_str());
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver_, sizeof(SerialPort*), &d, 0x1B, 0, FALSE, &device), STATUS_SUCCESS);
    *static_cast<SerialPort**>(device->DeviceExtension) = port;
    ASSERT_EQ(IoCreateSymbolicLink(&l, &d), STATUS_SUCCESS);
    // Remembered only after both creations succeeded, because a failed ASSERT leaves the function
    // early.
    devices_.emplace_back(link, device);
  }

 private:
  DRIVER_OBJECT driver_{};
  std::vector<std::pair<std::u16string, DEVICE_OBJECT*>> devices_;
};

TEST_F(PortResourcesTest, APortWindowsRunsGivesTheResourcesOfItsDevice) {
  WindowsPorts ports;
  // No registry entry describes this port, so its resources can come only from the driver's answer
  // to the query.
  SerialPort com5{resourceList(Isa, 0, {{CmResourceTypePort, 0x2F0, 8}, {CmResourceTypeInterrupt, 3, 3}})};
  ports.add(4, &com5);
  PortResources record;
  ASSERT_EQ(service_->getPortResources("COM5", &record), 0);
  EXPECT_EQ(uint64_t{record.ranges[0].start}, 0x2F0u);
  EXPECT_EQ(record.interrupt.vector, 3u);
  // "\Driver\Serial" is cut to its last part, and ".sys" is added.
  EXPECT_STREQ(record.driverName, "Serial.sys") << "the last part of the driver's name";
  EXPECT_EQ(record.count, 3u);
}

// The full descriptor alone, as the firmware description stores it.
std::vector<uint8_t> fullDescriptor(INTERFACE_TYPE bus, const std::vector<Descriptor>& ds) {
  // Drops the Count field at the front of the list, so the bytes begin directly with the one full
  // descriptor.
  std::vector<uint8_t> list = resourceList(bus, 0, ds);
  return std::vector<uint8_t>(list.begin() + offsetof(CM_RESOURCE_LIST, List), list.end());
}

TEST_F(PortResourcesTest, APortNoServiceKnowsComesFromTheFirmwareDescriptionOfItsController) {
  const std::u16string bus = key(u"HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0");
  const std::vector<uint8_t> isa = fullDescriptor(Isa, {});
  registry().setValue(bus, u"Configuration Data", REG_FULL_RESOURCE_DESCRIPTOR, isa.data(), isa.size());
  registry().setString(bus, u"Identifier", u"ISA");
  // Creates controllers 0, 1 and 2 at the ports 0x3F8, 0x2F8 and 0x1F8, each in a key named after
  // its number.
  for (uint16_t n = 0; n < 3; ++n) {
    const std::vector<uint8_t> port =
        fullDescriptor(Isa, {{CmResourceTypePort, uint64_t(0x3F8 - 0x100 * n), 8}, {CmResourceTypeInterrupt, 4, 4}});
    registry().setValue(bus + u"\\SerialController\\" + char16_t(u'0' + n), u"Configuration Data",
                        REG_FULL_RESOURCE_DESCRIPTOR, port.data(), port.size());
  }
  const std::vector<uint8_t> lpt = fullDescriptor(Isa, {{CmResourceTypePort, 0x378, 8}});
  registry().setValue(bus + u"\\ParallelController\\0", u"Configuration Data", REG_FULL_RESOURCE_DESCRIPTOR,
                      lpt.data(), lpt.size());
  struct Case {
    const char* name;
    uint64_t port;
    const char* driver;
  };
  // Windows runs the serial ports but knows neither their resources nor
  // their physical device.
  WindowsPorts ports;
  SerialPort bare;
  // Numbers 0 and 2 are COM1 and COM3; both share the one port object without resources.
  ports.add(0, &bare);
  ports.add(2, &bare);
  // The controller number is the COM number less one, so com3 reads controller 2 and gets 0x3F8 -
  // 0x200 = 0x1F8.
  const Case cases[] = {
      {"com3", 0x1F8, "serial.sys"},  // controller 2
      {"COM1", 0x3F8, "serial.sys"},
  };
  for (const Case& c : cases) {
    ReportedErrors::clear();
    PortResources record;
    ASSERT_EQ(service_->getPortResources(c.name, &record), 0) << c.name;
    // This report shows that the service lookup was tried and failed before the firmware
    // description was used.
    EXPECT_TRUE(_reported(0x101F5000, "Unable to get service info - not found")) << c.name;
    EXPECT_EQ(uint64_t{record.ranges[0].start}, c.port) << c.name;
    // The lower-case spelling sets this source apart: the comparison is exact, and the registry
    // and device lookups above give "Serial.sys".
    EXPECT_STREQ(record.driverName, c.driver) << c.name;
    EXPECT_EQ(record.interfaceType, uint32_t(Isa));
  }
  PortResources record;
  ports.add(3, &bare);
  // Windows has a device for COM4, but the firmware description ends at controller 2, so the
  // lookup fails at its last source.
  EXPECT_EQ(service_->getPortResources("COM4", &record), 0x101F8000) << "no fourth controller";
}

TEST(PortRecord, SevenPortRangesKeepTheFirstSixAndTheFirstInterrupt) {
  std::vector<Descriptor> ds;
  // Seven ranges of 8 ports each, starting at 0x100, 0x108 and so on up to 0x130.
  for (uint64_t i = 0; i < 7; ++i) ds.push_back({CmResourceTypePort, 0x100 + 8 * i, 8});
  // The interrupt sits between the ranges, so the test also shows that descriptors are sorted by
  // type and not by position.
  ds.insert(ds.begin() + 2, {CmResourceTypeInterrupt, 5, 5});
  ds.push_back({CmResourceTypeInterrupt, 9, 9});
  ds.push_back({CmResourceTypeDma, 1, 1});
  const std::vector<uint8_t> list = resourceList(Isa, 0, ds);
  PortResources record{};
  IoPortSvc::_fill(&record, full(list), uint32_t(ds.size()), "serial.sys");
  // Six ranges, one interrupt and the driver. The seventh range, the second interrupt and the DMA
  // channel add nothing.
  EXPECT_EQ(record.count, 6u + 1 + 1);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(uint64_t{record.ranges[i].start}, 0x100 + 8 * i) << i;
  EXPECT_EQ(record.interrupt.vector, 5u);
  EXPECT_STREQ(record.driverName, "serial.sys");
}

TEST(PortRecord, APortOfAMultiPortCardTakesItsBarByTheLayoutTables) {
  // The last lookup of this test reads the registry, so a Windows must exist, although neither a
  // machine nor a service is created.
  nt::Windows windows;
  // BAR numbers count only the port and memory entries and skip the interrupt in front: BAR 0 is
  // 0xD000, BAR 1 0xFE000000, BAR 2 0xC000, BAR 3 0xFE100000 and BAR 4 0xFE200000.
  const std::vector<uint8_t> card =
      resourceList(PCIBus, 1, {{CmResourceTypeInterrupt, 0, 16},
                               {CmResourceTypePort, 0xD000, 0x40},
                               {CmResourceTypeMemory, 0xFE000000, 0x1000},
                               {CmResourceTypePort, 0xC000, 0x40},
                               {CmResourceTypeMemory, 0xFE100000, 0x1000},
                               {CmResourceTypeMemory, 0xFE200000, 0x1000}});
  struct Case {
    const char* key;
    const char* filter;
    int expected;
    std::vector<std::pair<uint64_t, uint32_t>> ranges;  // start, length
    const char* driver;
  };
  // Each expected start is a BAR plus an offset: TDBMF,2 takes BAR 0 + 0x10 = 0xD010 and BAR 1 +
  // 0x40 = 0xFE000040. For OXMF,1 the hardware id decides between BAR 1 and BAR 4, each plus 0x20.
  // An id that matches no layout fails like an unknown key.
  const Case cases[] = {
      // BAR 1 (the second port-or-memory entry) + 0x28, 8 ports
      {"MXSER,5", "", 0, {{0xFE000028, 8}}, "MXSPORT.sys"},
      // an I/O and a memory layout for one key
      {"TDBMF,2", "", 0, {{0xD010, 8}, {0xFE000040, 0x20}}, "TDBSER.sys"},
      // the memory layout chosen by the hardware id
      {"OXMF,1", "PCI\\VEN_1415&DEV_9501&SUBSYS_0", 0, {{0xFE000020, 0x20}}, "OXSER.sys"},
      {"OXMF,1", "PCI\\VEN_1415&DEV_9521", 0, {{0xFE200020, 0x20}}, "OXSER.sys"},
      {"OXMF,1", "PCI\\VEN_8086", 0x101F1000, {}, ""},
      {"MXSER,8", "", 0x101F1000, {}, ""},
  };
  for (const Case& c : cases) {
    PortResources record{};
    // 6 is the number of descriptors in the card's list and has to change together with it.
    EXPECT_EQ(IoPortSvc::_convertByLayout(&record, c.key, c.filter, full(card), 6), c.expected) << c.key;
    if (c.expected != 0) continue;
    // The extra one is the driver entry. The card's interrupt is not counted on this path.
    ASSERT_EQ(record.count, c.ranges.size() + 1) << c.key;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(uint64_t{record.ranges[i].start}, c.ranges[i].first) << c.key;
      EXPECT_EQ(record.ranges[i].length, c.ranges[i].second) << c.key;
    }
    EXPECT_STREQ(record.driverName, c.driver) << c.key;
    EXPECT_EQ(record.interfaceType, 5u);
    EXPECT_EQ(record.busNumber, 1u);
  }
  // A key outside the tables is looked up in the product key.
  windows.registry().setString(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\IoPort\\SerialIoExpertEntry",
                               u"MYCARD,1", u"2,10,08,MYPORT");
  PortResources record{};
  // The registry text "2,10,08,MYPORT" is read as BAR 2 with the hexadecimal offset 10, so the
  // port starts at 0xC000 + 0x10 = 0xC010; its last field becomes the driver name with ".sys"
  // added.
  ASSERT_EQ(IoPortSvc::_convertByLayout(&record, "MYCARD,1", "", full(card), 6), 0);
  EXPECT_EQ(uint64_t{record.ranges[0].start}, 0xC010u);
  EXPECT_STREQ(record.driverName, "MYPORT.sys");
}

}  // namespace
}  // namespace QXC
