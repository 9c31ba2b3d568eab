// The consumer through which a network handle sits on its stack: it forwards
// the questions about the stack downwards and hands every frame and link
// change to the closures its handle installed.
#pragma once

#include "kclosure.h"
#include "krnl0lib/network/netconsumer.h"

namespace QXC {

class KrnlNetworkQueue;

class NetAccess : public _NetConsumer<SharedNetConsumer> {
 public:
  explicit NetAccess(KrnlNetworkQueue* parent) : parent(parent) {}

  Type getType() override { return kNetAccess; }
  void receive(Packet* packet) override {
    if (!recvClosure.isDefault()) recvClosure(packet);
  }
  void linkChanged() override {
    if (!linkClosure.isDefault()) linkClosure();
  }

  KrnlNetworkQueue* parent;
  // Changed only under the stack lock held exclusively.
  _Delegate<void(Packet*)> recvClosure;
  _Delegate<void()> linkClosure;
};

}  // namespace QXC
