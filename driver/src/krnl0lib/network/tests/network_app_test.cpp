// The network adapter functions from an application through the user-mode
// library, on an activated driver.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "hw/cpus.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/tests/activation_fixture.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/packetmemory.h"
#include "nt/mm.h"

#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

namespace orvane_test {
namespace {

// Sent with packet calls made for the application: pData is then an address in the application's
// own view of the frame, which differs from the kernel's packet->data.
constexpr int32_t kUser = QXF_USER_EXEC;
// Goes with calls where the error code is the expected answer, such as a receive on an empty
// handle or a release with a forged address.
constexpr int32_t kQuiet = QXF_NO_CHECK;
constexpr int kFramesEachWay = 10000;
// Stored high byte first at bytes 12 and 13 of the frame, so 0x88 comes before 0xB5.
constexpr uint16_t kEtherType = 0x88B5;  // local experimental
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class NetworkApp : public ActivationFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, since activation by A needs the machine and the applications it
    // prepares.
    ActivationFixture::SetUp();
    activatedByA();
  }
};

// The first call that needs a real-time task comes from an application
// whose threads never targeted a processor: its proxy task runs on the
// default real-time processor, which starts for it.
TEST_F(NetworkApp, TheFirstTaskLevelCallStartsTheProcessorOfItsProxyTask) {
  // Declared before the process thread and therefore destroyed after it: the ticker on the
  // machine's clock is there for the whole time the application makes calls, the close included.
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  QXC::Cpus* cpus = QXC::Cpus::_current;
  ASSERT_NE(cpus, nullptr);
  // Zero here and one after the open prove that the open itself started the processor. Without
  // this check, one already booted during set-up would pass as well.
  EXPECT_EQ(cpus->bootedCount, 0);
  int32_t h = 0;
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = 8;
  c.sendPoolLength = 8;
  // A zero second argument asks for an adapter of its own; other tests pass an open handle there
  // to get a further handle on the same adapter.
  ASSERT_EQ(::QX_openNetworkAdapterEx(&h, 0, &c, 0), 0);
  EXPECT_NE(h, 0);
  EXPECT_EQ(cpus->bootedCount, 1);
  ASSERT_EQ(::QX_closeNetwork(h, 0), 0);
}

// An application that names a block of the driver's own memory as the place
// for a new handle gets an error from every open of both generations, and
// the block stays as it was: the handle is written with the application's
// own mode, also when the open runs in its proxy task.
TEST_F(NetworkApp, NoOpenWritesAHandleIntoDriverMemory) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  int32_t adapter = 0;
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = 8;
  c.sendPoolLength = 8;
  // A valid adapter, with its handle written to ordinary application memory, gives the VLAN open
  // below a right parent, so a bad parent cannot be the reason for its refusal.
  ASSERT_EQ(::QX_openNetworkAdapterEx(&adapter, 0, &c, 0), 0);
  auto* block = static_cast<uint8_t*>(QXC::_allocBlock(64));
  ASSERT_NE(block, nullptr);
  // The fill is not zero, so an open that fails but still stores a 0 as its handle changes the
  // block just as visibly as one that stores a real handle.
  std::memset(block, 0x5A, 64);
  auto* out = reinterpret_cast<int32_t*>(block);
  QXNetworkVlanConfig v{};
  v.structSize = sizeof v;
  v.id = 7;
  v.recvPoolLength = 8;
  v.sendPoolLength = 8;
  // Each open is kept as a callable with its name, so one loop can run them all and a failure
  // message tells which one it was.
  struct Case {
    const char* what;
    std::function<int()> open;
  };
  // The two opens by name ask for an adapter that does not exist and would fail with a good
  // pointer too. For them the untouched block is the telling part, because an error path may also
  // write the handle.
  const Case cases[] = {
      {"QX_openNetworkAdapter", [&] { return ::QX_openNetworkAdapter(out, "NoSuchAdapter", nullptr, 0); }},
      {"QX_openNetworkAdapterEx", [&] { return ::QX_openNetworkAdapterEx(out, 0, &c, 0); }},
      {"QX_openNetworkAdapterEx quiet", [&] { return ::QX_openNetworkAdapterEx(out, 0, &c, kQuiet); }},
      {"QX_openNetworkVlan", [&] { return ::QX_openNetworkVlan(out, adapter, &v, 0); }},
      {"QX_openAdapter", [&] { return ::QX_openAdapter(out, "NoSuchAdapter", 8, 8, 0); }},
      {"QX_openAdapterEx", [&] { return ::QX_openAdapterEx(out, 0, 8, 8, 0); }},
  };
  // The block is compared after each open and never refilled, so a changed byte is blamed on the
  // call that wrote it, and the assertion ends the test there.
  for (const Case& k : cases) {
    EXPECT_NE(k.open(), 0) << k.what;
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0x5A) << k.what << ": byte " << i;
  }
  QXC::_freeBlock(block);
  ASSERT_EQ(::QX_closeNetwork(adapter, 0), 0);
}

