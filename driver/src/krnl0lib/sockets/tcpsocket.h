// One end of a TCP connection: the state machine with its request and
// segment steps, sequence and window bookkeeping, the send queue with
// retransmission, ordered reassembly, stream send and receive, and the connect
// and disconnect events. Four tasks of the socket do all protocol work: the
// state, event, transmit and segment tasks.
#pragma once

#include "klist.h"
#include "krnl0lib/sockets/socket.h"
#include "krnl0lib/sockets/tcpprotocol.h"

#include <cstdint>

namespace QXC {

enum TcpState : int32_t {
  kTcpClosed = 0,
  kTcpListen = 1,
  kTcpSynReceived = 2,
  kTcpSynSent = 3,
  kTcpEstablished = 4,
  kTcpFinWait1 = 5,
  kTcpFinWait2 = 6,
  kTcpClosing = 7,
  kTcpTimeWait = 8,
  kTcpCloseWait = 9,
  kTcpLastAck = 10,
};

constexpr int32_t kTcpStateTaskPriority = 176;
constexpr int32_t kTcpRequestTimeout = 50000000;    // 5 s
constexpr int32_t kTcpLongWait = 100000000;         // 10 s
constexpr int32_t kTcpRto = 5000000;                // 0.5 s
constexpr int32_t kTcpRetries = 12;
constexpr int32_t kTcpDefaultMss = 536;
// The least segment size a peer's option can ask for.
constexpr int32_t kTcpMinPeerMss = 88;
constexpr int32_t kTcpMaxWindow = 65535;
constexpr int32_t kTcpWindowShift = 8;
constexpr int32_t kTcpControlPackets = 256;
constexpr int32_t kTcpListenBacklog = 128;
// A queued request older than this is stale: its client (if it is one) has
// sent its SYN again by then.
constexpr int32_t kTcpRequestLifetime = 30000000;  // 3 s
// Transmissions of a server's SYN-ACK after the first: a half-open
// connection (a spoofed SYN) gives up its socket after 7.5 s.
constexpr int32_t kTcpSynAckRetries = 3;
constexpr int32_t kTcpStopLimit = 50000000;  // 5 s
// Twice the maximum segment lifetime: how long TIME-WAIT keeps the
// connection's numbers, so that a late duplicate cannot enter a new one.
constexpr int32_t kTcpTimeWaitTime = 600000000;  // 60 s
// Receive packets kept free for the segment that fills a gap.
constexpr int32_t kTcpRecvReserve = 4;

// send and recv flags.
constexpr int kTcpFirstPiece = 0x20;
constexpr int kTcpWait = 0x200;
constexpr int kTcpWaitLimited = 0x400;
constexpr int kTcpPushPiece = 0x200000;
// connect flag: return at once.
constexpr int kTcpNoWait = 0x1;

constexpr QXError kTcpNotConnected = 0x26030000;
constexpr QXError kTcpNoLength = qxErrorCode(QXERROR_BAD_PARAMETER, 4);

class TcpSocket : public Socket {
 public:
  struct SendSegment {
    TcpPacket* view;
    uint32_t endSeq;
    uint8_t hasSeq;
    int32_t length;
    int32_t retriesLeft;
    int64_t dueTime;
  };
  struct RecvSegment {
    TcpPacket* view;
    uint32_t seq;
    int32_t length;
    uint8_t push;
  };
  struct SequenceNumberSet {
    uint32_t start;
    uint32_t end;
    int32_t length;
  };
#pragma pack(push, 1)
  struct ConnectionEntry {
    IpAddress remoteAddress;
    uint16_t remotePort;
    uint32_t seq;
    uint16_t window;
    int32_t mss;
    int32_t windowShift;
    int64_t arrival;  // master time of the SYN
  };
#pragma pack(pop)

  TcpSocket(Ip* ipLayer, const SocketConfig& config, bool fastRetransmit = false);
  ~TcpSocket() override;

