// A kernel DLL's sockets against the Linux stack: the probe DLL, on a task,
// opens a TCP connection to an echo peer in a network namespace, exchanges
// 256 KiB, sends and receives datagrams, parses the peer's numeric address and
// finds the adapter on the peer's wire in the IP helper's list;
// the same program under Wine must write the same transcript. The test's
// process moves into a network namespace of its own first, so the veth pair
// and its 169.254.66.0/24 addresses are seen by nobody else; the peer's
// namespace and the files carry the process id and are removed afterwards.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "clocks/clock_fixture.h"
#include "w32_reference_transcript.h"
#include "win32/winsock.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

// ready-file: TCP echo on 5066 (one connection at a time, until the other
// side closes), datagram echo on 5067; bounded by the timeout it runs under.
const char kPeerScript[] = R"(import socket, sys, threading
ready = sys.argv[1]
def tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('169.254.66.2', 5066))
    s.listen(2)
    while True:
        c, _ = s.accept()
        c.settimeout(60)
        try:
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
        except OSError:
            pass
        c.close()
def udp():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(('169.254.66.2', 5067))
    while True:
        d, a = u.recvfrom(4096)
        u.sendto(d, a)
threading.Thread(target=tcp, daemon=True).start()
threading.Thread(target=udp, daemon=True).start()
open(ready, 'w').close()
threading.Event().wait()
)";

int run(const std::string& command) { return std::system(command.c_str()); }

class W32SocketsPeer : public ActivationFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const std::string tag = std::to_string(getpid());
    ns_ = "orvws" + tag;
    hostEnd_ = "orvwh" + tag;
    peerEnd_ = "orvwp" + tag;
    base_ = "/tmp/orvane_ws2_peer_" + tag;
    // Every thread made from here on, the driver's and the application's
    // sockets among them, lives in the new namespace.
    originalNamespace_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(originalNamespace_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    moved_ = true;
    ASSERT_EQ(run("ip link set lo up"), 0);
    ASSERT_EQ(run("ip netns add " + ns_), 0);
    madeNamespace_ = true;
    ASSERT_EQ(run("ip link add " + hostEnd_ + " type veth peer name " + peerEnd_ + " netns " + ns_), 0);
    ASSERT_EQ(run("ip addr add 169.254.66.1/24 dev " + hostEnd_ + " && ip link set " + hostEnd_ + " up"), 0);
    ASSERT_EQ(run("ip netns exec " + ns_ + " sh -c 'ip addr add 169.254.66.2/24 dev " + peerEnd_ +
                  " && ip link set " + peerEnd_ + " up && ip link set lo up'"),
              0);
    std::ofstream(base_ + ".py") << kPeerScript;
    ASSERT_EQ(run("ip netns exec " + ns_ + " timeout 200 python3 " + base_ + ".py " + base_ + ".ready > " + base_ +
                  ".log 2>&1 &"),
              0);
    for (int i = 0; i < 200 && access((base_ + ".ready").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(access((base_ + ".ready").c_str(), F_OK), 0) << readWholeFile(base_ + ".log");
    ActivationFixture::SetUp();
    activatedByA();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    ActivationFixture::TearDown();
    if (madeNamespace_) {
      // The peer is the namespace's only process; deleting the namespace
      // takes the veth pair with it.
      run("ip netns pids " + ns_ + " | xargs -r kill 2> /dev/null");
      run("ip netns del " + ns_);
    }
    for (const char* suffix : {".py", ".ready", ".log"}) std::remove((base_ + suffix).c_str());
    if (moved_) setns(originalNamespace_, CLONE_NEWNET);
    if (originalNamespace_ >= 0) ::close(originalNamespace_);
  }

  std::string kernelTranscript() {
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    return exportedTranscript(SOCKETS_PROBE_DLL, "sockets_peer_probe.dll");
  }

  std::string ns_, hostEnd_, peerEnd_, base_;
  int originalNamespace_ = -1;
  bool moved_ = false;
  bool madeNamespace_ = false;
};

TEST_F(W32SocketsPeer, AKernelDllExchangesTcpAndDatagramsWithALinuxPeerAsUnderWine) {
  const std::string text = kernelTranscript();
  const std::vector<TranscriptLine> kernel = parseTranscript(text);
  ASSERT_FALSE(kernel.empty());
  ASSERT_EQ(kernel.back().step, "end") << text;
  // What the exchange must have done, whatever Wine says.
  const std::vector<std::string> expected = {
      "inet_addr peer = 0x242fea9 error 0x0",       "connect tcp = 0x0 error 0x0",
      "tcp bytes sent = 0x40000 error 0x0",         "tcp bytes echoed = 0x40000 error 0x0",
      "tcp echo mismatches = 0x0 error 0x0",        "recv after the peer closed = 0x0 error 0x0",
      "inet_pton peer = 0x1 error 0x0",             "recv echoed datagram = 0x578 error 0x0",
      "datagram mismatches = 0x0 error 0x0",        "WSACleanup = 0x1 error 0x0",
      "GetAdaptersInfo = 0x0 error 0x0",            "adapter links inside the buffer = 0x1 error 0x0",
      "adapter on the peer's wire found = 0x1 error 0x0", "adapter mask = 255.255.255.0",
      "GetAdaptersAddresses = 0x0 error 0x0", "adapter addresses on the peer's wire found = 0x1 error 0x0",
      "adapter addresses description inside = 0x1 error 0x0",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(win32::winsock::openSocketCount(), 0) << "the probe closed its sockets";
  const std::string wineText = transcriptUnderWine("orvane_w32sockets_wine", SOCKETS_PROBE_EXE);
  if (wineText.empty()) GTEST_SKIP() << "Wine cannot run here";
  const NamedDifferences differences = {
      {"adapter addresses unicast list",
       {"0x0 error 0x0", "the application's address lists do not reach the kernel DLL"}},
  };
  expectSameTranscriptExceptNamed(kernel, parseTranscript(wineText), differences);
}

}  // namespace
}  // namespace orvane_test
