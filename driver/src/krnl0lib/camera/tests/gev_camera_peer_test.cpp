// The GigE Vision classes with real outside programs: ForceIP and action
// commands to the camera model read back by tshark, and aravis's fake camera
// in a network namespace of the test's own discovered, opened, kept with the
// heartbeat, lost when it is killed and found again when it restarts, and
// streaming through a relay, and opened as a camera object whose features
// are read and written by name through the node map built from its own
// description; a scripted camera's pending acknowledge and events.
#include "gev_camera_wire.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/genicamport.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/genicam/nodemap.h"
#include "net/command_output.h"
#include "net/linux_bridge.h"
#include "net/pcap_writer.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace QXC {
namespace {

namespace gev = cameras::gev;
using net::runAndRead;

// The packets are recorded while the driver sends them and decoded afterwards by tshark, so the
// layout is judged by a decoder that shares no code with the driver.
TEST_F(GevWire, TsharkReadsForceIpAndActionCommandsAsSent) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  // The process id keeps test runs at the same time from writing to one file.
  const std::string path = "/tmp/orvane_gev_peer_" + std::to_string(getpid()) + ".pcap";
  auto capture = std::make_unique<net::PcapWriter>(path);
  ASSERT_TRUE(capture->isOpen());
  wire.setCapture(capture.get());
  makeCamera(cameraConfig());
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    // The three addresses are stored in network byte order, hence the swaps: 0xA9FE6464 must come
    // out of tshark as 169.254.100.100.
    QXCameraForceIp record{34, {}, __builtin_bswap32(0xA9FE6464), __builtin_bswap32(0xFFFF0000),
                           __builtin_bswap32(0xA9FE0001)};
    // The 17 characters are copied without a terminator; the empty braces above have already
    // zeroed the field.
    std::memcpy(record.hardwareId, "02:4F:52:56:00:01", 17);
    ASSERT_EQ(iface.forceIp(record), 0);
    // Unlike the addresses above, the keys and the mask are given in host order, and tshark must
    // show the same digits. The scheduled flag is the one flag set, so no acknowledge is asked
    // for.
    QXCameraAction action{28, 0x11223344, 0x55667788, 0x0000FFFF, 0x0000000A0000000Bull, kCameraActionScheduled};
    ASSERT_EQ(iface.broadcastAction(action), 0);
    sleepFor(20 * kMs);
  });
  // The wire lets go of the writer before it is destroyed, or it would keep a dangling pointer.
  // The writer must be gone before tshark starts, so that the file is complete.
  wire.setCapture(nullptr);
  capture.reset();
  const std::string decoded = runAndRead("tshark -r " + path + " -Y gvcp -V 2>/dev/null");
  // The text is already in memory, so the file can go before a check fails.
  std::remove(path.c_str());
  for (const char* expected :
       {"Command: FORCEIP_CMD (0x0004)", "MAC Address: 02:4f:52:56:00:01", "IP address: 169.254.100.100",
        "Subnet Mask: 255.255.0.0", "Default Gateway: 169.254.0.1", "FORCEIP_ACK (0x0005)",
        "Command: ACTION_CMD (0x0100)", "Device Key: 0x11223344", "Group Key: 0x55667788",
        "Group Mask: 0x0000ffff", "Acknowledge Required: False"})
    EXPECT_NE(decoded.find(expected), std::string::npos) << expected << "\n" << decoded;
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
}

