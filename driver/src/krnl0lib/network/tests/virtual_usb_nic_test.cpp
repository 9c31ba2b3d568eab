// The I210 opened by name in shared or monitor mode is also shown to Windows
// as a USB network device: its identity and descriptors, bulk OUT records
// that reach the wire as frames, frames from the wire in bulk IN transfers,
// and the pending requests that its close completes.
#include "cpl/tests/reported.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "network_app_nic_fixture.h"
#include "nt/pnp.h"
#include "nt/status.h"
#include "nt/usb_net_class.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Transfer = nt::UsbNetClassDriver::Transfer;

// Drives the virtual USB device from Windows's side and from the wire. The VirtualUsbNic fixture
// attaches a recording station to the wire, opens the I210, finds the device node that appears and
// puts a class driver on it. OUT data goes through out and is looked for at the station; IN
// transfers are submitted, then filled by inject or by a frame the real-time side sends. A test
// must call open before it uses host_, and the adapter is closed before the station is detached.
constexpr char16_t kHardwareId[] = u"USB\\VID_ABCD&PID_1234";
// The same values the device hands out as pipe handles when a configuration or interface is
// selected.
constexpr uintptr_t kOutPipe = 4, kInPipe = 5;
constexpr uint16_t kTestType = 0x88B5;
constexpr int32_t kUser = QXF_USER_EXEC;
// The 02 in the first byte marks a locally administered unicast address, here and in kWindowsMac.
const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const uint8_t kWindowsMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x57};
// Differs from the DE AD BE EF the device writes in its own records, so the OUT tests show that
// the trailer's value does not matter.
const uint8_t kAnyTrailer[4] = {0x12, 0x34, 0x56, 0x78};

// A frame of length bytes from src to dst, numbered n in its payload.
Bytes frame(const uint8_t* dst, const uint8_t* src, size_t length, uint8_t n) {
  // Length must be at least 14, the size of the Ethernet header. Payload byte i holds n + i, so
  // with n = 1 the first one, at offset 14, is 15.
  Bytes f(length, 0);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = uint8_t(kTestType >> 8);
  f[13] = uint8_t(kTestType);
  for (size_t i = 14; i < length; ++i) f[i] = uint8_t(n + i);
  return f;
}