// A hostile application through every adapter function of both generations:
// its own handles with a block of driver memory for each record or out
// pointer, lengths out of range, and the adapter handles of another process.
// Every call answers with an error, the driver memory stays as it was, and
// the other process's adapter still works afterwards.
TEST_F(NetworkApp, EveryAdapterFunctionRefusesDriverMemoryBadLengthsAndOtherProcessesHandles) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  open(*b_);
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = 8;
  c.sendPoolLength = 8;
  int32_t theirs = 0, theirsOld = 0;
  {
    // The inner scope ends B's thread before A's begins, so both adapters of B are opened as B and
    // everything after it is called as A.
    win32::ProcessThread in(*b_);
    ASSERT_EQ(::QX_openNetworkAdapterEx(&theirs, 0, &c, 0), 0);
    // The old-style handle is opened on the new-style one, which is why the closes at the end take
    // theirsOld first and theirs second.
    ASSERT_EQ(::QX_openAdapterEx(&theirsOld, theirs, 8, 8, 0), 0);
  }
  // Held by pointer so that it can be ended in the middle of the test, before the same thread goes
  // on as a thread of B.
  auto inA = std::make_unique<win32::ProcessThread>(*a_);
  int32_t mine = 0, mineOld = 0;
  ASSERT_EQ(::QX_openNetworkAdapterEx(&mine, 0, &c, 0), 0);
  ASSERT_EQ(::QX_openAdapterEx(&mineOld, mine, 8, 8, 0), 0);
  auto* block = static_cast<uint8_t*>(QXC::_allocBlock(1024));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0x5A, 1024);
  // A block of driver memory that starts like a right record, so only the
  // address is wrong.
  const uint32_t packetSize = sizeof(QXNetworkPacket), stateSize = sizeof(QXNetworkAdapterState);
  // Only the first four bytes are rewritten, with the size the called function expects; the rest
  // keeps the 0x5A fill that intact() looks for.
  auto driverRecord = [&](uint32_t size) {
    std::memcpy(block, &size, 4);
    return static_cast<void*>(block);
  };
  // Starts at byte 4 because driverRecord() puts a record size into bytes 0 to 3. The cases that
  // pass a bare pointer use block + 8 or block + 64, so a write through one lands in the compared
  // range.
  auto intact = [&] {
    for (int i = 4; i < 1024; ++i) {
      if (block[i] != 0x5A) return false;
    }
    return true;
  };
  // These locals are proper application memory for the cases where the handle, the size or the
  // offset is the wrong part.
  QXNetworkPacket packet{};
  packet.structSize = sizeof packet;
  uint8_t parameter[64] = {};
  void* frame = nullptr;
  int32_t length = 0;
  uint64_t value = 0;
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  // In the module data cases, -1 tries a negative size, and offset 0x7FFFFFF0 with size 64 adds up
  // to 0x80000030, which no longer fits a signed 32-bit value. A bound check that simply adds the
  // two would wrap to a negative end.
  const Case cases[] = {
      {"request, record in driver memory",
       [&] { return ::QX_requestNetworkPacket(mine, static_cast<QXNetworkPacket*>(driverRecord(packetSize)), 0); }},
      {"release, record in driver memory",
       [&] { return ::QX_releaseNetworkPacket(mine, static_cast<QXNetworkPacket*>(driverRecord(packetSize)), 0); }},
      {"send, record in driver memory",
       [&] { return ::QX_sendNetworkPacket(mine, static_cast<QXNetworkPacket*>(driverRecord(packetSize)), 0); }},
      {"receive, record in driver memory",
       [&] { return ::QX_recvNetworkPacket(mine, static_cast<QXNetworkPacket*>(driverRecord(packetSize)), 0); }},
      {"send, frame address of driver memory", [&] {
         // Size and length are ordinary here, so the address is what has to be refused: the block
         // was never handed to the application as a frame.
         QXNetworkPacket p{};
         p.structSize = sizeof p;
         p.length = 60;
         p.pData = uint64_t(uintptr_t(block));
         return ::QX_sendNetworkPacket(mine, &p, kUser);
       }},
      {"send, length past the frame", [&] {
         // A real packet is requested first, so that address and record are right and the length
         // alone is wrong.
         QXNetworkPacket p{};
         p.structSize = sizeof p;
         if (int code = ::QX_requestNetworkPacket(mine, &p, kUser)) return code;
         // The largest positive 32-bit value passes a test for negative lengths and needs a check
         // against the room in the frame.
         p.length = 0x7FFFFFFF;
         // The send's code is kept while the packet is given back with an ordinary length, so that
         // this case leaves no packet out on the adapter for the later ones.
         const int code = ::QX_sendNetworkPacket(mine, &p, kUser);
         p.length = 60;
         ::QX_releaseNetworkPacket(mine, &p, kUser);
         return code;
       }},
      {"state, record in driver memory",
       [&] { return ::QX_getNetworkAdapterState(mine, static_cast<QXNetworkAdapterState*>(driverRecord(stateSize)), 0); }},
      {"statistic, value in driver memory",
       [&] { return ::QX_getNetworkStatistic(mine, 0, reinterpret_cast<uint64_t*>(block + 8), 0); }},
      {"command, parameter in driver memory",
       [&] { return ::QX_execNetworkCommand(mine, QX_NETWORK_GET_MAC_ADDRESS, block + 8, 0); }},
      {"module data, buffer in driver memory", [&] { return ::QX_readNetworkModuleData(mine, 0, block + 8, 64, 0); }},
      {"module data, size out of range", [&] { return ::QX_readNetworkModuleData(mine, 0, parameter, -1, 0); }},
      {"module data, offset out of range",
       [&] { return ::QX_readNetworkModuleData(mine, 0x7FFFFFF0, parameter, 64, 0); }},
      {"old request, out pointer in driver memory",
       [&] { return ::QX_requestPacket(mineOld, reinterpret_cast<void**>(block + 8), kUser); }},
      {"old receive, out pointer in driver memory",
       [&] { return ::QX_recvPacket(mineOld, reinterpret_cast<void**>(block + 8), kUser); }},
      {"old receive, length in driver memory",
       [&] { return ::QX_recvPacketEx(mineOld, &frame, reinterpret_cast<int32_t*>(block + 8), kUser); }},
      {"old send, frame of driver memory", [&] { return ::QX_sendPacket(mineOld, block + 64, 60, kUser); }},
      {"old release, frame of driver memory", [&] { return ::QX_releasePacket(mineOld, block + 64, kUser); }},
      {"old state, record in driver memory",
       [&] { return ::QX_getAdapterState(mineOld, reinterpret_cast<QXAdapterState*>(block + 8), 0); }},
      {"old command, parameter in driver memory",
       [&] { return ::QX_execAdapterCommand(mineOld, QX_NETWORK_GET_MAC_ADDRESS, block + 8, 0); }},
      {"their adapter: request", [&] { return ::QX_requestNetworkPacket(theirs, &packet, kUser); }},
      {"their adapter: receive", [&] { return ::QX_recvNetworkPacket(theirs, &packet, kUser); }},
      {"their adapter: state", [&] {
         QXNetworkAdapterState state{};
         state.structSize = sizeof state;
         return ::QX_getNetworkAdapterState(theirs, &state, 0);
       }},
      {"their adapter: statistic", [&] { return ::QX_getNetworkStatistic(theirs, 0, &value, 0); }},
      {"their adapter: command", [&] { return ::QX_execNetworkCommand(theirs, QX_NETWORK_GET_MAC_ADDRESS, parameter, 0); }},
      {"their adapter: module data", [&] { return ::QX_readNetworkModuleData(theirs, 0, parameter, 8, 0); }},
      {"their adapter: aggregate", [&] { return ::QX_aggregateNetworkAdapter(mine, theirs, 0); }},
      {"their adapter: VLAN", [&] {
         // The out pointer and the configuration are valid, so the foreign parent handle is the
         // reason left for a refusal.
         int32_t vlan = 0;
         QXNetworkVlanConfig v{};
         v.structSize = sizeof v;
         v.id = 9;
         v.recvPoolLength = 4;
         v.sendPoolLength = 4;
         return ::QX_openNetworkVlan(&vlan, theirs, &v, 0);
       }},
      {"their adapter: open on it", [&] {
         // Opening a further handle on an adapter is allowed within one application, as the frame
         // tests do with first_; here the parent belongs to B.
         int32_t h = 0;
         return ::QX_openNetworkAdapterEx(&h, theirs, &c, 0);
       }},
      {"their adapter: close", [&] { return ::QX_closeNetwork(theirs, 0); }},
      {"their old adapter: request", [&] { return ::QX_requestPacket(theirsOld, &frame, kUser); }},
      {"their old adapter: receive", [&] { return ::QX_recvPacketEx(theirsOld, &frame, &length, kUser); }},
      {"their old adapter: command", [&] { return ::QX_execAdapterCommand(theirsOld, QX_NETWORK_GET_MAC_ADDRESS, parameter, 0); }},
      {"their old adapter: close", [&] { return ::QX_closeAdapter(theirsOld); }},
  };
  // The block is checked after every call, also when the call returned an error, because a
  // function could write first and refuse afterwards.
  for (const Case& k : cases) {
    EXPECT_NE(k.call(), 0) << k.what;
    EXPECT_TRUE(intact()) << k.what << ": driver memory written";
  }
  QXC::_freeBlock(block);
  EXPECT_EQ(::QX_closeAdapter(mineOld), 0);
  EXPECT_EQ(::QX_closeNetwork(mine, 0), 0);
  // A's thread has to end before this thread can act for B.
  inA.reset();
  win32::ProcessThread other(*b_);
  // Their adapter still works and closes normally.
  QXNetworkAdapterState state{};
  state.structSize = sizeof state;
  // This would fail if one of A's calls on B's handles, the close above all, had taken effect in
  // spite of its error code.
  EXPECT_EQ(::QX_getNetworkAdapterState(theirs, &state, 0), 0);
  EXPECT_EQ(::QX_closeAdapter(theirsOld), 0);
  EXPECT_EQ(::QX_closeNetwork(theirs, 0), 0);
}

