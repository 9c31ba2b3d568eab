// Tracing the requests of a Windows device: QX_traceDevice has the device
// controller take the device down, puts the tracing filter on its stack and
// brings it up again; every request through the filter and its completion
// become records; the device's removal takes the filter with it.
#include "switch_fixture.h"

#include "krnl0lib/devices/tracenode.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "nt/object.h"
#include "nt/usb.h"

#include <cstring>
#include <string>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kSlot = 3;
constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
// The low 16 bits of a record's type word hold its kind, and the high 16 bits its id. Plain
// requests carry this kind.
constexpr uint32_t kRequestKind = 0xC308;
// Requests that come with a URB use this kind, and their records hold a copy of the URB between
// the data and the text.
constexpr uint32_t kUsbKind = 0xC309;

// One record of the tracing filter, as the ring holds it.
struct Record {
  // Major function times 256, plus a low byte: the minor function for PnP, the URB's function for
  // a submitted URB, 0 for other controls. A bulk URB gives 0x0F09.
  uint32_t id;
  uint32_t kind;
  // In plain request records, the low 32 bits of the traced device's PDO address.
  uint32_t value;
  std::vector<uint8_t> data;
  std::string text;
};

class TraceTest : public SwitchFixture<TraceTest> {
 public:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    machine::PciDeviceSpec i210;
    i210.device = kSlot;
    i210.vendorId = 0x8086;
    i210.deviceId = 0x1533;
    i210.subsystemVendorId = 0x8086;
    i210.revision = 3;
    i210.classCode = 0x020000;
    i210.bars[0] = {0x20000, 0xF0000000};
    c.pciDevices = {i210};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    // Built from the same spec as the machine's only PCI device, so the ids Windows reports and
    // the hardware's cannot drift apart.
    w.pciFunctions = {nt::WindowsNicDriver::functionFor(machineConfig().pciDevices[0])};
    return w;
  }

 protected:
  void TearDown() override {
    // The ring lives in driver memory: it goes before the driver does.
    if (saved_ != nullptr) _logState.sink = saved_;
    sink_.reset();
    SwitchFixture::TearDown();
  }

  // From here on the log's records go to a ring of the test.
  void captureLog() {
    sink_ = std::make_unique<RingMsgSink>(RingMsgSink::kMinimumSize * 4);
    saved_ = _logState.sink;
    _logState.sink = sink_.get();
  }
  // The request records (request and USB kinds) written since the capture.
  std::vector<Record> records() {
    // An entry has 28 leading bytes starting with the type word, then value, data length m and m
    // data bytes, a URB for the USB kind only, then text length n and the text. With 6 data bytes
    // and an 80-byte URB, the data starts at 36, the URB at 42, n at 122 and the text at 126. Such
    // offsets need not be aligned, hence the memcpy reads.
    std::vector<Record> out;
    for (const std::vector<uint8_t>& r : ringreader::read(sink_->ring()).entries) {
      uint32_t type, value, m, n;
      std::memcpy(&type, r.data(), 4);
      const uint32_t kind = type & 0xFFFF;
      // The ring takes whatever the log writes, so other kinds are passed over before their layout
      // is assumed.
      if (kind != kRequestKind && kind != kUsbKind) continue;
      size_t at = 28;
      std::memcpy(&value, r.data() + at, 4);
      std::memcpy(&m, r.data() + at + 4, 4);
      at += 8;
      Record record{type >> 16, kind, value, std::vector<uint8_t>(r.begin() + long(at), r.begin() + long(at + m)), ""};
      at += m;
      if (kind == kUsbKind) {
        uint16_t urbLength;
        std::memcpy(&urbLength, r.data() + at, 2);
        // The URB's first two bytes give its whole length, themselves included. A length of 0
        // still leaves those two bytes to step over.
        at += urbLength != 0 ? urbLength : 2;
      }
      std::memcpy(&n, r.data() + at, 4);
      record.text.assign(reinterpret_cast<const char*>(r.data() + at + 4), n);
      out.push_back(record);
    }
    return out;
  }
  // A request sent to the top of the function's stack, as a driver above
  // would send it; its final status.
  NTSTATUS send(ULONG code, bool internal, void* argument) {
    // This takes a reference on the top device, which is dropped below once the request is over.
    DEVICE_OBJECT* top = IoGetAttachedDeviceReference(function(kSlot)->pdo);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    IRP* irp = IoBuildDeviceIoControlRequest(code, top, nullptr, 0, nullptr, 0, internal ? TRUE : FALSE, &done, &status);
    // The next stack location is the one the top driver will see. Argument1 is where a URB
    // travels, and the control code lies elsewhere in the parameters, so it survives this write.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
    // The event and the status block live on this stack frame, so the function must not return
    // while the request is pending.
    if (IofCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(top);
    return status.Status;
  }

  std::unique_ptr<RingMsgSink> sink_;
  // Not owned: the sink that was in place before the capture, null until captureLog runs.
  MsgSink* saved_ = nullptr;
};