// The header is taken as given and not derived from body, so that a case can set 0x8000 or a
// length of 0.
Bytes record(uint16_t header, const Bytes& body) {
  Bytes r{uint8_t(header >> 8), uint8_t(header)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

Bytes withTrailer(Bytes f) {
  f.insert(f.end(), kAnyTrailer, kAnyTrailer + 4);
  return f;
}

// A station on the wire that keeps what reaches it.
class WirePort : public net::SwitchPort {
 public:
  // The bytes are copied under the lock, so the test can look at the list while frames are still
  // arriving.
  void deliver(const uint8_t* frame, uint32_t length) override {
    std::lock_guard guard(lock_);
    frames_.emplace_back(frame, frame + length);
  }
  // Returns a copy, which the caller can compare after the lock is released.
  std::vector<Bytes> frames() {
    std::lock_guard guard(lock_);
    return frames_;
  }
  size_t count() {
    std::lock_guard guard(lock_);
    return frames_.size();
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> frames_;
};

class VirtualUsbNic : public NetworkAppNic {
 protected:
  void SetUp() override {
    NetworkAppNic::SetUp();
    port_ = wire_.attach(&station_);
  }
  void TearDown() override {
    // Closed first, so that the adapter is gone from the wire before the station and the base
    // fixture are taken down.
    close();
    wire_.detach(port_);
    NetworkAppNic::TearDown();
  }

  // Opens the I210 with flags and finds the device Windows enumerated.
  void open(int32_t flags) {
    {
      win32::ProcessThread in(*app_);
      QXNetworkAdapterConfig c = config(64);
      c.configFlags = QX_NETWORK_PROMISCUOUS;
      // The open does not wait for the link, so the loop below polls bit 0 of linkState up to 5000
      // times, 1 ms apart.
      ASSERT_EQ(::QX_openNetworkAdapter(&handle_, kDevice, &c, flags | QXF_NO_LINK_WAIT), 0) << reports();
      // Frames on the wire reach the adapter once its link is up.
      QXNetworkAdapterState state{};
      state.structSize = sizeof state;
      for (int i = 0; i < 5000 && (state.linkState & 1) == 0; ++i) {
        ASSERT_EQ(::QX_getNetworkAdapterState(handle_, &state, 0), 0);
        usleep(1000);
      }
      ASSERT_EQ(state.linkState & 1, 1u) << "the link came up";
    }
    // Each try stores its result in node_, so node_ is set once the wait succeeds.
    ASSERT_TRUE(QXC::eventually([&] { return (node_ = findDevice()) != nullptr; })) << reports();
    windows_.pnp().waitIdle();
    host_ = std::make_unique<nt::UsbNetClassDriver>(node_->pdo);
  }
  void close() {
    // A handle of 0 means nothing is open. This lets a test close the adapter itself, and TearDown
    // call close again or after a failed open.
    if (handle_ == 0) return;
    win32::ProcessThread in(*app_);
    EXPECT_EQ(::QX_closeNetwork(handle_, 0), 0) << reports();
    handle_ = 0;
  }
  nt::DeviceNode* findDevice() {
    for (nt::DeviceNode* n : windows_.pnp().nodes()) {
      // The list of ids is checked for emptiness before its first entry is read. Removed nodes are
      // passed over, since the list may still hold them; the closing test relies on this to see
      // the device gone.
      if (!n->hardwareIds.empty() && n->hardwareIds[0] == kHardwareId && n->state != nt::DeviceNode::State::Removed) {
        return n;
      }
    }
    return nullptr;
  }

  // Puts a frame on the wire, towards the I210.
  void inject(const Bytes& f) { wire_.transmit(port_, f.data(), uint32_t(f.size())); }
  // Waits until n frames reached the wire station.
  bool wireHas(size_t n) { return QXC::eventually([&] { return station_.count() >= n; }); }
  // Sends an OUT transfer; its URB status and request status.
  std::pair<LONG, NTSTATUS> out(const Bytes& data, bool throughMdl = false) {
    Transfer t;
    nt::UsbNetClassDriver::bulk(t, kOutPipe, data, false, throughMdl);
    const NTSTATUS status = host_->call(t);
    return {t.urb.header.Status, status};
  }
  // The bytes of a completed IN transfer.
  static Bytes received(Transfer& t) {
    // After completion TransferBufferLength is the number of bytes delivered, not the size asked
    // for: a buffer of 2048 that receives a frame of 60 gives 66.
    return Bytes(t.buffer.begin(), t.buffer.begin() + t.urb.bulk.TransferBufferLength);
  }

  WirePort station_;
  // The number the switch gave the station; inject sends from this port and TearDown detaches it.
  int port_ = -1;
  int32_t handle_ = 0;
  // Borrowed from the list of Windows's device nodes, not owned here; valid once open has found
  // the device.
  nt::DeviceNode* node_ = nullptr;
  std::unique_ptr<nt::UsbNetClassDriver> host_;
};

TEST_F(VirtualUsbNic, WindowsSeesTheDescriptorsIdentityOfAnEthernetEmulationDevice) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  // The ids run from the most specific to the most general, and 02, 0C and 07 are the class bytes
  // of the interface descriptor below.
  EXPECT_EQ(node_->compatibleIds, (std::vector<std::u16string>{u"USB\\Class_02&SubClass_0C&Prot_07",
                                                               u"USB\\Class_02&SubClass_0C", u"USB\\Class_02"}));
  // The instance id names the I210's node, with no separator Windows would
  // read as a path.
  const std::u16string& instance = node_->instanceId;
  // Checked first because front and back need a string that is not empty.
  ASSERT_GE(instance.size(), 3u);
  EXPECT_EQ(instance.front(), u'{');
  EXPECT_EQ(instance.back(), u'}');
  EXPECT_EQ(instance.find(u'\\'), std::u16string::npos);
  EXPECT_EQ(instance.find(u'#'), std::u16string::npos);
  EXPECT_NE(instance.find(u"VEN_8086&DEV_1533"), std::u16string::npos);

  // Bytes 8 to 11, CD AB 34 12, are the vendor and product numbers low byte first and must agree
  // with kHardwareId. Bytes 14 to 16 name strings 1, 2 and 3.
  const Bytes device{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xCD,
                     0xAB, 0x34, 0x12, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  // The total length in bytes 2 and 3 is 0x0020 = 32: 9 for the configuration, 9 for the interface
  // and 7 for each of the two endpoints. The endpoints' packet size 00 02 is 0x0200 = 512.
  const Bytes configuration{0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                            0x00, 0x00, 0x02, 0x02, 0x0C, 0x07, 0x00, 0x07, 0x05, 0x01, 0x02,
                            0x00, 0x02, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
  const Bytes languages{0x04, 0x03, 0x09, 0x04};
  struct Case {
    const char* what;
    UCHAR type;
    UCHAR index;
    ULONG asked;
    Bytes expected;
  };
  // The answer is the shorter of what is asked and what exists: 255 asked of the configuration
  // gives 32 bytes, 8 asked of the device gives 8. A descriptor type the device lacks still
  // succeeds, with no bytes.
  const Case cases[] = {
      {"device", 1, 0, 64, device},
      {"device, first 8 bytes", 1, 0, 8, Bytes(device.begin(), device.begin() + 8)},
      {"configuration header", 2, 0, 9, Bytes(configuration.begin(), configuration.begin() + 9)},
      {"configuration by its total length", 2, 0, 32, configuration},
      {"configuration, more asked than there is", 2, 0, 255, configuration},
      {"language list", 3, 0, 255, languages},
      {"string 1 answers the language list", 3, 1, 255, languages},
      {"string 3 answers the language list", 3, 3, 255, languages},
      {"string, 2 bytes", 3, 2, 2, Bytes(languages.begin(), languages.begin() + 2)},
      {"no such descriptor", 6, 0, 64, Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transfer t;
    nt::UsbNetClassDriver::describe(t, c.type, c.index, c.asked);
    ASSERT_EQ(host_->call(t), STATUS_SUCCESS);
    EXPECT_EQ(t.urb.header.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(t.buffer.begin(), t.buffer.begin() + t.urb.descriptor.TransferBufferLength), c.expected);
  }
}

TEST_F(VirtualUsbNic, SelectingTheConfigurationOrTheInterfaceNamesBothBulkPipes) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  struct Case {
    USHORT function;
    ULONG maxTransfer;
  };
  // The two functions fill the same interface record but report different maximum transfer sizes.
  for (const Case c : {Case{URB_FUNCTION_SELECT_CONFIGURATION, 0x100000}, Case{URB_FUNCTION_SELECT_INTERFACE, 0x10000}}) {
    SCOPED_TRACE(c.function);
    Transfer t;
    // Filled with a value other than zero, so that a field the device leaves unwritten fails the
    // checks, also where 0 is expected.
    std::memset(t.urb.space, 0xEE, sizeof t.urb.space);
    USBD_INTERFACE_INFORMATION* info = nullptr;
    const uint8_t descriptor[9] = {};
    if (c.function == URB_FUNCTION_SELECT_CONFIGURATION) {
      // A pointer that is not null asks for configuring; Windows uses a null one to unconfigure.
      // The descriptor's bytes are all zero, and the request is still expected to succeed.
      t.urb.selectConfiguration.ConfigurationDescriptor = const_cast<uint8_t*>(descriptor);
      info = &t.urb.selectConfiguration.Interface;
      // Beyond the offset of Interface come 24 bytes of interface fields and 24 for each of two
      // pipes, 72 in all. The length has to count the second pipe, for which the structure itself
      // declares no room.
      t.urb.header.Length = USHORT(offsetof(URB_SELECT_CONFIGURATION, Interface) + 24 + 2 * 24);
    } else {
      auto* select = reinterpret_cast<URB_SELECT_INTERFACE*>(&t.urb);
      info = &select->Interface;
      t.urb.header.Length = USHORT(offsetof(URB_SELECT_INTERFACE, Interface) + 24 + 2 * 24);
    }
    t.urb.header.Function = c.function;
    ASSERT_EQ(host_->call(t), STATUS_SUCCESS);
    EXPECT_EQ(t.urb.header.Status, USBD_STATUS_SUCCESS);
    if (c.function == URB_FUNCTION_SELECT_CONFIGURATION) {
      EXPECT_EQ(t.urb.selectConfiguration.ConfigurationHandle, reinterpret_cast<void*>(2));
    }
    EXPECT_EQ(info->InterfaceNumber, 0);
    EXPECT_EQ(info->AlternateSetting, 0);
    EXPECT_EQ(info->Class, 2);
    EXPECT_EQ(info->SubClass, 12);
    EXPECT_EQ(info->Protocol, 7);
    EXPECT_EQ(info->InterfaceHandle, reinterpret_cast<void*>(3));
    ASSERT_EQ(info->NumberOfPipes, 2u);
    // Bit 7 of an endpoint address marks the direction IN, so handle 4 is the OUT pipe and handle
    // 5 the IN pipe.
    const uint8_t endpoints[2] = {0x01, 0x81};
    for (int i = 0; i < 2; ++i) {
      // Pipes is declared with one element; the second record follows it in the block, so it is
      // reached through a pointer to the first.
      const USBD_PIPE_INFORMATION& p = (&info->Pipes[0])[i];
      EXPECT_EQ(p.MaximumPacketSize, 512);
      EXPECT_EQ(p.EndpointAddress, endpoints[i]);
      EXPECT_EQ(p.Interval, 0);
      EXPECT_EQ(p.PipeType, UsbdPipeTypeBulk);
      EXPECT_EQ(p.PipeHandle, reinterpret_cast<void*>(uintptr_t(4 + i)));
      EXPECT_EQ(p.MaximumTransferSize, c.maxTransfer);
    }
  }
  // A request block too short for the two pipes is refused, not written past.
  Transfer shortOne;
  shortOne.urb.header.Function = URB_FUNCTION_SELECT_INTERFACE;
  shortOne.urb.header.Length = USHORT(offsetof(URB_SELECT_INTERFACE, Interface) + 24 + 24);
  // These 24 bytes are where the second pipe would be written, and lie outside the length the
  // block states.
  std::memset(shortOne.urb.space + shortOne.urb.header.Length, 0xEE, 24);
  EXPECT_NE(host_->call(shortOne), STATUS_SUCCESS);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(shortOne.urb.space[shortOne.urb.header.Length + i], 0xEE);
  // The class driver's own configuration walk gets the same pipes, and a
  // class request to the interface succeeds.
  ASSERT_TRUE(host_->configure());
  EXPECT_EQ(host_->outPipe, kOutPipe);
  EXPECT_EQ(host_->inPipe, kInPipe);
  Transfer classRequest;
  classRequest.urb.header.Length = sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  classRequest.urb.header.Function = URB_FUNCTION_CLASS_INTERFACE;
  // A value that is not success, so the check below passes only if the device writes the status
  // itself.
  classRequest.urb.header.Status = 0x1234;
  EXPECT_EQ(host_->call(classRequest), STATUS_SUCCESS);
  EXPECT_EQ(classRequest.urb.header.Status, USBD_STATUS_SUCCESS);
}

// Request blocks that do not hold what they name are refused, and nothing is
// written or read past them; unconfiguring needs no interface record.
TEST_F(VirtualUsbNic, MalformedRequestsAreRefusedAndUnconfiguringSucceeds) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  struct Case {
    const char* what;
    std::function<void(Transfer&)> fill;
  };
  // Each case spoils one thing in a request. Length is cut to the bare header where the fields
  // behind it are needed, and the transfer through a descriptor list claims 4096 bytes while the
  // list describes a buffer of 16.
  const Case cases[] = {
      {"a bulk transfer without a buffer",
       [](Transfer& t) {
         nt::UsbNetClassDriver::bulk(t, kOutPipe, Bytes(16, 0), false);
         t.urb.bulk.TransferBuffer = nullptr;
       }},
      {"a bulk request block shorter than its record",
       [](Transfer& t) {
         nt::UsbNetClassDriver::bulk(t, kInPipe, Bytes(16, 0), true);
         t.urb.header.Length = sizeof(URB_HEADER);
       }},
      {"a bulk transfer longer than its descriptor list",
       [](Transfer& t) {
         nt::UsbNetClassDriver::bulk(t, kInPipe, Bytes(16, 0), true, true);
         t.urb.bulk.TransferBufferLength = 4096;
       }},
      {"a descriptor request without a buffer",
       [](Transfer& t) {
         nt::UsbNetClassDriver::describe(t, 1, 0, 18);
         t.urb.descriptor.TransferBuffer = nullptr;
       }},
      {"a select-interface block without room for the pipes",
       [](Transfer& t) {
         t.urb.header.Function = URB_FUNCTION_SELECT_INTERFACE;
         t.urb.header.Length = sizeof(URB_HEADER);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Transfer t;
    c.fill(t);
    // A refusal must show in both places: the status of the request and the status in the request
    // block.
    EXPECT_EQ(host_->call(t), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.urb.header.Status, USBD_STATUS_ERROR_BUSY);
  }
  Transfer unconfigure;
  unconfigure.urb.header.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // The block ends exactly where the interface record would begin, so the fill value behind it
  // must remain.
  unconfigure.urb.header.Length = USHORT(offsetof(URB_SELECT_CONFIGURATION, Interface));
  std::memset(unconfigure.urb.space + unconfigure.urb.header.Length, 0xEE, 64);
  EXPECT_EQ(host_->call(unconfigure), STATUS_SUCCESS);
  EXPECT_EQ(unconfigure.urb.header.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(unconfigure.urb.space[unconfigure.urb.header.Length], 0xEE);
  // The device still works.
  const Bytes f = frame(kPeer, kWindowsMac, 60, 1);
  // 64 is the frame of 60 and its trailer of 4. The frame reaching the wire shows that the refused
  // requests left the OUT side working.
  EXPECT_EQ(out(record(64, withTrailer(f))).second, STATUS_SUCCESS);
  ASSERT_TRUE(wireHas(1));
  EXPECT_EQ(station_.frames(), std::vector<Bytes>{f});
}

// Every case ends with a marker frame, so that what did not reach the wire
// is seen missing once the marker arrived.
TEST_F(VirtualUsbNic, BulkOutRecordsReachTheWireAsFrames) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  const Bytes full = frame(kPeer, kWindowsMac, 1514, 1);
  const Bytes a = frame(kPeer, kWindowsMac, 60, 2);
  const Bytes b = frame(kPeer, kWindowsMac, 342, 3);
  const Bytes big = frame(kPeer, kWindowsMac, 4000, 4);
  // Builds a well-formed record: a frame of 1514 gets the header value 1518.
  auto plain = [](const Bytes& f) { return record(uint16_t(f.size() + 4), withTrailer(f)); };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // 66 + 348 = 414 bytes. The split at 40 used below leaves the header and 38 bytes of the first
  // frame in the first transfer.
  const Bytes twoRecords = join({plain(a), plain(b)});
  struct Case {
    const char* what;
    std::vector<Bytes> transfers;
    std::vector<Bytes> expected;
    bool throughMdl;
  };
  // In the command case the record of a behind it is lost as well, since a command ends its
  // transfer. In the last case the first transfer ends with one header byte of a; the reader must
  // keep it for the next transfer, which gives b, a, b.
  const std::vector<Case> cases = {
      {"one record of length 1518", {plain(full)}, {full}, false},
      {"two records in one transfer", {twoRecords}, {a, b}, false},
      {"two records, buffer given by a descriptor list", {twoRecords}, {a, b}, true},
      {"a command ends the transfer", {join({record(0x8000 | 64, Bytes(64, 0)), plain(a)})}, {}, false},
      {"a record of length 0 sends nothing", {join({record(0, {}), plain(b)})}, {b}, false},
      {"a record split over two transfers",
       {Bytes(twoRecords.begin(), twoRecords.begin() + 40), Bytes(twoRecords.begin() + 40, twoRecords.end())},
       {a, b},
       false},
      {"a record larger than a packet is skipped", {join({plain(big), plain(a)})}, {a}, false},
      {"a header cut by the end of the transfer",
       {join({plain(b), Bytes(twoRecords.begin(), twoRecords.begin() + 1)}),
        Bytes(twoRecords.begin() + 1, twoRecords.end())},
       {b, a, b},
       false},
  };
  uint8_t marker = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The station keeps the frames of earlier cases, so each case counts from here and removes the
    // older ones before comparing.
    const size_t before = station_.count();
    for (const Bytes& transfer : c.transfers) {
      const auto [urbStatus, status] = out(transfer, c.throughMdl);
      EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    // Each case gets a marker with a payload of its own, from 0x81 on, so a marker cannot be taken
    // for that of another case.
    const Bytes end = frame(kPeer, kWindowsMac, 64, ++marker);
    ASSERT_EQ(out(plain(end)).second, STATUS_SUCCESS);
    // Waits for the expected frames and the marker. A frame that should not have been sent would
    // stand before the marker and fail the comparison.
    ASSERT_TRUE(wireHas(before + c.expected.size() + 1));
    std::vector<Bytes> got = station_.frames();
    got.erase(got.begin(), got.begin() + long(before));
    std::vector<Bytes> expected = c.expected;
    expected.push_back(end);
    EXPECT_EQ(got, expected);
  }
}

TEST_F(VirtualUsbNic, AFrameFromTheWireReachesWindowsAsOneRecord) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  const Bytes f = frame(kWindowsMac, kPeer, 60, 7);
  // The header is written high byte first: 60 + 4 = 0x0040 reads 00 40.
  Bytes expected{0x00, 0x40};
  expected.insert(expected.end(), f.begin(), f.end());
  expected.insert(expected.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_EQ(expected.size(), 66u);

  for (bool throughMdl : {false, true}) {
    SCOPED_TRACE(throughMdl ? "descriptor list" : "buffer address");
    Transfer t;
    nt::UsbNetClassDriver::bulk(t, kInPipe, Bytes(2048, 0xCC), true, throughMdl);
    // Submitted before any frame is on the wire, so the request must stay pending until inject
    // supplies one.
    EXPECT_EQ(host_->submit(t), STATUS_PENDING);
    inject(f);
    ASSERT_TRUE(t.wait(60000));
    EXPECT_EQ(t.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(t.urb.header.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(received(t), expected);
  }

  // In transfers of 24 bytes the record comes in pieces: 24 + 24 + 18.
  std::vector<std::unique_ptr<Transfer>> pieces;
  // Each transfer is allocated on its own, so its address stays the same while the vector grows
  // and the request is pending.
  for (int i = 0; i < 3; ++i) {
    pieces.push_back(std::make_unique<Transfer>());
    nt::UsbNetClassDriver::bulk(*pieces.back(), kInPipe, Bytes(24, 0xCC), true);
    EXPECT_EQ(host_->submit(*pieces.back()), STATUS_PENDING);
  }
  // One frame must complete all three transfers, in the order they were submitted, because the
  // pieces are joined in that order.
  inject(f);
  Bytes joined;
  for (auto& t : pieces) {
    ASSERT_TRUE(t->wait(60000));
    EXPECT_EQ(t->iosb.Status, STATUS_SUCCESS);
    const Bytes part = received(*t);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  // 66 - 24 - 24 = 18: the last transfer is completed short and does not wait for another frame to
  // fill it.
  EXPECT_EQ(received(*pieces.back()).size(), 18u);
  EXPECT_EQ(joined, expected);
}

// Frames wait for Windows in packets of the device's pool of 1024; beyond
// that they are dropped for Windows, and the real-time stack still gets
// every one.
TEST_F(VirtualUsbNic, FramesBeyondThePoolForWindowsAreDroppedWhileTheStackGetsThem) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  constexpr int kPool = 1024, kBeyond = 8;
  // The number takes two bytes, high byte first, because the highest one, 1031, does not fit in
  // one.
  auto numbered = [](int n) {
    Bytes f = frame(kWindowsMac, kPeer, 60, 0);
    f[14] = uint8_t(n >> 8);
    f[15] = uint8_t(n);
    return f;
  };
  // Cleared first, so that the report looked for below comes from this test.
  QXC::ReportedErrors::clear();
  {
    win32::ProcessThread in(*app_);
    // The handle queues frames for the application from its first receive on.
    QXNetworkPacket none{24, 0, 0, 0};
    // Nothing has been put on the wire yet, so this receive must return the code expected here
    // instead of a packet.
    ASSERT_EQ(::QX_recvNetworkPacket(handle_, &none, kUser | QXF_NO_CHECK), 0x170B0000);
    // Each frame is received and released before the next is put on the wire, so the application
    // holds one packet at a time while those for Windows pile up. Of the 1032 frames, the last 8
    // find the pool used up.
    for (int n = 0; n < kPool + kBeyond; ++n) {
      inject(numbered(n));
      QXNetworkPacket p{24, 0, 0, 0};
      int32_t code = 0;
      // The frame takes time to arrive, so the receive is repeated up to 100000 times with 20
      // microseconds between tries, at least two seconds in all.
      for (int tries = 0; tries < 100000 && (code = ::QX_recvNetworkPacket(handle_, &p, kUser | QXF_NO_CHECK)) != 0;
           ++tries) {
        usleep(20);
      }
      ASSERT_EQ(code, 0) << "frame " << n << " reached the stack";
      ASSERT_EQ(p.length, 60) << "frame " << n;
      ASSERT_EQ(::QX_releaseNetworkPacket(handle_, &p, kUser), 0);
    }
  }
  EXPECT_TRUE(QXC::_reported(0x104E0000, "Packet dropped")) << reports();
  // Windows gets the first 1024, in order; the rest are gone.
  for (int n = 0; n < kPool; ++n) {
    // No IN transfer was submitted while the frames came in, so each one here takes the oldest
    // waiting frame, from number 0 to 1023.
    Transfer t;
    nt::UsbNetClassDriver::bulk(t, kInPipe, Bytes(2048, 0), true);
    ASSERT_EQ(host_->call(t), STATUS_SUCCESS) << n;
    const Bytes r = received(t);
    ASSERT_EQ(r.size(), 66u);
    // Cuts off the header of 2 bytes and the trailer of 4, leaving the frame of 60.
    ASSERT_EQ(Bytes(r.begin() + 2, r.end() - 4), numbered(n));
  }
  // With the pool back, the next frame goes through again.
  Transfer t;
  nt::UsbNetClassDriver::bulk(t, kInPipe, Bytes(2048, 0), true);
  // Pending means that no frame is waiting any more: numbers 1024 to 1031 were not kept for later.
  EXPECT_EQ(host_->submit(t), STATUS_PENDING);
  // A number outside the range used above, so an old frame cannot pass for this one.
  inject(numbered(4321));
  ASSERT_TRUE(t.wait(60000));
  const Bytes r = received(t);
  ASSERT_EQ(r.size(), 66u);
  EXPECT_EQ(Bytes(r.begin() + 2, r.end() - 4), numbered(4321));
}

TEST_F(VirtualUsbNic, ClosingTheAdapterCompletesEveryPendingRequestAsCancelled) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_PASS_THROUGH));
  std::vector<std::unique_ptr<Transfer>> pending;
  for (int i = 0; i < 5; ++i) {
    pending.push_back(std::make_unique<Transfer>());
    // Transfers 1 and 3 give their buffer by a descriptor list and the others by address, so the
    // close has to complete both kinds.
    nt::UsbNetClassDriver::bulk(*pending.back(), kInPipe, Bytes(2048, 0), true, i % 2 == 1);
    EXPECT_EQ(host_->submit(*pending.back()), STATUS_PENDING);
  }
  // Closes with all five requests outstanding. It also sets handle_ to 0, so the close in TearDown
  // does nothing.
  close();
  for (auto& t : pending) {
    ASSERT_TRUE(t->wait(60000));
    // The request block and the request carry different codes for a cancelled transfer, and both
    // must be set.
    EXPECT_EQ(t->urb.header.Status, LONG(0xC0010000));
    EXPECT_EQ(t->iosb.Status, LONG(0xC0000120));
  }
  // The device has gone from Windows.
  EXPECT_TRUE(QXC::eventually([&] { return findDevice() == nullptr; }));
}

TEST_F(VirtualUsbNic, AMonitorSeesWhatTheRealTimeSideSendsButSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(open(QXF_MONITOR));
  Transfer in;
  // Submitted before anything is sent, so it takes the first frame Windows is given. Were
  // Windows's own frame handed back, it would land here and fail the comparison.
  nt::UsbNetClassDriver::bulk(in, kInPipe, Bytes(2048, 0), true);
  EXPECT_EQ(host_->submit(in), STATUS_PENDING);
  // Windows's frame completes at once and goes nowhere.
  const Bytes fromWindows = frame(kPeer, kWindowsMac, 64, 1);
  // 68 is the frame of 64 and its trailer of 4. Success alone does not show that the frame was
  // sent; the check of the station at the end settles that.
  const auto [urbStatus, status] = out(record(68, withTrailer(fromWindows)));
  EXPECT_EQ(urbStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The real-time side's frame goes to the wire and to Windows.
  Bytes sent;
  {
    win32::ProcessThread inApp(*app_);
    QXNetworkPacket p{24, 0, 0, 0};
    // The packet is requested first, then filled through pData and given its length, and only then
    // sent.
    ASSERT_EQ(::QX_requestNetworkPacket(handle_, &p, kUser), 0) << reports();
    sent = frame(kPeer, kStationMac, 64, 9);
    std::memcpy(reinterpret_cast<uint8_t*>(p.pData), sent.data(), sent.size());
    p.length = int32_t(sent.size());
    ASSERT_EQ(::QX_sendNetworkPacket(handle_, &p, kUser), 0) << reports();
  }
  ASSERT_TRUE(in.wait(60000));
  // 64 + 4 = 68 = 0x0044, high byte first.
  Bytes expected{0x00, 0x44};
  expected.insert(expected.end(), sent.begin(), sent.end());
  expected.insert(expected.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  EXPECT_EQ(received(in), expected);
  ASSERT_TRUE(wireHas(1));
  // Windows's frame was sent earlier than this one, so the single entry shows that it did not come
  // out ahead of it.
  EXPECT_EQ(station_.frames(), std::vector<Bytes>{sent});
}

}  // namespace
}  // namespace orvane_test