// Two handles on one virtual adapter in an application: frames both ways
// written and read in place through the application's view of the packets.
class NetworkAppFrames : public NetworkApp {
 protected:
  void SetUp() override {
    NetworkApp::SetUp();
    // A member and not a local, since it has to run through the test body and the closes in
    // TearDown as well.
    ticker_ = std::make_unique<QXC::Ticker>(machine_.clock(), QXC::Ticker::kSteps);
    // Ends with SetUp, so each test enters the application again with a ProcessThread of its own.
    win32::ProcessThread in(*a_);
    QXNetworkAdapterConfig c{};
    c.structSize = sizeof c;
    c.recvPoolLength = 8;
    c.sendPoolLength = 8;
    ASSERT_EQ(::QX_openNetworkAdapterEx(&first_, 0, &c, 0), 0);
    c.configFlags = QX_NETWORK_PROMISCUOUS;
    ASSERT_EQ(::QX_openNetworkAdapterEx(&second_, first_, &c, 0), 0);
    // Only the plain pointer is kept, which does not hold the object: it may be used as long as
    // its handle is open.
    firstObject_ = static_cast<QXC::KrnlNetworkAdapter*>(QXC::_handleSvc()->reference(first_).get());
    secondObject_ = static_cast<QXC::KrnlNetworkAdapter*>(QXC::_handleSvc()->reference(second_).get());
    ASSERT_TRUE(firstObject_ != nullptr && secondObject_ != nullptr);
  }
  void TearDown() override {
    {
      win32::ProcessThread in(*a_);
      // Zero means never opened or already closed by the test, and a second close would fail the
      // expectation. The second handle goes first because it was opened on the first.
      if (second_ != 0) EXPECT_EQ(::QX_closeNetwork(second_, 0), 0);
      if (first_ != 0) EXPECT_EQ(::QX_closeNetwork(first_, 0), 0);
    }
    // Stopped after the closes, which may need a running clock, and before the base fixture takes
    // down the machine it ticks for.
    ticker_.reset();
    NetworkApp::TearDown();
  }