// A network namespace of the test's own behind the wire, for cameras that
// run as Linux programs.
class NamespaceCamera : public GevWire {
 protected:
  // The skip comes before anything is set up. GoogleTest still calls TearDown after a skip or a
  // failed assertion, and an empty peer_ tells it that there is nothing to undo.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    GevWire::SetUp();
    // Linux allows 15 characters in an interface name. At most five digits follow the prefix, so
    // ogevp and the tag take ten.
    const std::string tag = std::to_string(getpid() % 100000);
    ns_ = "ogev" + tag;
    peerEnd_ = "ogevp" + tag;
    pidFile_ = "/tmp/orvane_arv_" + tag + ".pid";
    peer_ = std::make_unique<net::PeerNamespace>(ns_, "ogevh" + tag, peerEnd_, "169.254.100.2/16");
    ASSERT_TRUE(peer_->ready());
    bridge_ = std::make_unique<net::LinuxBridge>(wire, "ogevh" + tag);
    ASSERT_TRUE(bridge_->isOpen());
    pace = 1;  // the fake camera keeps host time
  }
  // The programs are stopped first, while their namespace still exists. The bridge goes before the
  // namespace because it is attached to the host end of that pair.
  void TearDown() override {
    if (!peer_) return;
    stopCamera();
    stop(relay_);
    std::remove((pidFile_ + ".log").c_str());
    std::remove((pidFile_ + ".relay").c_str());
    std::remove((pidFile_ + ".relay.log").c_str());
    bridge_.reset();
    peer_.reset();
    std::remove(pidFile_.c_str());
    GevWire::TearDown();
  }
  // Starts command in the namespace in the background; its process id.
  pid_t startInNamespace(const std::string& command, const std::string& pidFile) {
    // A file left from an earlier start would hand the loop below the id of a dead process, as
    // when the camera is restarted.
    std::remove(pidFile.c_str());
    // The shell writes its own id and then becomes the program through exec, so the id stays the
    // same and a kill hits the program itself. The command stands in single quotes and must
    // contain none.
    const std::string line =
        "ip netns exec " + ns_ + " sh -c 'echo $$ > " + pidFile + "; exec " + command + "' >" + pidFile + ".log 2>&1 &";
    // The line ends in an ampersand, so 0 means that the shell put it in the background, not that
    // the program runs.
    if (system(line.c_str()) != 0) return -1;
    pid_t pid = -1;
    // The file is polled for up to 2 s. A missing or empty file leaves pid at 0 or below, which
    // the callers check.
    for (int i = 0; i < 200 && pid <= 0; ++i) {
      usleep(10000);
      std::ifstream(pidFile) >> pid;
    }
    usleep(300000);  // the program opens its sockets
    return pid;
  }
  // SIGKILL gives the program no chance to close its connections, so the driver sees plain
  // silence. The program is no child of the test and cannot be waited for, so its /proc entry is
  // watched for up to 2 s. Setting pid to -1 makes a second call, as from TearDown, harmless.
  static void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    for (int i = 0; i < 200 && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; ++i) usleep(10000);
    pid = -1;
  }
  void startCamera() {
    pid_ = startInNamespace("arv-fake-gv-camera-0.8 -i " + peerEnd_, pidFile_);
    ASSERT_GT(pid_, 0);
  }
  void stopCamera() { stop(pid_); }

  std::string ns_, peerEnd_, pidFile_;
  pid_t pid_ = -1, relay_ = -1;
  // Members are destroyed in reverse order, so the bridge also goes before the namespace when
  // TearDown has not reset them.
  std::unique_ptr<net::PeerNamespace> peer_;
  std::unique_ptr<net::LinuxBridge> bridge_;
};

