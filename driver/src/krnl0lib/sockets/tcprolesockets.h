// The three roles of a TCP socket: the client that connects, the server
// connection made from a queued request, and the listen socket that queues
// the requests to its address and port.
#pragma once

#include "krnl0lib/sockets/tcpsocket.h"

namespace QXC {

class TcpClientSocket : public TcpSocket {
 public:
  using TcpSocket::TcpSocket;
  ~TcpClientSocket() override { tcpShutdown(); }
  bool isServerSocket() override { return false; }
  bool isListenSocket() override { return false; }
  int connect(const SocketAddress& to) override { return connect(to, 0); }
  virtual int connect(const SocketAddress& to, int flags);
};

class TcpServerSocket : public TcpSocket {
 public:
  using TcpSocket::TcpSocket;
  ~TcpServerSocket() override { tcpShutdown(); }
  bool isServerSocket() override { return true; }
  bool isListenSocket() override { return false; }
  virtual int accept(SocketAddress* from, int flags);
};

class TcpListenSocket : public TcpSocket {
 public:
  TcpListenSocket(Ip* ipLayer, const SocketConfig& config);
  ~TcpListenSocket() override;
  bool isServerSocket() override { return false; }
  bool isListenSocket() override { return true; }
  int create() override;
  int disconnect() override;
  void _abortCalls() override;
  bool onSegment(TcpPacket* segment, int mss, int windowShift) override;
  // Requests are read from the header at once: no packet is kept.
  void receiveSegment(TcpPacket* segment) override;

  // timeout -1: do not wait; 0: no limit; otherwise 100 ns units.
  int waitConnection(ConnectionEntry* entry, int timeout);

  _LockFreeQueue<ConnectionEntry> requestQueue;
  volatile int32_t requestCount = 0;
  TaskEvent requestEvent{false};
  // SYNs refused because the backlog was full.
  volatile uint32_t droppedRequests = 0;
  // Requests nobody took within their lifetime, discarded.
  volatile uint32_t expiredRequests = 0;
};

}  // namespace QXC
