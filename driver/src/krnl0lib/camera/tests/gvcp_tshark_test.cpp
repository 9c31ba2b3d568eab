// Every packet the GVCP builders make, in one capture that tshark's gvcp
// dissector decodes: the fields it reads are the ones we wrote, and no packet
// is malformed.
#include "gvcp_samples.h"
#include "net/pcap_writer.h"

#include "net/command_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace QXC {
namespace {

using net::runAndRead;

// An Ethernet frame carrying data as UDP from the host's port 50000 to the
// camera's GVCP port.
std::vector<uint8_t> udpFrame(const std::vector<uint8_t>& data) {
  // The zero fill matters beyond the payload: a UDP checksum of 0 means none was computed over
  // IPv4, and the IP checksum field must be 0 while the header is summed.
  std::vector<uint8_t> f(14 + 20 + 8 + data.size(), 0);
  const uint8_t camera[6] = {0x02, 0x4F, 0x52, 0x56, 0x00, 0x01}, host[6] = {0x02, 0x48, 0x4F, 0x53, 0x54, 0x02};
  std::memcpy(&f[0], camera, 6);
  std::memcpy(&f[6], host, 6);
  f[12] = 0x08;
  uint8_t* ip = &f[14];
  // Version 4 with a header of 5 four-byte words, the 20 bytes that put the UDP header at ip + 20.
  ip[0] = 0x45;
  const size_t total = 20 + 8 + data.size();
  ip[2] = uint8_t(total >> 8), ip[3] = uint8_t(total);
  ip[8] = 64, ip[9] = 17;
  const uint8_t from[4] = {169, 254, 100, 2}, to[4] = {169, 254, 100, 1};
  std::memcpy(ip + 12, from, 4);
  std::memcpy(ip + 16, to, 4);
  // The IPv4 header checksum is the inverted one's complement sum of ten big-endian words. Carries
  // above 16 bits are folded back in until none is left, so this has to follow the writes to the
  // length, protocol and address fields.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8), ip[11] = uint8_t(~sum);
  uint8_t* udp = ip + 20;
  udp[0] = 0xC3, udp[1] = 0x50;  // 50000
  udp[2] = 0x0F, udp[3] = 0x74;  // 3956
  // The UDP length counts its own 8 header bytes, so a payload of 8 bytes gives 16.
  udp[4] = uint8_t((8 + data.size()) >> 8), udp[5] = uint8_t(8 + data.size());
  std::memcpy(udp + 8, data.data(), data.size());
  return f;
}

TEST(GvcpTshark, EveryBuiltPacketDecodes) {
  if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  // The process id keeps runs at the same time from sharing a capture.
  const std::string path = "/tmp/orvane_gvcp_" + std::to_string(getpid()) + ".pcap";
  const auto samples = gvcpSamples();
  {
    // The inner scope ends the writer's life before tshark opens the file.
    net::PcapWriter capture(path);
    ASSERT_TRUE(capture.isOpen());
    uint64_t t = 0;
    for (const GvcpSample& s : samples) {
      ASSERT_FALSE(s.built.empty()) << s.name;
      auto f = udpFrame(s.built);
      capture.write(f.data(), uint32_t(f.size()), t += 1000);
    }
  }
  const std::string decoded = runAndRead("tshark -r " + path + " -V 2>/dev/null");
  // One block per frame, in capture order.
  std::vector<std::string> frames;
  // Each block runs from its "Frame" up to the newline before the next one. The search resumes
  // past that newline, and the last block takes the rest of the text and ends the loop.
  for (size_t at = decoded.find("Frame 1:"); at != std::string::npos;) {
    const size_t next = decoded.find("\nFrame ", at + 1);
    frames.push_back(decoded.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next == std::string::npos ? next : next + 1;
  }
  // If tshark prints nothing there are no frames, and the test stops here before any index is
  // used.
  ASSERT_EQ(frames.size(), samples.size()) << decoded;
  // Row i belongs to sample i, so a packet added to gvcpSamples() needs a row at the same
  // position.
  const std::vector<std::vector<std::string>> expected = {
      {"Command: DISCOVERY_CMD (0x0002)", "Allow Broadcast Acknowledge: True", "Request ID: 0xffff"},
      {"Command: FORCEIP_CMD (0x0004)", "MAC Address: 02:4f:52:56:00:01", "IP address: 169.254.100.9",
       "Subnet Mask: 255.255.0.0", "Default Gateway: 169.254.0.1"},
      {"Command: READREG_CMD (0x0080)", "Request ID: 0x0007", "(0x00000a00)"},
      {"Command: WRITEREG_CMD (0x0082)", "Request ID: 0x0008", "Heartbeat Timeout (in ms): 3000"},
      {"Command: WRITEREG_CMD (0x0082)", "Acknowledge Required: False", "Host Port: 50000"},
      {"Command: READMEM_CMD (0x0084)", "(0x00000200)", "Count: 0x0200 (512)"},
      {"Command: WRITEMEM_CMD (0x0086)", "Request ID: 0x000a"},
      {"Command: ACTION_CMD (0x0100)", "Scheduled Action Command: False", "Action Device Key: 0x11223344",
       "Action Group Key: 0x00000007", "Action Group Mask: 0x0000000c"},
      {"Command: ACTION_CMD (0x0100)", "Scheduled Action Command: True",
       "Action Scheduled Time: 0x0000010203040506"},
      {"Acknowledge: EVENT_ACK (0x00c1)", "Status: GEV_STATUS_SUCCESS", "Request ID: 0x1234"},
      {"Acknowledge: EVENTDATA_ACK (0x00c3)", "Request ID: 0x1235"},
  };
  ASSERT_EQ(expected.size(), samples.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].find("Malformed"), std::string::npos) << samples[i].name;
    EXPECT_EQ(frames[i].find("Expert Info (Error"), std::string::npos) << samples[i].name;
    for (const std::string& field : expected[i])
      EXPECT_NE(frames[i].find(field), std::string::npos) << samples[i].name << ": " << field;
  }
  // Failed EXPECTs still get here, while a failed ASSERT returns earlier and leaves the capture on
  // disk.
  unlink(path.c_str());
}

}  // namespace
}  // namespace QXC
