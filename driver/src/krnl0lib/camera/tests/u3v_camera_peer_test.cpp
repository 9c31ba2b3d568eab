// tshark reads the USB transfers of a camera session (enumeration, control
// commands, events and stream blocks) as the XHCI model captured them, and
// its USB3 Vision dissector decodes them without a malformed packet.
#include "u3v_camera_fixture.h"

#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/camera/u3vstream.h"
#include "net/command_output.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvane_test {
namespace {

using namespace QXC;

// Counts newline characters. tshark prints one line per packet that passes its display filter, so
// the result is a packet count, and empty output gives 0.
int countLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

class U3vCameraPeer : public U3vSystemFixture {
 protected:
  // The model is handed a raw pointer to the capture, so it is detached before the capture is
  // destroyed. A fatal assertion can leave the test body early, which is why this is repeated
  // here.
  void TearDown() override {
    model_->setCapture(nullptr);
    capture_.reset();
    // Setting U3V_KEEP in the environment keeps the capture file for reading by hand.
    if (getenv("U3V_KEEP") == nullptr) std::remove(path_.c_str());
    U3vSystemFixture::TearDown();
  }
  std::string path_ = "/tmp/u3v-capture-" + std::to_string(getpid()) + ".pcap";
  std::unique_ptr<devices::UsbmonCapture> capture_;
};

TEST_F(U3vCameraPeer, TsharkDecodesTheSessionAsUsb3Vision) {
  capture_ = std::make_unique<devices::UsbmonCapture>(path_);
  ASSERT_TRUE(capture_->isOpen());
  // The capture is set before attach(1), so that the enumeration transfers of the camera are
  // recorded too.
  model_->setCapture(capture_.get());
  XhciUsbNode* node = attach(1);
  ASSERT_NE(node, nullptr);
  U3VInterface iface(nullptr);
  int delivered = 0;
  inTask([&] {
    ASSERT_EQ(iface.examine(node), 0);
    GenTlDevice* d = nullptr;
    ASSERT_EQ(iface.openDevice(GenTlText("ORV-U3V-0001"), &d), 0);
    auto* device = static_cast<U3VDevice*>(d);
    GenTlStream* stream = nullptr;
    ASSERT_EQ(device->refreshStreams(), 0);
    ASSERT_EQ(device->openStream(device->getStreamName(0), &stream), 0);
    GenTlBuffer* b = nullptr;
    ASSERT_EQ(stream->allocBuffer(&b, stream->readPayloadSize(), nullptr), 0);
    ASSERT_EQ(stream->queueBuffer(b), 0);
    ASSERT_EQ(stream->start(-1), 0);
    for (int i = 0; i < 3; ++i) {
      camera_->sendBlocks(1);
      GenTlBuffer* out = nullptr;
      // Only one buffer exists, so it must be queued again before the next block is sent. Three
      // rounds give the block ids 1 to 3 that the text checks below look for.
      if (settle([&] { return stream->popOutputBuffer(&out) == 0; })) {
        ++delivered;
        stream->queueBuffer(out);
      }
    }
    camera_->sendEvent(0x9002, {1, 2, 3, 4});
    // The event transfer is in the capture once the controller took it.
    controller_->pollEvents();
    Task::current()->waitForWakeup(kSettleStep);
    // The stream is stopped and flushed before its buffer is revoked, and it is deleted before the
    // device that opened it.
    stream->stop(false);
    stream->flush(4);
    stream->revokeBuffer(b);
    delete stream;
    delete device;
  });
  EXPECT_EQ(delivered, 3);
  // Recording ends and the capture object is gone before tshark opens the file.
  model_->setCapture(nullptr);
  capture_.reset();

  const std::string file = " -r " + path_ + " 2>/dev/null";
  const std::string all = net::runAndRead("tshark" + file);
  const int u3v = countLines(net::runAndRead("tshark -Y u3v" + file));
  const int malformed = countLines(net::runAndRead("tshark -Y _ws.malformed" + file));
  const std::string info = net::runAndRead("tshark -Y u3v -T fields -e _ws.col.Info" + file);
  // The lower bound gives the next check its meaning: if tshark decoded nothing as USB3 Vision, a
  // count of 0 malformed packets would prove nothing.
  EXPECT_GT(u3v, 20) << all;
  EXPECT_EQ(malformed, 0) << net::runAndRead("tshark -Y _ws.malformed" + file);
  // Commands paired with their acknowledges, the three blocks and the event.
  for (const char* seen : {"READMEM_CMD  (0x000001C4 (8) bytes)", "READMEM_ACK [Device_Capability]",
                           "WRITEMEM_ACK [SI_Control]", "Stream Leader  [ Block ID: 1 , Type Image]",
                           "Stream Trailer [ Block ID: 3]", "EVENT_CMD [ID: 0x9002]", "WRITEMEM_CMD [EI_Control]"})
    EXPECT_NE(info.find(seen), std::string::npos) << seen << "\n" << info;
}

}  // namespace
}  // namespace orvane_test