  // Requests a packet on from for the application, writes a frame numbered
  // n into it through the application's address and sends it.
  static int32_t sendFrame(int32_t from, uint32_t n) {
    // The fields are the record size, the length and the frame address; the request fills in the
    // address.
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = ::QX_requestNetworkPacket(from, &p, kUser);
    if (code != 0) return code;
    auto* frame = reinterpret_cast<uint8_t*>(p.pData);
    // Clearing all 64 bytes leaves the source address at bytes 6 to 11 and the padding zero, so no
    // content of an earlier use of the packet is sent.
    std::memset(frame, 0, 64);
    std::memcpy(frame, kBroadcast, 6);
    frame[12] = uint8_t(kEtherType >> 8);
    frame[13] = uint8_t(kEtherType);
    // The number is in host byte order; the readers copy it out the same way, so no swap is
    // needed. The copy also avoids an unaligned access at offset 14.
    std::memcpy(frame + 14, &n, sizeof n);
    p.length = 64;
    // After a successful send the packet is no longer the caller's; the caller neither releases
    // nor touches it.
    return ::QX_sendNetworkPacket(from, &p, kUser);
  }
  // The packet the application holds under an application address, and its
  // kernel frame address.
  static QXC::Packet* heldPacket(QXC::KrnlNetworkQueue* object, uint64_t application) {
    // Looks in the packets lent to the application, by the frame's application address. Callers
    // check the result for null before they use it.
    return object->lent.find(application);
  }