TEST_F(NamespaceCamera, AravisCameraIsDiscoveredOpenedKeptAndFoundAgainAfterARestart) {
  if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
  startCamera();
  // The codes are collected in order of arrival. Their number matters as much as their values,
  // since a repeated report would be an error too.
  std::vector<uint32_t> errors;
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    const int64_t before = _taskMasterTime();
    // aravis's camera hears discovery on 255.255.255.255 only.
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    EXPECT_LT(_taskMasterTime() - before, 450 * kMs);
    ASSERT_EQ(iface.getDeviceCount(), 1) << "one entry for the camera";
    GenTlDevice* d = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &d), 0);
    auto* device = static_cast<GevDevice*>(d);
    device->installErrorHandler(GenTlDeviceErrorHandler([&](GenTlObject*, GenTlErrorEvent* e) {
      errors.push_back(uint32_t(e->getCode()));
      return 0;
    }));
    EXPECT_STREQ(device->getVendor().c_str(), "Aravis");
    uint32_t ccp = 0;
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u) << "control privilege read back";
    uint32_t heartbeat = 0;
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kHeartbeatTimeout, &heartbeat), 0);
    EXPECT_EQ(heartbeat, 3000u);

    // 10 s, past the camera's 3 s time-out: control stays.
    sleepFor(10'000 * kMs);
    // A camera whose heartbeat time-out had run out would have cleared this register. The value 2
    // after 10 s without a command from the test shows that the driver's own heartbeats arrived.
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u);
    EXPECT_TRUE(errors.empty());

    // Killed: one lost report. Restarted: one reconnection.
    stopCamera();
    ASSERT_TRUE(waitUntil([&] { return !errors.empty(); }, 10'000 * kMs));
    startCamera();
    // The same device object must recover by itself, since the test neither refreshes nor opens
    // again.
    ASSERT_TRUE(waitUntil([&] { return errors.size() >= 2; }, 10'000 * kMs));
    // Two more seconds give a second loss or reconnection report time to show up before the exact
    // comparison.
    sleepFor(2000 * kMs);
    EXPECT_EQ(errors, (std::vector<uint32_t>{0x102A0000, 0x270F0000}));
    // The restarted program knows nothing of the earlier owner, so a 2 here must have been written
    // after the restart.
    ASSERT_EQ(device->controlChannel->readReg(gevreg::kCcp, &ccp), 0);
    EXPECT_EQ(ccp, 2u) << "control taken again";
    delete device;
  });
}

// aravis's camera sends no test packet: it runs on the namespace's loopback
// behind a relay that answers the fire bit with one and passes everything
// else through unchanged.
TEST_F(NamespaceCamera, AravisCameraStreamsAThousandBlocksCompleteThroughTheTestPacketRelay) {
  if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
  // The loopback interface of a new namespace starts out down, and the relay could not reach the
  // camera through it.
  ASSERT_EQ(peer_->run("ip link set lo up"), 0);
  pid_ = startInNamespace("arv-fake-gv-camera-0.8 -i 127.0.0.1", pidFile_);
  ASSERT_GT(pid_, 0);
  // The relay takes the namespace's outer address, where the driver looks for the camera. Its id
  // goes into relay_ so that TearDown stops it.
  relay_ = startInNamespace(std::string("python3 ") + ORVANE_GVSP_RELAY + " 169.254.100.2", pidFile_ + ".relay");
  ASSERT_GT(relay_, 0);
  // The relay says "ready" once its sockets are bound.
  for (int i = 0; i < 500 && runAndRead("cat " + pidFile_ + ".relay.log").find("ready") == std::string::npos; ++i)
    usleep(10000);
  // The loop also ends after its 500 tries, so the word is checked once more here.
  ASSERT_NE(runAndRead("cat " + pidFile_ + ".relay.log").find("ready"), std::string::npos);
  constexpr uint32_t kWidth = 128, kHeight = 64;
  // A set sorts the ids for the gap check below and counts a repeated id once.
  std::set<uint64_t> delivered;
  std::vector<std::pair<uint32_t, uint64_t>> dropped;
  int wrongSize = 0;
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    ASSERT_EQ(iface.getDeviceCount(), 1);
    GenTlDevice* d = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &d), 0);
    auto* device = static_cast<GevDevice*>(d);
    GevControlChannel* control = device->controlChannel;
    ASSERT_EQ(control->writeReg(0x100, kWidth, false), 0);
    ASSERT_EQ(control->writeReg(0x104, kHeight, false), 0);
    // 1000 blocks at 250 per second take about 4 s, well inside the 30 s allowed below.
    ASSERT_EQ(control->writeReg(0x138, 4000, false), 0);  // frame period in us: 250 per second
    GenTlStream* opened = nullptr;
    ASSERT_EQ(device->openStream(GenTlText("STREAM0"), &opened), 0);
    auto* s = static_cast<GevStream*>(opened);
    uint32_t scps = 0;
    ASSERT_EQ(control->readReg(s->registerAddress(gevstream::kScps), &scps), 0);
    EXPECT_EQ(scps & 0xFFFF, 1500u) << "the relay's test packets find the 1500-byte path";
    // Sixteen buffers of 128 * 64 = 8192 bytes serve all the blocks, because the handler queues
    // each one again. The test enters them in the stream's map itself, under the map's mutex and
    // keyed by base address, before it queues them.
    for (int i = 0; i < 16; ++i) {
      auto* b = new gvsptest::HeapBuffer(int32_t(kWidth * kHeight));
      b->stream = s;
      s->bufferMapMutex.request(0);
      s->announced.insert(reinterpret_cast<uintptr_t>(b->getBase()), b);
      s->bufferMapMutex.release();
      ASSERT_EQ(s->queueBuffer(b), 0);
    }
    s->installBufferHandler(GenTlBufferHandler([&](GenTlStream* st) {
      GenTlBuffer* out = nullptr;
      // The loop empties the output queue, so buffers that pile up between two calls are not left
      // behind.
      while (st->popOutputBuffer(&out) == 0) {
        delivered.insert(out->getFrameId());
        if (out->getSizeFilled() != int32_t(kWidth * kHeight) || out->getWidth() != int32_t(kWidth)) ++wrongSize;
        st->queueBuffer(out);
      }
      return 0;
    }));
    s->installErrorHandler(GenTlStreamErrorHandler([&](GenTlStream*, GenTlErrorEvent* e) {
      dropped.push_back({uint32_t(e->getCode()), static_cast<GevStreamEventDroppedBlock*>(e)->blockId});
      return 0;
    }));
    // The stream starts before the camera is told to send, or the first blocks would arrive with
    // nobody listening.
    ASSERT_EQ(s->start(0), 0);
    ASSERT_EQ(control->writeReg(0x124, 1, false), 0);
    EXPECT_TRUE(waitUntil([&] { return delivered.size() >= 1000; }, 30'000 * kMs));
    // The camera stops first, and the pause lets blocks still under way finish, so that deleting
    // the stream does not turn them into reported losses.
    ASSERT_EQ(control->writeReg(0x124, 0, false), 0);
    sleepFor(100 * kMs);
    delete s;
    delete device;
  });
  // A failed ASSERT inside the lambda returns from the lambda alone, so the totals are checked
  // again out here.
  EXPECT_GE(delivered.size(), 1000u);
  EXPECT_TRUE(dropped.empty()) << dropped.size() << " dropped, the first " << std::hex
                               << (dropped.empty() ? 0 : dropped[0].first);
  EXPECT_EQ(wrongSize, 0);
  // Block ids follow each other (16-bit ids wrap from 65535 to 1): none went
  // missing without a report.
  ASSERT_FALSE(delivered.empty());
  const std::vector<uint64_t> ids(delivered.begin(), delivered.end());
  int gaps = 0;
  // Neighbours in sorted order must differ by 1. A run across the wrap, such as 65000 to 65535 and
  // then 1 to 500, sorts into two blocks with one gap between 500 and 65000.
  for (size_t i = 0; i + 1 < ids.size(); ++i) gaps += ids[i + 1] - ids[i] != 1 ? 1 : 0;
  EXPECT_LE(gaps, 1);
  if (gaps == 1) EXPECT_TRUE(ids.front() == 1 && ids.back() == 65535) << "the one gap is the wrap";
}

