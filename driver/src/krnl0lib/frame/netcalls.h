// The calls of the driver's network stack that the log's socket sink makes.
#pragma once

#include "krnl0lib/frame/msgsink.h"

#include <cstdint>

namespace QXC {

// Sends one UDP datagram; returns a result code.
int QX_sendToSocket(uint32_t hSocket, const SinkSocketAddress* destination, const void* data,
                    int length, int flags, int reserved);
// 0 and a packet when the adapter received one.
int QX_recvPacket(uint32_t hAdapter, void** packet, int flags = 4);
// Gives a received packet back to the adapter.
int QX_releasePacket(uint32_t hAdapter, void* packet, int flags = 4);

// True once the driver's network stack carries datagrams; until then the
// log refuses to switch to its socket sink.
bool _networkStackPresent();

// --- inspection of the stand-in (tests) -------------------------------------------

// Until the network stack exists, netcalls_standin.cpp records every datagram
// and serves packets a test queued.
class NetCallsStandIn {
 public:
  struct Datagram {
    uint32_t socket;
    SinkSocketAddress destination;
    int length;
    uint8_t bytes[4096];
  };
  static void reset();
  // Result the next sends return.
  static void setSendResult(int result);
  static int sentCount();
  static const Datagram& sent(int i);
  // Packets the adapter "receives" (each returned once by QX_recvPacket).
  static void queueReceived(void* packet);
  static int releasedCount();
  static void* released(int i);
};

}  // namespace QXC