  std::unique_ptr<QXC::Ticker> ticker_;
  int32_t first_ = 0, second_ = 0;
  QXC::KrnlNetworkAdapter* firstObject_ = nullptr;
  QXC::KrnlNetworkAdapter* secondObject_ = nullptr;
};

TEST_F(NetworkAppFrames, TenThousandFramesEachWayReadInPlaceThroughTheApplicationsView) {
  win32::ProcessThread in(*a_);
  QXNetworkPacket none{24, 0, 0, 0};
  ASSERT_EQ(::QX_recvNetworkPacket(first_, &none, kUser | kQuiet), 0x170B0000);
  ASSERT_EQ(::QX_recvNetworkPacket(second_, &none, kUser | kQuiet), 0x170B0000);
  // The pools are opened with a length of 8, so 10,000 rounds work only if each one gives its
  // packets back; a packet lost per round would soon make a request fail.
  for (uint32_t n = 0; n < kFramesEachWay; ++n) {
    // Each entry names the sender, the receiver and the receiver's kernel object, since a received
    // packet is lent out by the handle that received it.
    for (auto [from, to, at] : {std::tuple{first_, second_, secondObject_}, std::tuple{second_, first_, firstObject_}}) {
      ASSERT_EQ(sendFrame(from, n), 0) << n;
      QXNetworkPacket p{24, 0, 0, 0};
      // There is no retry: between two handles of one virtual adapter the frame is expected to be
      // there when the send returns.
      ASSERT_EQ(::QX_recvNetworkPacket(to, &p, kUser), 0) << n;
      QXC::Packet* packet = heldPacket(at, p.pData);
      ASSERT_NE(packet, nullptr);
      // The application reads the driver's own frame, at another address.
      ASSERT_NE(p.pData, reinterpret_cast<uint64_t>(packet->data)) << "a second mapping";
      const auto* frame = reinterpret_cast<const uint8_t*>(p.pData);
      uint32_t got = 0;
      std::memcpy(&got, frame + 14, sizeof got);
      ASSERT_EQ(got, n);
      ASSERT_EQ(p.length, 64);
      // The same 64 bytes read through both addresses show one frame mapped twice.
      ASSERT_EQ(std::memcmp(frame, packet->data, 64), 0);
      if (n == 0) {
        // Frames only: the packet's header is in no view of the application.
        EXPECT_EQ(at->views.toApplication(reinterpret_cast<uint8_t*>(packet)), 0u);
        EXPECT_EQ(at->views.toApplication(packet->data), p.pData);
      }
      ASSERT_EQ(::QX_releaseNetworkPacket(to, &p, kUser), 0) << n;
    }
  }
  // Empty again, so first_ got no copy of its own broadcasts. Such a copy would carry the same n
  // as the frame from second_ and pass the comparisons in the loop, but leave one frame over per
  // round.
  EXPECT_EQ(::QX_recvNetworkPacket(first_, &none, kUser | kQuiet), 0x170B0000);
  for (QXC::KrnlNetworkAdapter* object : {firstObject_, secondObject_}) {
    EXPECT_EQ(object->sendPool.freeCount(), object->sendPool.total);
    EXPECT_EQ(object->recvPool.freeCount(), object->recvPool.total);
    EXPECT_EQ(object->lent.count(), 0);
    // The views stay although no packet is out: they belong to the open handle and go when it
    // closes.
    EXPECT_GT(object->views.count(), 0);
  }
}

