// A GigE Vision camera on the virtual wire: discovery and ForceIP, register
// and memory access over the bootstrap registers, pending acknowledges,
// control privilege kept by the heartbeat, a message channel with events,
// action commands, and a stream channel with test packets and images as
// leader, payload and trailer in the standard or extended form, with
// injected loss. Its GenICam description lies in its memory, plain or zipped.
//
// Written from the camera standards' outside behaviour; it shares no code
// with the driver that talks to it.
#pragma once

#include "cameras/gige/udp_station.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cameras {

constexpr float kMaxLineTimeUs = 100000.0f;

struct GigeCameraConfig {
  Mac mac{0x02, 0x4F, 0x52, 0x56, 0x00, 0x01};
  uint32_t ip = 0xA9FE6401;  // 169.254.100.1
  uint32_t mask = 0xFFFF0000;
  uint32_t gateway = 0;
  std::string manufacturer = "Orvane Test Cameras";
  std::string model = "OTC-GV1";
  std::string deviceVersion = "1.0.0";
  std::string manufacturerInfo = "GigE Vision camera model of the simulated wire";
  std::string serial = "OTC0001";
  std::string userName = "";
  uint32_t sensorWidth = 1024, sensorHeight = 768;
  uint32_t width = 64, height = 48;
  uint32_t pixelFormat = 0x01080001;  // Mono8
  float frameRate = 25.0f;
  // Line-scan mode: the camera sends one image per block of height lines
  // at its line time (feature AcquisitionLineTime, microseconds), which
  // replaces the frame rate. Line times below the minimum are refused.
  bool lineScan = false;
  float lineTimeUs = 100.0f;
  float minLineTimeUs = 10.0f;
  // Share of stream packets (leader, payload, trailer) dropped before they
  // leave the camera; every drop is logged.
  double lossRate = 0.0;
  uint32_t lossSeed = 1;
  bool testPackets = true;      // answers the SCPS fire bit with a test packet
  bool extendedIds = true;      // may be switched to 64-bit block ids
  bool messageChannel = true;
  // What the stream and message channel count registers say (0: as the
  // model has them).
  uint32_t streamChannelCount = 0, messageChannelCount = 0;
  bool manifest = false;        // a manifest table instead of the two URLs
  bool zippedDescription = false;
  // When non-zero, writes to feature registers answer PENDING_ACK with this
  // many milliseconds first and are done that much later.
  uint32_t pendingAckMs = 0;
  uint32_t pathMtu = UdpStation::kDefaultPathMtu;
  // The model's time in nanoseconds; steady host time when empty.
  std::function<int64_t()> clock;
};

// One stream packet the model did not send on purpose.
struct GigeLostPacket {
  uint64_t blockId;
  uint32_t packetId;
};

struct GigeAction {
  uint32_t deviceKey, groupKey, groupMask;
  bool scheduled;
  uint64_t time;
};

class GigeCameraModel : public net::SwitchPort {
 public:
  GigeCameraModel(net::Switch& wire, GigeCameraConfig config);
  ~GigeCameraModel() override;
  GigeCameraModel(const GigeCameraModel&) = delete;
  GigeCameraModel& operator=(const GigeCameraModel&) = delete;

  void deliver(const uint8_t* frame, uint32_t length) override;

  // A camera that is switched off neither answers nor streams; switching it
  // on again comes back as from power-up (no controller, channels closed).
  void setPowered(bool on);

  // Raises events on the message channel: one item each, in one EVENT_CMD;
  // with data, one EVENTDATA_CMD. False when the channel is closed.
  bool raiseEvents(const std::vector<uint16_t>& eventIds);
  bool raiseEventData(uint16_t eventId, const std::vector<uint8_t>& data);

  // What the camera holds and did, for tests.
  uint32_t registerValue(uint32_t address) const;
  std::string description() const;
  const std::vector<uint8_t>& descriptionFile() const { return descriptionFile_; }
  uint32_t ip() const { return station_.ip(); }
  bool acquiring() const { return acquiring_; }
  uint64_t blocksSent() const { return blocksSent_; }
  uint64_t testPacketsSent() const { return testPacketsSent_; }
  std::vector<GigeLostPacket> lostPackets() const;
  std::vector<GigeAction> actions() const;
  int eventsAcknowledged() const { return eventsAcknowledged_; }
  int eventsGivenUp() const { return eventsGivenUp_; }
  int heartbeatExpiries() const { return heartbeatExpiries_; }
  int pendingAcksSent() const { return pendingAcksSent_; }
  uint32_t controllerIp() const;
  // Passes of the model's loop; two more passes after a clock change mean
  // that its timers have seen the new time.
  uint64_t passes() const { return passes_; }