// A scripted camera: a pending acknowledge that outlasts the command time-out,
// and two EVENT_CMDs of three items each from a port of their own.
TEST_F(NamespaceCamera, AScriptedCamerasPendingAcknowledgeAndEventsWithSeveralItems) {
  const std::string log = pidFile_ + ".script";
  // The script takes the place of the relay, so TearDown stops it and removes its output. The log
  // has a name of its own and is removed by the test.
  relay_ = startInNamespace(std::string("python3 ") + ORVANE_SCRIPTED_CAMERA + " 169.254.100.2 " + log,
                            pidFile_ + ".relay");
  ASSERT_GT(relay_, 0);
  for (int i = 0; i < 500 && runAndRead("cat " + pidFile_ + ".relay.log").find("ready") == std::string::npos; ++i)
    usleep(10000);
  std::vector<std::string> names;
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    ASSERT_EQ(iface.refresh(0), 0);
    ASSERT_EQ(iface.getDeviceCount(), 1);
    GenTlDevice* d = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &d), 0);
    auto* device = static_cast<GevDevice*>(d);
    // The write returns 0 only if the driver keeps waiting past its normal time-out when the
    // pending acknowledge comes.
    EXPECT_EQ(device->controlChannel->writeReg(0x30000, 7, false), 0) << "the pending acknowledge moved the deadline";
    ASSERT_EQ(device->installEventHandler(GenTlDeviceEventHandler([&](GenTlDevice*, GenTlGenApiEvent* e) {
                names.push_back(e->getEventName().c_str());
                // The second packet's second item is refused.
                return names.size() == 5 ? 0x10000000 : 0;
              })),
              0);
    EXPECT_TRUE(waitUntil([&] { return names.size() >= 3; }, 5000 * kMs));
    // This write makes the script send its second packet, so the two packets cannot overlap and
    // the count of names stays predictable.
    EXPECT_EQ(device->controlChannel->writeReg(0x30004, 1, false), 0) << "the second EVENT_CMD, please";
    EXPECT_TRUE(waitUntil([&] { return names.size() >= 5; }, 5000 * kMs));
    // The pause leaves time for an unwanted sixth name and for the script to note the last
    // acknowledge.
    sleepFor(500 * kMs);
    delete device;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"9005", "00AB", "1234", "9005", "00AB"}));
  const std::string notes = runAndRead("cat " + log);
  std::remove(log.c_str());
  EXPECT_NE(notes.find("pending write done"), std::string::npos) << notes;
  EXPECT_NE(notes.find("event ack 00c1 id 1 from 169.254.26.1"), std::string::npos) << notes;
  // The second packet is acknowledged although the handler refused one of its items: the refusal
  // ends the delivery, not the answer to the camera.
  EXPECT_NE(notes.find("event ack 00c1 id 2 from 169.254.26.1"), std::string::npos) << notes;
}

// The registers of aravis's fake camera behind its features.
constexpr uint32_t kArvWidth = 0x100, kArvHeight = 0x104, kArvExposureUs = 0x120, kArvPixelFormat = 0x128,
                   kArvAcquisitionMode = 0x12C;