TEST_F(NetworkAppFrames, ForgedFrameAddressesAreRefusedAndTheDriversPacketsStayAsTheyWere) {
  win32::ProcessThread in(*a_);
  QXNetworkPacket held{24, 0, 0, 0};
  ASSERT_EQ(::QX_requestNetworkPacket(first_, &held, kUser), 0);
  QXC::Packet* packet = heldPacket(firstObject_, held.pData);
  ASSERT_NE(packet, nullptr);
  // A byte copy of the packet's header, compared after each forged call to catch any field changed
  // before the refusal.
  QXC::Packet before;
  std::memcpy(&before, packet, sizeof before);
  const int32_t freeBefore = firstObject_->sendPool.freeCount();
  uint64_t local = 0;
  // The addresses lie near the held frame but not at its start, outside the mapping, or in the
  // kernel. Only the exact address that was handed out may be accepted, so being inside the
  // mapping is not enough.
  const struct {
    const char* what;
    uint64_t address;
  } forged[] = {
      {"inside the mapping, inside the frame", held.pData + 1},
      {"inside the mapping, the controller's room in front of the frame", held.pData - QXC::kFrameHeadroom},
      {"inside the mapping, 2048 bytes further", held.pData + 2048},
      {"outside the mapping", reinterpret_cast<uint64_t>(&local)},
      {"the frame's kernel address", reinterpret_cast<uint64_t>(packet->data)},
      {"the packet's kernel header", reinterpret_cast<uint64_t>(packet)},
  };
  for (const auto& f : forged) {
    for (bool send : {false, true}) {
      QXNetworkPacket p{24, 60, f.address, 0};
      const int32_t code = send ? ::QX_sendNetworkPacket(first_, &p, kUser | kQuiet)
                                : ::QX_releaseNetworkPacket(first_, &p, kUser | kQuiet);
      EXPECT_EQ(code, 0x10060000) << f.what << (send ? " (send)" : " (release)");
      // A forged release that was taken for the real packet would raise this count by one.
      EXPECT_EQ(firstObject_->sendPool.freeCount(), freeBefore) << f.what;
      EXPECT_EQ(std::memcmp(&before, packet, sizeof before), 0) << f.what << ": the header is untouched";
    }
  }
  EXPECT_EQ(heldPacket(firstObject_, held.pData), packet) << "still the application's";
  // After twelve refused calls the real address still works once; the same address again is
  // refused with the forged addresses' code, as the packet is no longer lent.
  EXPECT_EQ(::QX_releaseNetworkPacket(first_, &held, kUser), 0);
  EXPECT_EQ(::QX_releaseNetworkPacket(first_, &held, kUser | kQuiet), 0x10060000) << "released twice";
  EXPECT_EQ(firstObject_->sendPool.freeCount(), firstObject_->sendPool.total);
}

TEST_F(NetworkAppFrames, ClosingTakesTheViewsOutOfTheApplication) {
  win32::ProcessThread in(*a_);
  QXNetworkPacket held{24, 0, 0, 0};
  ASSERT_EQ(::QX_requestNetworkPacket(second_, &held, kUser), 0);
  ASSERT_GT(secondObject_->views.count(), 0);
  uint64_t physical = 0;
  // The address must resolve while the handle is open; otherwise the failed lookup after the close
  // would prove nothing.
  ASSERT_TRUE(windows_.memory().physicalOf(reinterpret_cast<void*>(held.pData), &physical));
  // Closed while the application still holds a packet: it goes home and the
  // application's view goes.
  ASSERT_EQ(::QX_closeNetwork(second_, 0), 0);
  // Keeps TearDown from closing the handle a second time.
  second_ = 0;
  // Read through firstObject_, because the object behind second_ may be gone after its close.
  EXPECT_EQ(firstObject_->sendPool.freeCount(), firstObject_->sendPool.total);
  // The old address is only looked up, never read, since its mapping is expected to be gone.
  EXPECT_FALSE(windows_.memory().physicalOf(reinterpret_cast<void*>(held.pData), &physical));
}

