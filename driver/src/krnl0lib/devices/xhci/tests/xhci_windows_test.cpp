/*
 * Sends a virtual USB device's PDO the requests a Windows client driver would send and compares
 * the answers. A submitted URB passes through the PDO to the handler closure, whose return code
 * comes back as two statuses, one in the URB and one in the IRP; port, interface, text and id
 * queries are answered without that handler. The tests steer the handler through handlerResult_
 * and see in lastIrp_ what reached it. Windows must have enumerated the PDO before a test goes on,
 * and taking it down needs the machine's clock to move. The last test does the same for an
 * endpoint whose pipes hold queued requests.
 */
#include "xhci_fixture.h"

#include "krnl0lib/devices/xhci/xhciwindows.h"
#include "nt/mm.h"
#include "nt/status.h"
#include "nt/usb.h"

#include <cstring>
#include <memory>
#include <string>

namespace orvane_test {
namespace {

using namespace QXC;

// One published device whose URB handler is the test object itself: it records the IRP and answers
// with handlerResult_, so a test sets that field before it submits.
class VirtualUsbTest : public XhciFixture {
 protected:
  void SetUp() override {
    XhciFixture::SetUp();
    device_ = std::make_unique<VirtualUsbDevice>();
    const char* compatible[] = {"USB\\Class_FF", "USB\\COMPAT_VID_ABCD"};
    ASSERT_EQ(device_->create("USB\\VID_ABCD&PID_1234", compatible, 2, "5",
                             _Delegate<int32_t(IRP*)>([this](IRP* irp) {
                               // The closure holds a bare pointer to the test object, so the
                               // device has to be gone before the fixture is.
                               lastIrp_ = irp;
                               return handlerResult_;
                             })),
              0);
    pdo_ = device_->pdo->deviceObject;
    ASSERT_TRUE(reached(*device_));
  }
  // Windows enumerates a published PDO on its own worker: the test waits
  // until it got there, so that the PDO's end waits for Windows's removal.
  static bool reached(VirtualUsbDevice& device) {
    // The flag is set on Windows's worker thread; the acquire load makes what that thread wrote
    // before it visible here too.
    return QXC::eventually([&] { return __atomic_load_n(&device.pdo->started, __ATOMIC_ACQUIRE) == 1; });
  }
  void TearDown() override {
    // A PDO whose ids were asked counts as reached by Windows: its removal is
    // awaited (and given up after its bound) while the clock moves on.
    QXC::whileAdvancing(machine_, [&] { device_->destroy(); });
    device_.reset();  // its closures go back before the driver does
    XhciFixture::TearDown();
  }

  // The IRP and the URB end with separate statuses, and a client may look at either, so both are
  // kept.
  struct Answer {
    NTSTATUS status;
    LONG urbStatus;
  };
  Answer submit() {
    // The odd start status shows whether the URB was written at all. The URB may live on the stack
    // because callAndWait returns only after the request has ended.
    URB_HEADER urb{sizeof(URB_HEADER), 0, 0x12345678, nullptr, 0};
    IRP* irp = nt::newRequest(pdo_, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_NOT_SUPPORTED);
    IO_STACK_LOCATION* l = IoGetNextIrpStackLocation(irp);
    l->Parameters.Others.Argument1 = &urb;
    l->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    const NTSTATUS status = windows_.io().callAndWait(pdo_, irp);
    return {status, urb.Status};
  }
  // For the codes other than URB submission: argument is the buffer the answer goes to, or null
  // where the code has none. The request starts as STATUS_NOT_SUPPORTED, which is what comes back
  // when nobody answers it.
  NTSTATUS internal(ULONG code, void* argument) {
    IRP* irp = nt::newRequest(pdo_, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_NOT_SUPPORTED);
    IO_STACK_LOCATION* l = IoGetNextIrpStackLocation(irp);
    l->Parameters.Others.Argument1 = argument;
    l->Parameters.DeviceIoControl.IoControlCode = code;
    return windows_.io().callAndWait(pdo_, irp);
  }
  // setup fills the next stack location, the one the PDO will see as its own, before the request
  // is sent. information receives the pointer or number that the request returns beside its
  // status.
  NTSTATUS pnp(UCHAR minor, const std::function<void(IO_STACK_LOCATION*)>& setup, ULONG_PTR* information = nullptr) {
    IRP* irp = nt::newRequest(pdo_, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED);
    if (setup) setup(IoGetNextIrpStackLocation(irp));
    return windows_.io().callAndWait(pdo_, irp, information);
  }
  NTSTATUS queryInterface(const GUID& type, USHORT size, USHORT version, void* buffer) {
    return pnp(IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* l) {
      l->Parameters.QueryInterface.InterfaceType = &type;
      l->Parameters.QueryInterface.Size = size;
      l->Parameters.QueryInterface.Version = version;
      l->Parameters.QueryInterface.Interface = static_cast<INTERFACE*>(buffer);
    });
  }