TEST_F(TraceTest, TracedDeviceRecordsEachRequestAndItsCompletionUntilItIsRemoved) {
  startController();
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_traceDevice(kDevice, 0), 0);
  }
  EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
  // The filter sits between the bus's PDO and the device's own driver.
  EXPECT_EQ(stack(kSlot), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\OrvaneDrv", u"\\Driver\\WinNic"}));
  EXPECT_EQ(function(kSlot)->state, nt::DeviceNode::State::Started);
  DeviceNode* found = nullptr;
  ASSERT_EQ(service_->findByName(&found, kMaskAll, kDevice, "", ""), 0);
  EXPECT_EQ(found->getType(), uint32_t(kNodeWindows | kNodeSwitch)) << "the trace node is not in the node set";
  // Records hold a 32-bit value, so the PDO's address is cut to its low half for comparison. It is
  // read while the lookup's hold still keeps the node.
  const uint32_t pdo = uint32_t(reinterpret_cast<uintptr_t>(static_cast<SwitchNode*>(found)->pdo));
  found->releaseReference();

  // Capturing starts only now, so the requests that restarted the device stay out and the count
  // below can be exact.
  captureLog();
  // A device control that the bus refuses, then a bulk transfer URB with
  // its buffer, then an internal control without a URB.
  constexpr ULONG kSomeControl = 0x00222004;
  EXPECT_EQ(send(kSomeControl, false, nullptr), STATUS_INVALID_DEVICE_REQUEST);
  // The URB is laid out by hand as on 64-bit Windows: length at 0, function at 2, transfer length
  // at 36, buffer pointer at 40.
  alignas(8) uint8_t urb[80] = {};
  uint8_t transfer[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  const uint16_t urbLength = sizeof urb, bulk = 0x09;
  const uint32_t transferLength = sizeof transfer;
  void* transferBuffer = transfer;
  std::memcpy(urb, &urbLength, 2);
  std::memcpy(urb + 2, &bulk, 2);
  std::memcpy(urb + 36, &transferLength, 4);
  std::memcpy(urb + 40, &transferBuffer, 8);
  // The status is ignored, and the texts are later compared only up to "status=", because the test
  // does not depend on how the stack answers USB requests.
  send(IOCTL_INTERNAL_USB_SUBMIT_URB, true, urb);
  send(IOCTL_INTERNAL_USB_GET_PORT_STATUS, true, nullptr);
  std::vector<Record> all = records();
  // Three requests, each with one record on the way down and one on completion.
  ASSERT_EQ(all.size(), 6u);
  const uint32_t control = IRP_MJ_DEVICE_CONTROL * 256;
  EXPECT_EQ(all[0].id, control);
  EXPECT_EQ(all[0].kind, kRequestKind);
  EXPECT_EQ(all[0].value, pdo);
  EXPECT_EQ(all[0].text, "REQUEST status=00000000");
  EXPECT_EQ(all[1].id, control);
  EXPECT_EQ(all[1].text, "COMPLETE status=C0000010");
  EXPECT_EQ(all[2].id, 0x0F09u);
  EXPECT_EQ(all[2].kind, kUsbKind);
  EXPECT_EQ(all[2].data, std::vector<uint8_t>(transfer, transfer + sizeof transfer)) << "the transfer buffer";
  // rfind with position 0 matches only at the start of the text, so this is a prefix check.
  EXPECT_EQ(all[2].text.rfind("USBREQUEST status=", 0), 0u) << all[2].text;
  EXPECT_EQ(all[3].id, 0x0F09u);
  EXPECT_EQ(all[3].text.rfind("USBCOMPLETE status=", 0), 0u) << all[3].text;
  EXPECT_EQ(all[4].id, 0x0F00u);
  EXPECT_EQ(all[4].kind, kRequestKind) << "no URB: a plain record";
  EXPECT_EQ(all[4].value, pdo);
  EXPECT_EQ(all[4].text.rfind("USBREQUEST status=", 0), 0u) << all[4].text;
  EXPECT_EQ(all[5].text.rfind("USBCOMPLETE status=", 0), 0u) << all[5].text;

  // Taken down, the device loses its filter; brought up, its stack is its own.
  {
    win32::ProcessThread in(*app_);
    // The controller is given the full instance path here, whereas kDevice is only the beginning
    // of the hardware id.
    const _string<char> path = _string<char>("PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&18");
    ASSERT_EQ(service_->controller->request(kControllerDisable, "PCI", path.c_str(), ""), 0);
    all = records();
    // The six earlier records plus the removal and its completion make 8. Other PnP requests may
    // come in between, so only the last two records are pinned down, both with id 0x1B02.
    ASSERT_GE(all.size(), 8u);
    EXPECT_EQ(all[all.size() - 2].id, uint32_t(IRP_MJ_PNP * 256 + IRP_MN_REMOVE_DEVICE));
    EXPECT_EQ(all.back().id, uint32_t(IRP_MJ_PNP * 256 + IRP_MN_REMOVE_DEVICE));
    EXPECT_EQ(all.back().text, "COMPLETE status=00000000");
    ASSERT_EQ(service_->controller->request(kControllerEnable, "PCI", path.c_str(), ""), 0);
  }
  // Enabling through the controller alone does not put the filter back; that takes another
  // QX_traceDevice call.
  EXPECT_EQ(stack(kSlot), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
  EXPECT_EQ(ReportedErrors::count(), 0);
}

// The three refusals follow the order of the checks: first the name, then the device lookup, then
// the controller. No controller is started, yet the first two fail with their own codes.
TEST_F(TraceTest, RefusedNamesAndMissingDevices) {
  win32::ProcessThread in(*app_);
  EXPECT_EQ(QX_traceDevice("", 0), qxErrorCode(QXERROR_BAD_PARAMETER, 1));
  EXPECT_TRUE(_reported(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'deviceName' (deviceName == null || *deviceName == '"));
  EXPECT_EQ(QX_traceDevice(nullptr, 0), qxErrorCode(QXERROR_BAD_PARAMETER, 1));
  // Earlier reports are dropped so that the checks below can match only what the next call
  // reports.
  ReportedErrors::clear();
  EXPECT_EQ(QX_traceDevice("PCI\\VEN_8086&DEV_FFFF", 0), QXERROR_NOT_FOUND);
  EXPECT_TRUE(_reported(QXERROR_NOT_FOUND, "Failed to find TraceNode device"));
  EXPECT_TRUE(_reported(QXERROR_NOT_FOUND, "Failed to create TraceNode"));
  // Without a device controller the device is not touched.
  ReportedErrors::clear();
  EXPECT_EQ(QX_traceDevice(kDevice, QX_FLAG_QUIET), QXERROR_NOT_READY);
  EXPECT_TRUE(_reported(QXERROR_NOT_READY, "Failed to disable TraceNode device"));
  EXPECT_EQ(stack(kSlot), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
  // Not even a query for children reached the Windows driver.
  EXPECT_EQ(nic_.take(), std::vector<UCHAR>{});
}

// The record id of each kind of request, and which URBs carry their buffer.
TEST(TraceRecordIds, ByRequestKindAndUrbFunction) {
  struct Case {
    UCHAR major, minor;
    ULONG code;
    // An int, so that -1 stays distinct from function 0x00, which is a real URB function.
    int urbFunction;  // -1: no URB
    int32_t id;
    bool buffer;
  } cases[] = {
      {IRP_MJ_PNP, IRP_MN_START_DEVICE, 0, -1, 0x1B00, false},
      {IRP_MJ_PNP, IRP_MN_QUERY_ID, 0, -1, 0x1B13, false},
      {IRP_MJ_DEVICE_CONTROL, 0, 0x00222004, -1, 0x0E00, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_GET_PORT_STATUS, -1, 0x0F00, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x00, 0x0F00, false},  // select configuration
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x08, 0x0F08, true},   // control transfer
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x09, 0x0F09, true},   // bulk or interrupt
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x0D, 0x0F0D, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x12, 0x0F12, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x13, 0x0F13, true},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x16, 0x0F16, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x1D, 0x0F1D, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x1E, 0x0F1E, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x23, 0x0F23, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x26, 0x0F26, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x27, 0x0F27, false},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x29, 0x0F29, true},
      {IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, IOCTL_INTERNAL_USB_SUBMIT_URB, 0x2A, 0x0F2A, false},
  };
  uint8_t transfer[3] = {1, 2, 3};
  for (const Case& c : cases) {
    // A failure prints the id in decimal: 0x0F09 appears as 3849.
    SCOPED_TRACE(c.id);
    // Every row fills in the same transfer length and buffer, so whether they are handed out
    // depends on the request and the URB function, not on the URB lacking them.
    alignas(8) uint8_t urb[64] = {};
    // For -1 this becomes 0xFFFF, which is never seen because the URB is not attached in those
    // rows.
    const uint16_t function = uint16_t(c.urbFunction);
    const uint32_t length = sizeof transfer;
    void* buffer = transfer;
    std::memcpy(urb + 2, &function, 2);
    std::memcpy(urb + 36, &length, 4);
    std::memcpy(urb + 40, &buffer, 8);
    IO_STACK_LOCATION location{};
    location.MajorFunction = c.major;
    location.MinorFunction = c.minor;
    location.Parameters.DeviceIoControl.IoControlCode = c.code;
    // Rows without a URB keep the null Argument1 from the zeroed location.
    if (c.urbFunction >= 0) location.Parameters.Others.Argument1 = urb;
    // Length and buffer start out as 99 and a non-null pointer, so the checks below fail if
    // _recordId leaves them unset when there is no buffer to record.
    uint32_t gotLength = 99;
    const void* gotBuffer = &gotLength;
    EXPECT_EQ(TraceNode::_recordId(&location, &gotLength, &gotBuffer), c.id);
    EXPECT_EQ(gotLength, c.buffer ? length : 0u);
    EXPECT_EQ(gotBuffer, c.buffer ? static_cast<const void*>(transfer) : nullptr);
  }
}

}  // namespace
}  // namespace orvane_test