  // The image the model sends as its n-th block (n from 0) with the current
  // settings, and the mean of its bytes.
  std::vector<uint8_t> imageOf(uint64_t blockIndex) const;
  static uint8_t pixelByte(uint64_t blockIndex, uint32_t x, uint32_t y, uint32_t byte);

 private:
  struct PendingWrite {
    int64_t due;
    UdpDatagram request;
  };
  struct OutstandingEvent {
    std::vector<uint8_t> packet;
    uint16_t requestId;
    int64_t deadline;
    uint32_t triesLeft;
  };

  int64_t _now() const;
  void _run();
  void _handle(const UdpDatagram& d);
  void _timers();
  void _reply(const UdpDatagram& to, uint16_t status, uint16_t ackCode, uint16_t ackId,
              const std::vector<uint8_t>& data);
  void _discovery(const UdpDatagram& d, uint16_t requestId, uint8_t flag);
  void _forceIp(const UdpDatagram& d, uint16_t requestId, uint8_t flag);
  void _readReg(const UdpDatagram& d, uint16_t requestId);
  void _writeReg(const UdpDatagram& d, uint16_t requestId, bool ack);
  void _readMem(const UdpDatagram& d, uint16_t requestId);
  void _writeMem(const UdpDatagram& d, uint16_t requestId, bool ack);
  void _action(const UdpDatagram& d, uint16_t requestId, uint8_t flag);
  void _eventAck(const UdpDatagram& d, uint16_t ackId);
  bool _mayRead(const UdpDatagram& d) const;
  bool _mayWrite(const UdpDatagram& d) const;
  bool _isController(const UdpDatagram& d) const;

  // Registers: validity, reads, writes with their side effects.
  bool _registerExists(uint32_t address) const;
  static bool _isFeature(uint32_t address);
  uint32_t _read32(uint32_t address) const;
  uint16_t _writeRegister(const UdpDatagram& from, uint32_t address, uint32_t value);
  bool _readBytes(uint32_t address, uint32_t count, std::vector<uint8_t>& out) const;
  void _store32(uint32_t address, uint32_t value);
  void _storeText(uint32_t address, const std::string& text, uint32_t size);
  void _powerUp();
  void _releaseControl();
  void _updatePayloadSize();

  // Message channel.
  bool _sendEvent(std::vector<uint8_t> packet);

  // Stream channel (gige_camera_stream.cpp).
  void _fireTestPacket(uint32_t scps);
  void _streamTick();
  void _sendBlock();
  bool _sendStreamPacket(uint64_t blockId, uint8_t format, uint32_t packetId, const uint8_t* data, uint32_t length);
  bool _dropThisPacket();

  GigeCameraConfig config_;
  UdpStation station_;
  std::vector<uint8_t> descriptionFile_;

  mutable std::mutex lock_;  // registers, control, channels, logs
  std::vector<uint8_t> bootstrap_;  // 0x0000 to 0xA000, big-endian words
  std::map<uint32_t, uint32_t> features_;
  bool powered_ = true;
  uint32_t controllerIp_ = 0;
  uint16_t controllerPort_ = 0;
  int64_t lastHeartbeat_ = 0;
  std::deque<PendingWrite> pendingWrites_;
  std::deque<OutstandingEvent> events_;
  uint16_t eventRequestId_ = 0;
  std::vector<GigeLostPacket> lost_;
  std::vector<GigeAction> actions_;
  uint32_t lossState_;

  // Acquisition.
  std::atomic<bool> acquiring_{false};
  int64_t nextBlockAt_ = 0;
  uint64_t blocksLeft_ = 0;  // 0: continuous
  uint64_t nextBlockId_ = 1;
  uint64_t blockIndex_ = 0;
  std::atomic<uint64_t> blocksSent_{0};
  std::atomic<uint64_t> testPacketsSent_{0};
  std::atomic<int> testEventsRequested_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<int> eventsAcknowledged_{0}, eventsGivenUp_{0}, heartbeatExpiries_{0}, pendingAcksSent_{0};

  // Frames from the wire, handled on the model's own thread.
  std::mutex queueLock_;
  std::condition_variable queueSignal_;
  std::deque<std::vector<uint8_t>> incoming_;
  bool stop_ = false;
  std::thread thread_;
};

// The description file the model serves (GenICam XML), and a ZIP archive of
// it with one deflated entry.
std::string gigeCameraDescription(const GigeCameraConfig& config);
std::vector<uint8_t> zipSingleFile(const std::string& name, const std::string& content);

}  // namespace cameras