  virtual bool isServerSocket() = 0;
  virtual bool isListenSocket() = 0;
  virtual int disconnect();
  virtual bool onSegment(TcpPacket* segment, int mss, int windowShift);

  int create() override;
  int send(const void* data, int length, int* sent) override { return send(data, length, sent, kTcpWait); }
  int recv(void* buffer, int length, int* received) override { return recv(buffer, length, received, 0); }
  virtual int send(const void* data, int length, int* sent, int flags);
  virtual int recv(void* buffer, int length, int* received, int flags);
  bool getState() override { return connected != 0; }
  void setRecvHandler(const _Delegate<void()>& handler) override;
  void setEventHandlerA00(const _Delegate<void()>& hook) override;
  void setEventHandlerA01(const _Delegate<void()>& hook) override;
  Task* getSignal() override { return transmitTask; }

  int requestState(int target, int timeout, bool wait);
  // One step of the table; the caller holds stateMutex.
  int changeState(int target, bool fromSegment);
  int queueSegment(int flags, const void* data, int length);
  int acceptConnection(const ConnectionEntry& entry);
  // From the TCP consumer, in the adapter's receive path.
  virtual void receiveSegment(TcpPacket* segment);
  void tcpShutdown();
  void _abortCalls() override;

  // The window advertised now: scaled, or unscaled for a SYN.
  uint16_t _advertisedWindow(bool syn);
  Tcp* tcp() { return static_cast<Tcp*>(lowerConsumer()); }

  volatile int32_t state = kTcpClosed;
  TaskMutex stateMutex;
  TaskMutex requestMutex;
  TaskEvent stateEvent{false};
  volatile int32_t requestedState = kTcpClosed;
  volatile int32_t requestResult = 0;
  int32_t requestTimeout = kTcpRequestTimeout;
  volatile uint8_t cancelRequest = 0;

  IpAddress remoteAddress;
  int32_t remotePort = 0;

  TaskMutex sendQueueMutex;
  volatile int32_t sendQueueCount = 0;
  _List<SendSegment> sendQueue;
  // The transmit pass keeps the queue in sequence order. Its bookkeeping
  // (under sendQueueMutex): the trailing segments not yet sent (dueTime 0),
  // whether every segment before them has been sent, the earliest due time
  // the last pass noted (or a time before it) and the time the timer was
  // last armed for. While the queue is tidy and no due time has come, a
  // pass looks only at the unsent tail, not at every segment in flight.
  int32_t sendQueueUnsent = 0;
  uint8_t sendQueueTidy = 1;
  int64_t sendQueueEarliest = 0;
  int64_t transmitArmedFor = 0;
  TaskEvent sendSpaceEvent{false};
  TaskMutex recvQueueMutex;
  _List<RecvSegment> recvQueue;
  volatile int32_t recvQueueCount = 0;
  TaskEvent recvEvent{false};
  _List<SequenceNumberSet> outOfOrder;
  int32_t outOfOrderCount = 0;

  PacketPool copyPool;
  PacketPool controlPool;

  volatile uint32_t sndNxt = 0;
  volatile uint32_t sndUna = 0;
  volatile int32_t rcvWnd = 0;
  int32_t rcvShift = 0;
  volatile uint32_t readSeq = 0;
  volatile uint32_t rcvNxt = 0;
  volatile uint32_t sndWnd = 0;
  int32_t sndShift = 0;
  volatile uint8_t zeroWindowSent = 0;
  volatile int32_t bytesAvailable = 0;
  volatile uint8_t ackPending = 0;
  volatile uint8_t retransmitNow = 0;
  // With fastRetransmit: a segment beyond a gap is acknowledged on its own.
  uint8_t gapAckNow = 0;
  int32_t mss = kTcpDefaultMss;
  int32_t rto = kTcpRto;

  _LockFreeQueueEx<TcpPacket> incoming;

  volatile uint8_t connected = 0;
  volatile uint8_t connectEventPending = 0;
  volatile uint8_t disconnectEventPending = 0;
  _Delegate<void()> connectHook;
  _Delegate<void()> disconnectHook;
  volatile uint8_t aborted = 0;

