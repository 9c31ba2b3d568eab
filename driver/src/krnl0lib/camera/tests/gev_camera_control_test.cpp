// The control side of a GigE Vision camera against the camera model on the
// virtual wire: refused and unanswered opens, time-out settings, pending
// acknowledges, the port's split and patched accesses, the manifest, stream
// names, a second open of a stream, the packet-size probe behind a narrow
// path or without test packets, and events with several items.
#include "gev_camera_wire.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/geveventchannel.h"
#include "krnl0lib/camera/gevport.h"
#include "krnl0lib/camera/gevudplink.h"

namespace QXC {
namespace {

namespace gev = cameras::gev;

// Both interfaces are built on the same gev. The first one holds the camera, and the second still
// finds it by discovery but is turned away at the open. The second half opens an address that
// nothing answers and measures how long the driver keeps trying.
TEST_F(GevWire, OpenIsRefusedByATakenCameraAndFailsOnASilentOne) {
  makeCamera(cameraConfig());
  run([&] {
    GevInterface first(gev), second(gev);
    GevDevice* owner = discoverAndOpen(first);
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(second.createLink(), 0);
    ASSERT_EQ(second.refresh(0), 0);
    ASSERT_EQ(second.getDeviceCount(), 1);
    GenTlDevice* d = nullptr;
    EXPECT_EQ(second.openDevice(second.getDevice(0)->getId(), &d), QXERROR_ALREADY_IN_USE);
    EXPECT_TRUE(reportedText(QXERROR_ALREADY_IN_USE, "Cannot open GigE Vision camera, device already in use"));
    delete owner;

    GevDevice silent(&first);
    // Times count in units of 100 ns, so 3'000'000 in the next test is 300 ms. The address opened
    // here, 0xA9FE6499, is 169.254.100.153.
    const int64_t before = _taskMasterTime();
    EXPECT_EQ(silent.open(0xA9FE6499, 3956), QXERROR_NOT_READY);
    EXPECT_GE(_taskMasterTime() - before, 3 * 300 * kMs) << "three tries of 300 ms";
    EXPECT_TRUE(reportedText(QXERROR_NOT_READY, "Cannot open GigE Vision camera, unresponsive device"));
  });
}

TEST_F(GevWire, TimeoutsPendingAcknowledgesAndThePort) {
  cameras::GigeCameraConfig c = cameraConfig();
  c.pendingAckMs = 700;  // longer than a command's 300 ms
  c.manifest = true;
  makeCamera(c);
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    GevControlChannel* control = device->controlChannel;
    // These three calls step just outside the limits: 4'999'999 is 100 ns short of the 500 ms
    // heartbeat minimum, -1 is no valid repeat count, and 0 is no usable command time-out.
    EXPECT_EQ(control->setTimeouts(3'000'000, 2, 4'999'999), QXERROR_BAD_PARAMETER);
    EXPECT_EQ(control->setTimeouts(3'000'000, -1, 5'000'000), QXERROR_BAD_PARAMETER);
    EXPECT_EQ(control->setTimeouts(0, 2, 5'000'000), QXERROR_BAD_PARAMETER);
    // The camera's register counts milliseconds: 5'000'000 / 10'000 gives 500, and the 100 s below
    // give 100000.
    EXPECT_EQ(control->setTimeouts(3'000'000, 2, 5'000'000), 0);
    EXPECT_EQ(camera->registerValue(gev::kHeartbeatTimeout), 500u);
    EXPECT_EQ(control->setTimeouts(3'000'000, 2, 1'000'000'000), 0);
    EXPECT_EQ(camera->registerValue(gev::kHeartbeatTimeout), 100000u);
    // Both periods are 5/16 of the time-out. Three beats then take 15/16 of it, so two of them
    // could get lost before the camera drops control.
    EXPECT_EQ(GevControlChannel::heartbeatPeriod(1'000'000'000), 312'500'000) << "31.25 s";
    EXPECT_EQ(GevControlChannel::heartbeatPeriod(30'000'000), 9'375'000) << "937.5 ms";
    EXPECT_EQ(control->setTimeouts(3'000'000, 2, 30'000'000), 0);

    // A feature write that the camera acknowledges only after 700 ms.
    EXPECT_EQ(control->writeReg(gev::kExposureTime, 1234, false), 0);
    // The return value alone would also fit a camera that answered at once. The count shows that
    // the write went through the pending acknowledges.
    EXPECT_GT(camera->pendingAcksSent(), 0);
    EXPECT_EQ(camera->registerValue(gev::kExposureTime), 1234u);

    // 10 bytes at 0x4A: one aligned word at 0x48 (2 bytes used), then 8.
    GenTlPort* port = device->getPort();
    char text[11] = {};
    ASSERT_EQ(port->readMem(0x4A, text, 10), 0);
    EXPECT_STREQ(text, "vane Test ");
    // 6 bytes at 0xE9 of the user-defined name: both edge words patched.
    ASSERT_EQ(port->writeMem(0x00E8, "ABCDEFGH", 8, false), 0);
    // The bytes 0xE9 to 0xEE leave out the first byte of the word at 0xE8 and the last of the word
    // at 0xEC. Those two keep the A and H written before, which gives Axyz and uvwH.
    ASSERT_EQ(port->writeMem(0x00E9, "xyzuvw", 6, false), 0);
    char name[9] = {};
    ASSERT_EQ(port->readMem(0x00E8, name, 8), 0);
    EXPECT_STREQ(name, "AxyzuvwH");
    // Without WRITEMEM a 6-byte channel write is one register.
    const uint32_t saved = device->gvcpCapabilityMask;
    // A bit set in this mask withholds the capability from the channel. The six bytes then shrink
    // to the first word, 1234, and uvwH stays from the port write above.
    device->gvcpCapabilityMask |= gevreg::kCapWriteMem;
    ASSERT_EQ(control->writeMem(0x00E8, "12345678", 6, false), 0);
    ASSERT_EQ(port->readMem(0x00E8, name, 8), 0);
    EXPECT_STREQ(name, "1234uvwH");
    // The address is a multiple of four but needs 33 bits. The channel reports it under the same
    // code as a misaligned one.
    EXPECT_EQ(control->writeMem(0x100000000ull, "1234", 4, false), int32_t(CAMERA_BAD_ALIGNMENT));
    EXPECT_TRUE(reportedText(CAMERA_BAD_ALIGNMENT, "Bad address alignment for writing camera memory"));
    // The mask belongs to the device, so without this the setting would still hold for the
    // manifest reads below.
    device->gvcpCapabilityMask = saved;

    // The manifest's one entry gives the URL register and the one 0x200 on.
    ASSERT_EQ(port->getUrlCount(), 2);
    // The cast relies on the port storing its URL entries as ManifestEntry.
    auto* first = reinterpret_cast<const GevPort::ManifestEntry*>(port->getUrlEntry(0));
    EXPECT_EQ(first->urlRegister, 0x0200u);
    EXPECT_EQ(first->schemaMajor, 1);
    EXPECT_EQ(first->schemaMinor, 1);
    EXPECT_EQ(first->fileMajor, 1);
    EXPECT_NE(std::string(port->getUrl(0).c_str()).find("Local:"), std::string::npos);
    delete device;
  });
}

// No camera is made here, because the order follows from sortKey and urlRegister alone.
TEST_F(GevWire, ManifestEntriesSortByPreferredSchemaThenVersion) {
  // Schema 1.1 before 2.0 before 1.0; newer files first; equal keys by URL register.
  auto entry = [](int sMaj, int sMin, int fMaj, int fMin, uint32_t url) {
    return GevPort::ManifestEntry{sMaj, sMin, fMaj, fMin, 0, {}, url};
  };
  struct Case {
    GevPort::ManifestEntry a, b;
    bool aFirst;
  };
  // Where a must win by its key it has the higher URL register, so a tie would give the opposite
  // answer. The first row shows that file version 9.0 does not outweigh schema 1.1, and the third
  // puts 1.4 before 1.5. In the last, a has the lower register and still loses, as 1.0 goes before
  // 0.9.
  const Case cases[] = {{entry(1, 1, 1, 0, 0x300), entry(2, 0, 9, 0, 0x200), true},
                        {entry(2, 0, 1, 0, 0x300), entry(1, 0, 9, 0, 0x200), true},
                        {entry(1, 4, 1, 0, 0x300), entry(1, 5, 1, 0, 0x200), true},
                        {entry(1, 1, 1, 2, 0x300), entry(1, 1, 1, 1, 0x200), true},
                        {entry(1, 1, 1, 1, 0x300), entry(1, 1, 1, 1, 0x200), false},
                        {entry(0, 9, 1, 1, 0x200), entry(1, 0, 1, 1, 0x300), false}};
  for (const Case& c : cases) {
    const uint32_t ka = c.a.sortKey(), kb = c.b.sortKey();
    // The larger key goes first, and the lower register decides between equal keys.
    const bool aFirst = ka != kb ? ka > kb : c.a.urlRegister < c.b.urlRegister;
    EXPECT_EQ(aFirst, c.aFirst) << std::hex << ka << " " << kb;
  }
}

TEST_F(GevWire, StreamNamesSecondOpensAndTheProbe) {
  cameras::GigeCameraConfig c = cameraConfig();
  // A path this narrow forces the probe below the usual 1500 bytes, so the size found must come
  // from probing.
  c.pathMtu = 1000;
  makeCamera(c);
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    GenTlStream* s = nullptr;
    EXPECT_EQ(device->openStream(GenTlText("STREAM1"), &s), QXERROR_NOT_FOUND);
    EXPECT_TRUE(reportedText(QXERROR_NOT_FOUND, "Cannot open camera stream, stream not found."));
    // Each of these breaks the form in one way: lower case, a leading zero, a trailing letter, no
    // number. They get another message than STREAM1, which is well formed but names no stream of
    // this camera.
    for (const char* bad : {"stream0", "STREAM01", "STREAM0x", "STREAM"}) {
      EXPECT_EQ(device->openStream(GenTlText(bad), &s), QXERROR_NOT_FOUND) << bad;
      EXPECT_TRUE(reportedText(QXERROR_NOT_FOUND, "Cannot open camera stream, invalid stream name.")) << bad;
    }
    ASSERT_EQ(device->openStream(GenTlText("STREAM0"), &s), 0);
    // The low 16 bits hold the packet size, 0x3E8 = 1000. Bit 30 asks the camera not to fragment,
    // without which oversized packets could still cross the path in pieces and mislead the probe.
    EXPECT_EQ(camera->registerValue(gev::kScps), 0x400003E8u) << "1000 bytes behind the narrow path";
    EXPECT_STREQ(s->getName().c_str(), "STREAM0");
    GenTlStream* again = nullptr;
    // The refusal depends on s being still open. The failed attempt must not disturb it, which the
    // start below confirms.
    EXPECT_EQ(device->openStream(GenTlText("STREAM0"), &again), QXERROR_ALREADY_IN_USE);
    EXPECT_TRUE(reportedText(QXERROR_ALREADY_IN_USE, "Cannot open camera stream, stream already opened."));
    EXPECT_EQ(s->start(0), 0);
    EXPECT_EQ(static_cast<GevStream*>(s)->packetSize, 1000);
    // The stream goes before its device, as closing the channel means a register write to the
    // camera.
    delete s;
    EXPECT_EQ(camera->registerValue(gev::kScp), 0u) << "the stream closes its channel";
    delete device;
  });
}

TEST_F(GevWire, ACameraWithoutTestPacketsCannotOpenAStream) {
  cameras::GigeCameraConfig c = cameraConfig();
  // With no test packets to receive, the probe finds no size that works, and the open fails
  // instead of falling back to a default.
  c.testPackets = false;
  makeCamera(c);
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    GenTlStream* s = nullptr;
    EXPECT_EQ(device->openStream(GenTlText("STREAM0"), &s), QXERROR_FAILED);
    EXPECT_TRUE(reportedText(QXERROR_FAILED, "Cannot open camera stream, unable to determine MTU."));
    // The failed open must also leave the channel closed, with no port set in the camera.
    EXPECT_EQ(camera->registerValue(gev::kScp), 0u);
    delete device;
  });
}