  std::unique_ptr<VirtualUsbDevice> device_;
  DEVICE_OBJECT* pdo_ = nullptr;
  int32_t handlerResult_ = 0;
  IRP* lastIrp_ = nullptr;
};

TEST_F(VirtualUsbTest, SubmittedUrbsAnswerWithTheStatusPairOfTheHandlersCode) {
  struct Case {
    int32_t result;
    LONG urb;
    NTSTATUS irp;
  };
  // Cancellation (0x10220000) and a vanished device (0x10270000) have IRP statuses of their own.
  // The other failures here share 0xC0000001, so only the URB status tells them apart, and the two
  // 0x2A codes give the same pair altogether.
  const Case cases[] = {
      {0, 0, 0},
      {0x100A0000, LONG(0xC0000E00), LONG(0xC0000001)},
      {0x10220000, LONG(0xC0010000), LONG(0xC0000120)},
      {0x10270000, LONG(0xC0007000), LONG(0xC00002B6)},
      {0x2A000006, LONG(0xC0000004), LONG(0xC0000001)},
      {0x2A050004, LONG(0xC0000004), LONG(0xC0000001)},
      {0x10460000, LONG(0x80000800), LONG(0xC0000001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    handlerResult_ = c.result;
    const Answer a = submit();
    EXPECT_EQ(a.urbStatus, c.urb);
    EXPECT_EQ(a.status, c.irp);
  }
  // Neither status carries the handler's own code, so it has to appear in the error report.
  EXPECT_TRUE(reported(0x2A000006, "USB request failed"));
}

TEST_F(VirtualUsbTest, APendingUrbStaysWithTheHandler) {
  // With this code the handler keeps the request: the dispatch path may neither complete the IRP
  // nor write the URB's status.
  handlerResult_ = QXERROR_PENDING;
  URB_HEADER urb{sizeof(URB_HEADER), 0, 0x12345678, nullptr, 0};
  IRP* irp = nt::newRequest(pdo_, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_NOT_SUPPORTED);
  IO_STACK_LOCATION* l = IoGetNextIrpStackLocation(irp);
  l->Parameters.Others.Argument1 = &urb;
  l->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // callAndWait would block until completion, but the test must look at the URB while it is still
  // pending, so it supplies the event and status block itself. Both must outlive the IRP.
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  irp->Flags |= IRP_MANAGER_OWNED;
  EXPECT_EQ(IoCallDriver(pdo_, irp), STATUS_PENDING);
  EXPECT_EQ(urb.Status, 0x12345678);  // untouched
  ASSERT_EQ(lastIrp_, irp);
  // Ends the request with a URB status and an IRP status. From here on the IRP is no longer the
  // test's to touch; the results are read from iosb and urb.
  _completeUrb(irp, 0, STATUS_SUCCESS);  // the handler finishes it
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(urb.Status, 0);
}

TEST_F(VirtualUsbTest, AUrbAfterDestructionStartedFindsTheDeviceGone) {
  // Only the mark is set and the PDO is still there, so the request arrives but is turned away
  // before the handler: lastIrp_ stays null.
  device_->markDestroyed();
  const Answer a = submit();
  EXPECT_EQ(a.urbStatus, LONG(0xC0007000));
  EXPECT_EQ(a.status, LONG(0xC00002B6));
  EXPECT_EQ(lastIrp_, nullptr);
}

TEST_F(VirtualUsbTest, PortQueriesAnswerFixedValues) {
  ULONG portStatus = 0;
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus), STATUS_SUCCESS);
  // Bit 0 is enabled and bit 1 connected: 1 + 2 = 3.
  EXPECT_EQ(portStatus, 3u);
  USB_BUS_NOTIFICATION bus{};
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_BUS_INFO, &bus), STATUS_SUCCESS);
  EXPECT_EQ(bus.NotificationType, 5u);
  EXPECT_EQ(bus.TotalBandwidth, 1000000000u);
  EXPECT_EQ(bus.ConsumedBandwidth, 1000000000u);
  EXPECT_EQ(bus.ControllerNameLength, 0u);
  PVOID handle = nullptr;
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE_EX, &handle), STATUS_SUCCESS);
  // A non-null token, not an address: it must not be dereferenced.
  EXPECT_EQ(handle, reinterpret_cast<PVOID>(1));
  uint8_t topology[32];
  // The filler shows that the answer writes all 32 bytes, the zero ones included.
  std::memset(topology, 0xEE, sizeof topology);
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, topology), STATUS_SUCCESS);
  uint8_t expected[32] = {};
  expected[0] = 6;   // PCI bus number
  expected[16] = 3;  // root hub port number
  EXPECT_EQ(std::memcmp(topology, expected, 32), 0);
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(internal(IOCTL_INTERNAL_USB_RECORD_FAILURE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(internal(0x220FFF, nullptr), STATUS_NOT_SUPPORTED);
}

TEST_F(VirtualUsbTest, TheHubInterfaceAnswersTheDeviceInformationBytes) {
  alignas(8) uint8_t hub[kUsbHubInterfaceV9Size];
  // The buffer size is right here, so it is the version alone that gets the request refused.
  EXPECT_EQ(queryInterface(USB_BUS_INTERFACE_HUB_GUID, sizeof hub, 8, hub), STATUS_NOT_SUPPORTED);
  ASSERT_EQ(queryInterface(USB_BUS_INTERFACE_HUB_GUID, sizeof hub, 9, hub), STATUS_SUCCESS);
  uint64_t words[41];
  std::memcpy(words, hub, sizeof words);
  // The size sits in the low 16 bits and the version in the next 16: 41 words of 8 bytes are 328
  // (0x148), which with version 9 gives 0x90148.
  EXPECT_EQ(words[0], uint64_t(328) | uint64_t(9) << 16);
  // The context is the driver's own PDO object, not the DEVICE_OBJECT; callers hand it back as the
  // first argument of the routines.
  EXPECT_EQ(words[1], reinterpret_cast<uint64_t>(device_->pdo));
  auto query = reinterpret_cast<PUSB_BUSIFFN_GET_DEVICE_INFORMATION>(words[kUsbHubDeviceInformationRoutine]);
  uint8_t info[80];
  // Only 64 bytes are reported as returned, yet the comparison covers all 80: the rest of the
  // buffer must have been zeroed too.
  std::memset(info, 0xEE, sizeof info);
  ULONG returned = 0;
  ASSERT_EQ(query(reinterpret_cast<PVOID>(words[1]), nullptr, info, sizeof info, &returned), STATUS_SUCCESS);
  EXPECT_EQ(returned, 64u);
  uint8_t expected[80] = {};
  expected[4] = 64;  // actual length 64, port 0
  // The ids follow from the name given to create(): VID_ABCD is stored low byte first as cd ab,
  // PID_1234 as 34 12. The packet size byte 9 is an exponent, as USB 3 has it: 2^9 = 512.
  const uint8_t descriptor[18] = {0x12, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0xcd,
                                  0xab, 0x34, 0x12, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  std::memcpy(expected + 12, descriptor, 18);
  expected[32] = 1;
  expected[34] = 1;
  expected[40] = 3;
  expected[44] = 1;
  EXPECT_EQ(std::memcmp(info, expected, sizeof info), 0);
  uint8_t small[16];
  // 16 bytes cannot hold the 64 byte answer. The null context does no harm, as the size alone
  // settles this call.
  EXPECT_EQ(query(nullptr, nullptr, small, sizeof small, &returned), STATUS_BUFFER_TOO_SMALL);
  // Word 20 answers true, word 15 success, the others of the routine range fail.
  EXPECT_EQ(reinterpret_cast<BOOLEAN (*)(PVOID)>(words[20])(nullptr), TRUE);
  EXPECT_EQ(reinterpret_cast<NTSTATUS (*)(PVOID)>(words[15])(nullptr), STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<NTSTATUS (*)(PVOID)>(words[4])(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(words[37], 0u);
}

TEST_F(VirtualUsbTest, TheUsbdiInterfaceAndTheDeviceTexts) {
  alignas(8) uint8_t usbdi[kUsbdiInterfaceSize];
  ASSERT_EQ(queryInterface(USB_BUS_INTERFACE_USBDI_GUID, sizeof usbdi, 3, usbdi), STATUS_SUCCESS);
  uint64_t words[12];
  std::memcpy(words, usbdi, sizeof words);
  // 12 words of 8 bytes are 96 (0x60), and version 3 above them gives 0x30060.
  EXPECT_EQ(words[0], uint64_t(96) | uint64_t(3) << 16);
  EXPECT_EQ(words[6], 0u);  // no isochronous submission
  EXPECT_EQ(reinterpret_cast<BOOLEAN (*)(PVOID)>(words[8])(nullptr), TRUE);
  ULONG flags = 0;
  USHORT vendor = 0, device = 0;
  auto type = reinterpret_cast<PUSB_BUSIFFN_QUERY_CONTROLLER_TYPE>(words[11]);
  // The outputs passed as null are optional and are skipped.
  EXPECT_EQ(type(nullptr, &flags, &vendor, &device, nullptr, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(flags, 12u);
  EXPECT_EQ(vendor, 3);
  EXPECT_EQ(device, 32);
  // Too small a buffer for the interface: nothing written, status unchanged.
  EXPECT_EQ(queryInterface(USB_BUS_INTERFACE_USBDI_GUID, 40, 3, usbdi), STATUS_NOT_SUPPORTED);

  struct TextCase {
    DEVICE_TEXT_TYPE type;
    std::u16string text;
  };
  for (const TextCase& c : {TextCase{DeviceTextLocationInformation, u"Velora Bus"},
                            TextCase{DeviceTextDescription, u"USB\\VID_ABCD&PID_1234"}}) {
    ULONG_PTR information = 0;
    ASSERT_EQ(pnp(IRP_MN_QUERY_DEVICE_TEXT,
                  [&](IO_STACK_LOCATION* l) { l->Parameters.QueryDeviceText.DeviceTextType = c.type; }, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(information)), c.text);
    // The text comes back in pool memory that belongs to the asker, who must free it.
    ExFreePool(reinterpret_cast<PVOID>(information));
  }
  ULONG_PTR information = 0;
  ASSERT_EQ(pnp(IRP_MN_QUERY_ID, [](IO_STACK_LOCATION* l) { l->Parameters.QueryId.IdType = BusQueryCompatibleIDs; },
                &information),
            STATUS_SUCCESS);
  const auto* ids = reinterpret_cast<const char16_t*>(information);
  EXPECT_EQ(std::u16string(ids), u"USB\\Class_FF");
  // The ids stand one after the other, each with its terminator: the first has 12 characters, so
  // the second starts at 13.
  EXPECT_EQ(std::u16string(ids + 13), u"USB\\COMPAT_VID_ABCD");
  ExFreePool(reinterpret_cast<PVOID>(information));
}

TEST_F(VirtualUsbTest, StoppingAForwardedDeviceCancelsEveryQueuedRequest) {
  auto* twin = new XhciWindowsEndpoint();
  // This reference keeps the endpoint alive past stop(), so that its fields can still be checked
  // at the end.
  _Ptr<XhciWindowsEndpoint> hold(twin);
  ASSERT_EQ(twin->device->create("USB\\VID_ABCD&PID_5678", nullptr, 0, "",
                                 _Delegate<int32_t(IRP*)>([](IRP*) { return 0; })),
            0);
  ASSERT_TRUE(reached(*twin->device));
  twin->addPipe(new XhciWindowsPipe(twin, nullptr));
  twin->addPipe(new XhciWindowsPipe(twin, nullptr));
  // The URB, event and status block are written when the IRP completes, so they stay in place
  // until the wait below has returned.
  struct Request {
    URB_HEADER urb{sizeof(URB_HEADER), 0, 0, nullptr, 0};
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
  };
  Request requests[3];
  for (int i = 0; i < 3; ++i) {
    Request& r = requests[i];
    KeInitializeEvent(&r.done, NotificationEvent, FALSE);
    IRP* irp = nt::newRequest(twin->device->pdo->deviceObject, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_PENDING);
    irp->UserEvent = &r.done;
    irp->UserIosb = &r.iosb;
    irp->Flags |= IRP_MANAGER_OWNED;
    // As the pipe's handler would have it: the request sits in its stack
    // location's view.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1 = &r.urb;
    // Pipe 0 gets requests 0 and 2, pipe 1 gets request 1: stopping has to empty a queue with
    // several entries and go on to the next pipe.
    ASSERT_TRUE(twin->pipes[i % 2]->queue(irp));
  }
  // stop() also takes the PDO down, which waits for Windows's removal, so the clock has to run
  // meanwhile.
  QXC::whileAdvancing(machine_, [&] { twin->stop(); });
  for (Request& r : requests) {
    KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, nullptr);
    // The same pair that the handler code 0x10220000 gives: the URB and the IRP both end as
    // cancelled.
    EXPECT_EQ(r.urb.Status, LONG(0xC0010000));
    EXPECT_EQ(r.iosb.Status, LONG(0xC0000120));
  }
  EXPECT_EQ(twin->device->destroyed, 1);
  EXPECT_EQ(twin->device->pdo, nullptr);
  // Null can be passed only because a stopped pipe refuses before it looks at the request.
  EXPECT_FALSE(twin->pipes[0]->queue(nullptr));  // a stopped pipe takes nothing
}

}  // namespace
}  // namespace orvane_test