  SocketConfig tcpConfig;
  uint8_t fastRetransmit;

  RealTimeTask* stateTask;
  RealTimeTask* eventTask;
  RealTimeTask* transmitTask;
  RealTimeTask* segmentTask;

  // Segments refused: ACKs outside sndUna..sndNxt, RSTs outside the window.
  volatile uint32_t ignoredAcks = 0;
  volatile uint32_t ignoredResets = 0;
  // Segments outside the receive window, or without ACK, dropped unseen.
  volatile uint32_t unacceptable = 0;
  // Acknowledgements sent for a SYN or an in-window RST that could be forged.
  volatile uint32_t challengeAcks = 0;
  // The window update's bookkeeping: the sequence and acknowledgement numbers
  // of the segment that last set sndWnd, and the largest window seen.
  volatile uint32_t sndWl1 = 0;
  volatile uint32_t sndWl2 = 0;
  volatile uint32_t maxSndWnd = 0;
  // The right edge of the largest window we advertised: a window is never
  // shrunk under the peer, so a segment is judged against this edge.
  volatile uint32_t rcvAdvertisedEnd = 0;
  // When TIME-WAIT ends (master time).
  volatile int64_t timeWaitEnd = 0;

 protected:
  // The state step of a received segment (stateMutex held).
  virtual void _segmentStep(TcpPacket* segment, int peerMss, int peerShift);
  void _runStateTask();
  void _runEventTask();
  void _runTransmitTask();
  void _runSegmentTask();
  // Reads the options of segment: maximum segment size (0 when absent) and
  // window scale (-1 when absent).
  static void _readOptions(TcpPacket* segment, int* peerMss, int* peerShift);
  void _newInitialSequence();
  void _recordReceived(uint32_t start, uint32_t end, int32_t length);
  void _recomputeWindow();
  // The largest segment one datagram of our MTU carries.
  int32_t _mssLimit() const;
  // mss from the peer's option (0: absent), within sane bounds.
  void _takePeerMss(int32_t peerMss);
  // Set state and the bookkeeping of entering and leaving ESTABLISHED.
  void _enter(int32_t target, bool fromSegment);
  // Removes the connection and goes to CLOSED (a failed or reset connection).
  void _dropConnection(bool sendReset, bool fromSegment);
  bool _resetAcceptable(TcpPacket* segment);
  // The sequence and acknowledgement checks of a segment in a synchronised
  // state (or SYN-RECEIVED): false when it must go unseen; an answer it
  // deserves is made pending.
  bool _acceptable(TcpPacket* segment);
  // Bytes of sequence space we take beyond rcvNxt.
  uint32_t _receiveRoom();
  // Sets the peer's window from an acceptable segment that carries ACK.
  void _takeWindow(TcpPacket* segment);
  int _transmit(SendSegment& segment);
  // One segment of a transmit pass by the rules in their order; it moves
  // on past the segment, which is dropped or kept in place. Failed: the
  // segment's last transmission went unanswered.
  enum class PassResult { Kept, Dropped, Failed };
  PassResult _passSegment(_List<SendSegment>::Iterator& it, int64_t now, int64_t* earliest);
  _List<SendSegment>::Iterator _dropSendSegment(_List<SendSegment>::Iterator it);
  // One piece from the receive queue into buffer; 0 when none is ready.
  int32_t _copyFromQueue(uint8_t* buffer, int32_t space, bool* push);
  void _stopTask(RealTimeTask* task);
  void _releaseQueues();
  // With the receive pool nearly empty, gives back the highest data held
  // beyond a gap (unacknowledged, so the peer sends it again).
  void _trimOutOfOrder();

  bool connectionEntered_ = false;
  // A server connection gets one handshake, from its request.
  bool handshakeStarted_ = false;
  bool portReserved_ = false;
};

}  // namespace QXC