TEST_F(GevWire, EventsWithSeveralItemsCallTheHandlerPerItemUntilOneRefuses) {
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    std::vector<std::string> names;
    // -1 matches no count of names, so the first packet passes whole. A result other than 0 from
    // the handler is a refusal.
    int refuseAt = -1;
    ASSERT_EQ(device->installEventHandler(GenTlDeviceEventHandler([&](GenTlDevice*, GenTlGenApiEvent* e) {
                names.push_back(e->getEventName().c_str());
                return int(names.size()) == refuseAt ? 0x10000000 : 0;
              })),
              0);
    ASSERT_NE(device->eventChannel, nullptr);
    // The camera needs the port and address of the driver's event socket to send anything.
    // 0xA9FE1A01 is 169.254.26.1.
    EXPECT_EQ(camera->registerValue(gev::kMcp), uint32_t(device->eventChannel->link->udpSocket()->port));
    EXPECT_EQ(camera->registerValue(gev::kMcda), 0xA9FE1A01u);
    // Event names are the ids as four hexadecimal digits, so 0x00AB arrives as 00AB with its zeros
    // kept.
    ASSERT_TRUE(camera->raiseEvents({0x9005, 0x00AB, 0x1234}));
    ASSERT_TRUE(waitUntil([&] { return names.size() == 3; }, 1000 * kMs));
    EXPECT_EQ(names, (std::vector<std::string>{"9005", "00AB", "1234"}));
    EXPECT_EQ(device->eventChannel->link->camera.port, 3957) << "acknowledges go to the port the events came from";
    // The camera waits 0 ms for acknowledges (MCTT 0): each is taken or given up.
    ASSERT_TRUE(waitUntil([&] { return camera->eventsAcknowledged() + camera->eventsGivenUp() == 1; }, 1000 * kMs));
    // Three names are already stored, so the fifth is the second item of the next packet, 0x0002.
    refuseAt = 5;
    ASSERT_TRUE(camera->raiseEvents({0x0001, 0x0002, 0x0003}));
    ASSERT_TRUE(waitUntil([&] { return names.size() >= 5; }, 1000 * kMs));
    // The wait leaves time for a sixth call. Without it the count could be read before a wrongly
    // delivered third item arrives.
    sleepFor(50 * kMs);
    EXPECT_EQ(names.size(), 5u) << "the refusal of the second item ends the packet";
    // Removing the handler closes the channel in the camera.
    EXPECT_EQ(device->installEventHandler(GenTlDeviceEventHandler()), 0);
    EXPECT_EQ(device->eventChannel, nullptr);
    EXPECT_EQ(camera->registerValue(gev::kMcp), 0u);
    // A code without a text of its own, here the one the handler refused with, gets the general
    // message.
    GevDeviceError other(0x10000000);
    EXPECT_STREQ(other.getMessage().c_str(), "An error occurred");
    delete device;
  });
}

TEST_F(GevWire, ACameraWithoutMessageChannelGetsNoEventHandler) {
  cameras::GigeCameraConfig c = cameraConfig();
  // The camera reports no message channel, so the install must fail with an error and not leave a
  // handler that would wait in vain.
  c.messageChannel = false;
  makeCamera(c);
  run([&] {
    GevInterface iface(gev);
    GevDevice* device = discoverAndOpen(iface);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->installEventHandler(GenTlDeviceEventHandler([](GenTlDevice*, GenTlGenApiEvent*) { return 0; })),
              QXERROR_BAD_INDEX);
    EXPECT_TRUE(reportedText(QXERROR_BAD_INDEX, "Cannot install camera event handler, no event channel."));
    delete device;
  });
}

}  // namespace
}  // namespace QXC