// The first-generation functions from the application: a raw-mode handle on
// the same adapter hands out and takes back frames at their application
// addresses.
TEST_F(NetworkAppFrames, FirstGenerationFunctionsInPlace) {
  win32::ProcessThread in(*a_);
  int32_t old = 0;
  ASSERT_EQ(::QX_openAdapterEx(&old, first_, 8, 8, 0x800000 | 0x100000), 0);
  // The lent packets are kept in the queue type that both generations share, so this is enough for
  // the old handle as well.
  auto* object = static_cast<QXC::KrnlNetworkQueue*>(QXC::_handleSvc()->reference(old).get());
  ASSERT_NE(object, nullptr);
  QXNetworkPacket none{24, 0, 0, 0};
  ASSERT_EQ(::QX_recvNetworkPacket(first_, &none, kUser | kQuiet), 0x170B0000);
  void* frame = nullptr;
  ASSERT_EQ(::QX_recvPacket(old, &frame, kUser | kQuiet), 0x170B0000);
  for (uint32_t n = 0; n < 100; ++n) {
    // Old handle to the current one: a frame with an 802.3 length of 46.
    ASSERT_EQ(::QX_requestPacket(old, &frame, kUser), 0);
    QXC::Packet* packet = object->lent.find(reinterpret_cast<uint64_t>(frame));
    ASSERT_NE(packet, nullptr);
    ASSERT_NE(frame, static_cast<void*>(packet->data)) << "an application address";
    auto* bytes = static_cast<uint8_t*>(frame);
    std::memset(bytes, 0, 60);
    std::memcpy(bytes, kBroadcast, 6);
    // With byte 12 zero, bytes 12 and 13 read as 46, which is below 0x600 and so counts as a
    // length and not as a type.
    bytes[13] = 46;
    std::memcpy(bytes + 14, &n, sizeof n);
    // The length passed is 1000, yet 60 bytes arrive: the 14-byte header plus the 46 bytes that
    // the frame's own length field states.
    ASSERT_EQ(::QX_sendPacket(old, frame, 1000, kUser), 0);
    QXNetworkPacket p{24, 0, 0, 0};
    ASSERT_EQ(::QX_recvNetworkPacket(first_, &p, kUser), 0);
    EXPECT_EQ(p.length, 60);
    uint32_t got = 0;
    std::memcpy(&got, reinterpret_cast<const uint8_t*>(p.pData) + 14, sizeof got);
    EXPECT_EQ(got, n);
    ASSERT_EQ(::QX_releaseNetworkPacket(first_, &p, kUser), 0);
    // And back: the old handle reads the current one's frame in place.
    ASSERT_EQ(sendFrame(first_, n), 0);
    int32_t length = 0;
    ASSERT_EQ(::QX_recvPacketEx(old, &frame, &length, kUser), 0);
    // This frame carries a type instead of a length, so the 64 bytes set by sendFrame() arrive
    // unchanged.
    EXPECT_EQ(length, 64);
    std::memcpy(&got, static_cast<const uint8_t*>(frame) + 14, sizeof got);
    EXPECT_EQ(got, n);
    // A pointer into the frame is not the frame.
    EXPECT_EQ(::QX_releasePacket(old, static_cast<uint8_t*>(frame) + 14, kUser | kQuiet), 0x10060000);
    ASSERT_EQ(::QX_releasePacket(old, frame, kUser), 0);
  }
  QXAdapterState state{};
  state.structSize = sizeof state;
  ASSERT_EQ(::QX_getAdapterState(old, &state, 0), 0);
  // One send and one receive per round make 100 each; the refused release in each round adds
  // nothing to either.
  EXPECT_EQ(state.sendCount, 100u);
  EXPECT_EQ(state.recvCount, 100u);
  // Closed here because TearDown knows only first_ and second_, and the old handle must go before
  // first_, on which it was opened.
  EXPECT_EQ(::QX_closeAdapter(old), 0);
}

}  // namespace
}  // namespace orvane_test
