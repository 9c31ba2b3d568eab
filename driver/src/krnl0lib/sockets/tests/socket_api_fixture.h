// The socket functions as kernel DLLs call them: real-time tasks on the
// simulated PC with the handle table, a virtual adapter with an IPv4
// configuration, a counting signal object, and tables of calls with the code
// each returns and the report it leaves.
#pragma once

#include "../../network/tests/argument_checks.h"
#include "../../network/tests/test_adapter.h"
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/sockets/ipsocketapi.h"
#include "krnl0lib/sockets/krnlipsocket.h"
#include "krnl0lib/sockets/krnlsocket.h"
#include "krnl0lib/sockets/rawsocket.h"
#include "krnl0lib/sockets/socketapi.h"
#include "krnl0lib/sockets/socketsvc.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXC {

// A signal object that counts what its slots hand it.
class CountingSignal final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeEvent;
  using KrnlSignal::KrnlSignal;
  // Takes the two context words in the order the slot tests rely on: first the handler code, then
  // the handle of the socket that fired. Entry i of codes therefore belongs to entry i of handles.
  // The words are copied before the context is released.
  int32_t signal(CallContext* context, int32_t) override {
    int32_t words[2] = {};
    context->getContext(words);
    codes.push_back(words[0]);
    handles.push_back(words[1]);
    context->release();
    return 0;
  }
  std::vector<int32_t> codes, handles;
};

class SocketApiFixture : public NetFixture {
 protected:
  using Case = ArgumentCheck;

  // The handle table has to exist before the task body runs, because everything opened there is
  // entered as a handle. A failed ASSERT leaves only the lambda, not SetUp, so later members may
  // stay 0 or null.
  void SetUp() override {
    NetFixture::SetUp();
    handles_ = std::make_unique<HandleSvc>();
    inTask([&] {
      ASSERT_EQ(QX_openNetworkAdapterEx(&adapter_, 0, nullptr, 0), 0);
      uint8_t ip[12] = {169, 254, 30, 1, 255, 255, 0, 0, 0, 0, 0, 0};
      ASSERT_EQ(QX_execNetworkCommand(adapter_, 3, ip, 0), 0);
      ASSERT_EQ(_allocHandle<CountingSignal>(&signal_, _string<char>(), 0u), 0);
      ASSERT_EQ(_allocHandle<KrnlUserHandle>(&other_, _string<char>(), 0u, uint64_t(0)), 0);
    });
    // Reports left by the set-up calls must not satisfy a test's check for a text.
    ReportedErrors::clear();
  }
  // Sockets go before the adapter they were opened on. The null and zero guards cover a SetUp that
  // stopped half way.
  void TearDown() override {
    inTask([&] {
      for (int32_t h : sockets_) QX_closeIpSocket(h, QXF_NO_CHECK);
      // This close function has no flags parameter, so the quiet bit travels inside the handle
      // value.
      for (int32_t h : classic_) QX_closeSocket(h | int32_t(QXF_NO_CHECK));
      if (signal_ != nullptr) _close(signal_, true);
      if (other_ != nullptr) _close(other_, true);
      if (adapter_ != 0) QX_closeNetwork(adapter_, 0);
    });
    NetFixture::TearDown();
    handles_.reset();
  }

  static bool reported(int32_t code, const char* text) { return reportedLately(code, text); }
  void run(const std::vector<Case>& cases) { runArgumentChecks(cases); }

  // 40 is the structSize the calls accept. The address bytes are the same for every family passed
  // in.
  static QXIpSocketAddress address(int32_t type, int32_t port, int32_t family = 4, int32_t protocol = 0) {
    QXIpSocketAddress a{40, type, port, protocol, 0, family, {169, 254, 30, 1}};
    return a;
  }
  static QXIpSocketConfig config(uint32_t flags = 0) { return QXIpSocketConfig{24, flags, 0, 0, 8, 8}; }
  // A UDP IP socket handle (kept for TearDown).
  int32_t udpSocket(int32_t port = 0) {
    // A failed creation is only a non-fatal failure here and returns 0.
    int32_t h = 0;
    QXIpSocketAddress a = address(QX_IP_SOCKET_UDP, port);
    QXIpSocketConfig c = config();
    EXPECT_EQ(QX_createIpSocket(&h, adapter_, &a, &c, 0), 0);
    if (h != 0) sockets_.push_back(h);
    return h;
  }
  // Null for a handle of any other kind.
  static Socket* socketOf(int32_t handle) {
    KrnlObject* o = _handleSvc()->reference(handle).get();
    if (auto* s = dynamic_cast<KrnlIpSocket*>(o)) return s->getSocket();
    if (auto* s = dynamic_cast<KrnlSocket*>(o)) return s->getSocket();
    return nullptr;
  }

  std::unique_ptr<HandleSvc> handles_;
  int32_t adapter_ = 0;
  CountingSignal* signal_ = nullptr;
  KrnlUserHandle* other_ = nullptr;
  // Kept apart because each kind has its own close function. A test that closes a handle itself
  // must also remove it here.
  std::vector<int32_t> sockets_, classic_;
};

}  // namespace QXC