// Features are set by name and checked in the camera's registers, and the other way round, so that
// an error in the node map cannot hide behind its own reading.
TEST_F(NamespaceCamera, AravisCamerasFeaturesByNameThroughItsOwnDescription) {
  if (access("/usr/bin/arv-fake-gv-camera-0.8", X_OK) != 0) GTEST_SKIP() << "aravis is not installed";
  startCamera();
  run([&] {
    GevInterface iface(gev);
    ASSERT_EQ(iface.createLink(), 0);
    ASSERT_EQ(iface.refresh(0x00800000), 0);
    ASSERT_EQ(iface.getDeviceCount(), 1);
    GenTlDevice* device = nullptr;
    ASSERT_EQ(iface.openDevice(iface.getDevice(0)->getId(), &device), 0);
    auto* camera = new KrnlCameraDevice(KrnlCameraDevice::kType, _string<char>(), 0);
    // From here the camera object has charge of the device, and the test deletes the camera alone.
    ASSERT_EQ(camera->attachDevice(device), 0);
    ASSERT_NE(camera->nodeMap, nullptr);
    EXPECT_NE(camera->portAdapter, nullptr);
    EXPECT_NE(camera->nodeMap->find(GeniCam::GString("Device")), nullptr);

    uint32_t reg = 0;
    int64_t number = 0;
    const int64_t width = 320, height = 240;
    // The value is passed as a pointer with its size, here the 8 bytes of an int64_t.
    ASSERT_EQ(camera->setFeature("Width", &width, 8), 0);
    ASSERT_EQ(camera->setFeature("Height", &height, 8), 0);
    ASSERT_EQ(camera->readRegister(kArvWidth, &reg), 0);
    EXPECT_EQ(reg, 320u);
    ASSERT_EQ(camera->readRegister(kArvHeight, &reg), 0);
    EXPECT_EQ(reg, 240u);
    // This write goes past the node map. Reading 512 by name then shows that the map does not
    // return the 320 it set before.
    ASSERT_EQ(camera->writeRegister(kArvWidth, 512, false), 0);
    ASSERT_EQ(camera->getFeature("Width", &number, 8), 0);
    EXPECT_EQ(number, 512) << "the camera's register read back by name";

    // Each enumeration entry selected by name lands as its value.
    for (const auto& [feature, address] : {std::pair<const char*, uint32_t>{"PixelFormat", kArvPixelFormat},
                                           {"AcquisitionMode", kArvAcquisitionMode}}) {
      SCOPED_TRACE(feature);
      GenTlText entry;
      int64_t value = 0;
      int entries = 0;
      // The enumeration ends at the first index that returns an error, so i runs through the
      // entries without a count known beforehand.
      for (int32_t i = 0; camera->enumFeatures(feature, i, &entry) == 0; ++i, ++entries) {
        ASSERT_EQ(camera->enumFeatureValues(feature, i, &value), 0);
        const std::string name = entry.c_str();
        // The length includes the terminating zero, hence the added 1.
        ASSERT_EQ(camera->setFeature(feature, name.c_str(), int32_t(name.size() + 1)), 0) << name;
        ASSERT_EQ(camera->readRegister(address, &reg), 0);
        EXPECT_EQ(reg, uint32_t(value)) << name;
        char text[32] = {};
        ASSERT_EQ(camera->getFeature(feature, text, sizeof text), 0);
        EXPECT_EQ(name, text);
      }
      // With no entries the loop would check nothing, and with one the register might have held
      // the value from the start.
      EXPECT_GE(entries, 2);
    }

    // Exposure in microseconds, under the name the description gives it.
    const char* exposureName = nullptr;
    int32_t type = 0;
    // Descriptions differ in the name of this feature. The first name that exists and has the
    // float type is taken.
    for (const char* name : {"ExposureTime", "ExposureTimeAbs"}) {
      if (exposureName == nullptr && camera->nodeMap->find(GeniCam::GString(name)) != nullptr &&
          camera->getFeatureType(name, &type) == 0 && type == kFeatureTypeFloat) {
        exposureName = name;
      }
    }
    ASSERT_NE(exposureName, nullptr);
    // The feature is a double while the register holds whole microseconds, so 2000.0 must arrive
    // as 2000.
    const double exposure = 2000.0;
    ASSERT_EQ(camera->setFeature(exposureName, &exposure, 8), 0);
    ASSERT_EQ(camera->readRegister(kArvExposureUs, &reg), 0);
    EXPECT_EQ(reg, 2000u);
    delete camera;
  });
}

}  // namespace
}  // namespace QXC
