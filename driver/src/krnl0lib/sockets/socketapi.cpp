// The classic socket functions: the calling pattern of the IP socket
// functions with 8-byte IPv4 address records and options in the flags.
#include "krnl0lib/sockets/socketapi.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/krnlnetworkqueue.h"
#include "krnl0lib/sockets/ipsocketapi.h"
#include "krnl0lib/sockets/krnlsocket.h"
#include "krnl0lib/sockets/socketcall.h"
#include "krnl0lib/sockets/tcprolesockets.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

// Carries the classic calls from the caller's raw parameters to the socket object and back. A call
// typically reads the no-check bit, traces, checks its parameters, turns the handle into a held
// reference, copies caller memory into _CallerCopy buffers, runs the socket operation as a closure
// under _socketRun and then copies the results back. The four data calls meet in dataCall, while
// the two accepts take a request from a listen socket and hand it to a server socket. References
// stay held until the function returns, so the closures can work with plain pointers.
constexpr int32_t kAddrSize = sizeof(QXSocketAddr);
// The open flags of a socket made by an accept: the server role (0x40) and
// 0x10, which creation ignores.
constexpr uint32_t kAcceptedSocketFlags = 0x50;

// Type test handed to _lookupHandle: a handle to another kind of object is refused as invalid
// before it is cast to a socket.
bool isSocket(KrnlObject* o) { return dynamic_cast<KrnlSocket*>(o) != nullptr; }
bool isAdapter(KrnlObject* o) { return dynamic_cast<KrnlNetworkIpInterface*>(o) != nullptr; }

// Converts a port between the record's byte order and the number the sockets use, and is its own
// inverse: 8080 is 0x1F90 and becomes 0x901F. The shifts work in int, so the outer cast is needed
// to drop the bits above 16.
uint16_t swap16(uint16_t value) { return uint16_t(value >> 8 | value << 8); }

// Resolves a socket handle that is the 1st parameter of a call. On failure the result is empty and
// *code holds the error; on success *code is left as it was, so callers test the reference and not
// the code.
_Held<KrnlSocket> socketOf(int32_t handle, bool quiet, const char* parameter, int32_t* code) {
  // With checks on, a zero handle gets its own parameter error. With checks off it goes on to
  // _lookupHandle, which refuses it as an invalid handle.
  if (!quiet && handle == 0) {
    char text[120];
    std::snprintf(text, sizeof text, "Bad value for 1st parameter '%s' (%s == QX_INVALID_HANDLE)", parameter,
                  parameter);
    *code = _socketBad(1, text);
    return {};
  }
  return _heldAs<KrnlSocket>(_lookupHandle(handle, 1, parameter, isSocket, code));
}

// The record's IPv4 address; protocol and port as given.
SocketAddress addressOf(const QXSocketAddr& record, int32_t protocol, int32_t port) {
  uint8_t bytes[4];
  // The address bytes are copied in memory order and not swapped, unlike the port: a record
  // holding the bytes 192, 168, 0, 1 gives 192.168.0.1.
  std::memcpy(bytes, &record.address, 4);
  return SocketAddress{IpAddress::fromV4(bytes), protocol, port};
}

// Writes the source of a received datagram into the caller's record form. A source without a port
// reports its protocol number in the port field, swapped like a port: port 0 with protocol 17 is
// stored as 0x1100.
void fillRecord(QXSocketAddr* record, const SocketAddress& from) {
  record->family = 4;
  record->port = swap16(uint16_t(from.port != 0 ? from.port : from.protocol));
  // Cleared first, so a source that is not IPv4 leaves address 0 and not an old value.
  record->address = 0;
  if (from.address.kind == IpAddress::V4) std::memcpy(&record->address, from.address.ipv4(), 4);
}

// The data calls of the classic interface: send (with a target or not) and
// receive (with a source record or not).
int32_t dataCall(const char* name, bool quiet, KrnlSocket* object, void* record, bool toSocket, void* pBuffer,
                 int32_t length, int32_t* pLength, bool sending, int32_t flags) {
  // Removes the no-check bit, which is meant for this layer, before the flags reach a TCP socket.
  const int32_t operationFlags = _socketOperationFlags(flags);
  _CallerCopy address(record, kAddrSize, sending ? _CallerCopy::kIn : _CallerCopy::kOut);
  // Longer data than any datagram is refused by the socket before it is
  // read; a longer receive buffer takes at most one datagram's worth.
  _CallerCopy buffer(!sending || length <= kSocketCopyLimit ? pBuffer : nullptr, std::min(length, kSocketCopyLimit),
                     sending ? _CallerCopy::kIn : _CallerCopy::kOut);
  // Loaded as well as stored, so if the socket leaves the count alone, the caller gets its own
  // value back.
  _CallerCopy count(pLength, sizeof(int32_t), _CallerCopy::kInOut);
  int32_t code = 0;
  // Loads stop at the first failure, and at this point nothing has been sent or received.
  if ((code = address.load()) != 0 || (code = buffer.load()) != 0 || (code = count.load()) != 0) {
    return _socketFailed(code, quiet, name);
  }
  int32_t taken = 0;
  // The closure works on the copies alone. Caller memory is touched before and after it, because
  // _CallerCopy decides by the execution level at which load and store run.
  code = _socketRun(name, quiet, [&]() -> int32_t {
    Socket* socket = object->getSocket();
    // The count goes to the caller's copy if there is one, otherwise to the local, since the
    // number of bytes is needed below in either case.
    int32_t* n = pLength != nullptr ? count.as<int32_t>() : &taken;
    if (sending) {
      if (!toSocket) {
        // Operation flags are passed to TCP sockets here; the general send has no parameter for
        // them.
        if (auto* tcp = dynamic_cast<TcpSocket*>(socket)) return tcp->send(buffer.data(), length, n, operationFlags);
        return socket->send(buffer.data(), length, n);
      }
      const QXSocketAddr* to = address.as<QXSocketAddr>();
      // The record has one field for both meanings, so its value is passed as protocol and as
      // port. A field holding 0x3500 gives 53 for each.
      const int32_t port = swap16(to->port);
      return socket->sendTo(addressOf(*to, port, port), buffer.data(), length, n);
    }
    // Must be the same limit as the size of the buffer copy: with the full length, a request above
    // kSocketCopyLimit would let the socket write past the end of the copy.
    const int32_t room = std::min(length, kSocketCopyLimit);
    if (!toSocket) {
      if (auto* tcp = dynamic_cast<TcpSocket*>(socket)) return tcp->recv(buffer.data(), room, n, operationFlags);
      return socket->recv(buffer.data(), room, n);
    }
    SocketAddress from{};
    const int32_t result = socket->recvFrom(&from, buffer.data(), room, n);
    // On failure the record keeps what load left in it: zeros for a Windows caller, the caller's
    // own content for a task.
    if (result == 0) fillRecord(address.as<QXSocketAddr>(), from);
    return result;
  });
  // With a count pointer the socket wrote into the copy, so the number is fetched from there;
  // without one the closure has already set it.
  if (pLength != nullptr) taken = *count.as<int32_t>();
  int32_t stored = address.store();
  // The count limits what a task gets back, while a Windows caller gets the whole copy. With a
  // 1500-byte buffer and 200 bytes received, a task has 200 bytes written and a Windows caller all
  // 1500. A failed receive passes 0.
  if (stored == 0) stored = buffer.store(code == 0 ? taken : 0);
  if (stored == 0) stored = count.store();
  // An error of the operation takes precedence over one from copying back.
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

}  // namespace

// Creates a socket on an adapter and writes its handle to phSocket. The parameter checks are
// skipped in quiet mode, but the adapter handle is looked up and type-tested either way.
int32_t QX_openSocket(int32_t* phSocket, int32_t hAdapter, const QXSocketAddr* pSocketAddr, int32_t protocol,
                      int32_t flags) {
  const char* name = "QX_openSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openSocket(phSocket=%p, hAdapter=%04x, pSocketAddr=%p, protocol=%d, flags=%08X)",
            static_cast<void*>(phSocket), unsigned(hAdapter), static_cast<const void*>(pSocketAddr), protocol,
            unsigned(flags));
  }
  if (!quiet) {
    if (phSocket == nullptr) return _socketBad(1, "Bad value for 1st parameter 'phSocket' (phSocket == null)");
    if (hAdapter == 0) return _socketBad(2, "Bad value for 2nd parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)");
    if (pSocketAddr == nullptr) {
      return _socketBad(3, "Bad value for 3rd parameter 'pSocketAddr' (pSocketAddr == null)");
    }
    // The unsigned comparison covers both ends of the range at once: -1 becomes 4294967295 and is
    // refused like any value above QX_PROTOCOL_TCP.
    if (uint32_t(protocol) > uint32_t(QX_PROTOCOL_TCP)) {
      return _socketBad(4,
                        "Bad value for 4th parameter 'protocol' (protocol != QX_PROTOCOL_RAW && protocol != "
                        "QX_PROTOCOL_UDP && protocol != QX_PROTOCOL_TCP)");
    }
  }
  int32_t code = 0;
  // The adapter stays held while the socket is made on it.
  _Held<KrnlNetworkIpInterface> adapter =
      _heldAs<KrnlNetworkIpInterface>(_lookupHandle(hAdapter, 2, "hAdapter", isAdapter, &code));
  // A zero handle is written on this path, so the caller is not left with an old value. The result
  // of that write is ignored, because the lookup error is the one to return.
  if (adapter == nullptr) {
    _writeSocketHandle(phSocket, nullptr, 0);
    return code;
  }
  // The bit has been read into quiet and must not reach the socket as one of its open flags.
  flags &= ~int32_t(QXF_NO_CHECK);
  _CallerCopy address(pSocketAddr, kAddrSize, _CallerCopy::kIn);
  if ((code = address.load()) != 0) return _socketFailed(code, quiet, name);
  KrnlSocket* object = nullptr;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    int32_t result = _allocHandle<KrnlSocket>(&object, _string<char>(), uint32_t(flags), adapter.get(),
                                              address.as<const QXSocketAddr>(), protocol);
    if (result != 0) _reportError(result, "Failed to create socket", kSocketApiSource, __LINE__);
    return result;
  });
  // If the handle cannot be written, the new socket is terminated there, since the caller would
  // have no handle to close it with.
  code = _writeSocketHandle(phSocket, object, code);
  return _socketFailed(code, quiet, name);
}

// There is no flags parameter, so the no-check bit travels inside the handle. It has to be read
// before it is masked off, and masked off before the lookup.
int32_t QX_closeSocket(int32_t hSocket) {
  const bool quiet = _socketQuiet(hSocket);
  hSocket &= ~int32_t(QXF_NO_CHECK);
  if (_socketTracing(quiet)) _logApi(kMsgIdApi, "QX_closeSocket(hSocket=%04x)", unsigned(hSocket));
  int32_t code = 0;
  _Held<KrnlSocket> object = socketOf(hSocket, quiet, "hSocket", &code);
  if (object == nullptr) return code;
  return _socketRun("QX_closeSocket", quiet, [&]() -> int32_t {
    // Set before terminate(), so code that tests the mark can already see the socket as closing
    // while the teardown runs. The held reference keeps the object until this function returns.
    __atomic_store_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST);
    object->terminate();
    return 0;
  });
}

int32_t QX_recvFromSocket(int32_t hSocket, QXSocketAddr* pSourceAddr, void* pBuffer, int32_t length, int32_t* pLength,
                          int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_recvFromSocket(hSocket=%04x, pSourceAddr=%p, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), static_cast<void*>(pSourceAddr), pBuffer, length, static_cast<void*>(pLength),
            unsigned(flags));
  }
  int32_t code = 0;
  // With checks on, a source record and a positive length are required. With checks off, a null
  // record turns the call into a plain receive, and length 0 is let through.
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pSourceAddr == nullptr) return _socketBad(2, "Bad value for 2nd parameter 'pSourceAddr' (pSourceAddr == null)");
    if (pBuffer == nullptr) return _socketBad(3, "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)");
    if (length <= 0) return _socketBad(4, "Bad value for 4th parameter 'length' (length <= 0)");
  }
  // Passed as quiet because a zero handle was already tested above; _lookupHandle still reports a
  // handle that does not fit.
  _Held<KrnlSocket> object = socketOf(hSocket, true, "hSocket", &code);
  if (object == nullptr) return code;
  // Applies in quiet mode as well, since the buffer copy and the socket both rely on a length that
  // matches the pointer.
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  return dataCall("QX_recvFromSocket", quiet, object.get(), pSourceAddr, pSourceAddr != nullptr, pBuffer, length,
                  pLength, false, flags);
}

int32_t QX_sendToSocket(int32_t hSocket, const QXSocketAddr* pTargetAddr, const void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_sendToSocket(hSocket=%04x, pTargetAddr=%p, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), static_cast<const void*>(pTargetAddr), pBuffer, length, static_cast<void*>(pLength),
            unsigned(flags));
  }
  int32_t code = 0;
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pTargetAddr == nullptr) return _socketBad(2, "Bad value for 2nd parameter 'pTargetAddr' (pTargetAddr == null)");
    if (pBuffer == nullptr) return _socketBad(3, "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)");
    if (length <= 0) return _socketBad(4, "Bad value for 4th parameter 'length' (length <= 0)");
  }
  _Held<KrnlSocket> object = socketOf(hSocket, true, "hSocket", &code);
  if (object == nullptr) return code;
  // Needed even without checks: dataCall is told that there is a target and reads the record's
  // fields.
  if (pTargetAddr == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  // Casting const away is possible because dataCall makes kIn copies of both when sending, and
  // store() writes nothing back for that kind.
  return dataCall("QX_sendToSocket", quiet, object.get(), const_cast<QXSocketAddr*>(pTargetAddr), true,
                  const_cast<void*>(pBuffer), length, pLength, true, flags);
}

int32_t QX_recvSocket(int32_t hSocket, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_recvSocket(hSocket=%04x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), pBuffer, length, static_cast<void*>(pLength), unsigned(flags));
  }
  int32_t code = 0;
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (length < 0) return _socketBad(3, "Bad value for 3rd parameter 'length' (length < 0)");
    // A null buffer is accepted when the length is 0, which makes an empty copy.
    if (pBuffer == nullptr && length > 0) return _socketBad(2, "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)");
  }
  _Held<KrnlSocket> object = socketOf(hSocket, true, "hSocket", &code);
  if (object == nullptr) return code;
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  return dataCall("QX_recvSocket", quiet, object.get(), nullptr, false, pBuffer, length, pLength, false, flags);
}

int32_t QX_sendSocket(int32_t hSocket, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_sendSocket(hSocket=%04x, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), pBuffer, length, static_cast<void*>(pLength), unsigned(flags));
  }
  int32_t code = 0;
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (length < 0) return _socketBad(3, "Bad value for 3rd parameter 'length' (length < 0)");
    if (pBuffer == nullptr && length > 0) return _socketBad(2, "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)");
  }
  _Held<KrnlSocket> object = socketOf(hSocket, true, "hSocket", &code);
  if (object == nullptr) return code;
  // Repeats both tests for quiet callers, for whom the block above was skipped. Either fault is
  // returned as parameter 3 here, without a report.
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  return dataCall("QX_sendSocket", quiet, object.get(), nullptr, false, const_cast<void*>(pBuffer), length, pLength,
                  true, flags);
}

int32_t QX_installSocketHandler(int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags) {
  const char* name = "QX_installSocketHandler";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_installSocketHandler(hSocket=%04x, eventCode=%d, hSignal=%04x, flags=%08X)",
            unsigned(hSocket), eventCode, unsigned(hSignal), unsigned(flags));
  }
  int32_t code = 0;
  _Held<KrnlSocket> object = socketOf(hSocket, quiet, "hSocket", &code);
  if (object == nullptr) return code;
  _Held<KrnlObject> signal;
  // A zero hSignal skips the lookup and hands a null signal to installHandler. Any other value
  // must name a KrnlSignal, which stays held while the handler is installed.
  if (hSignal != 0 && (signal = _lookupSignal(hSignal, &code)) == nullptr) return code;
  code = _socketRun(name, quiet, [&]() -> int32_t { return object->installHandler(eventCode, signal.get()); });
  return _socketFailed(code, quiet, name);
}

int32_t QX_connectSocket(int32_t hClient, const QXSocketAddr* pServerAddr, int32_t flags) {
  const char* name = "QX_connectSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_connectSocket(hClient=%04x, pServerAddr=%p, flags=%08X)", unsigned(hClient),
            static_cast<const void*>(pServerAddr), unsigned(flags));
  }
  int32_t code = 0;
  // The test of hClient keeps the errors in parameter order: if both are bad, this is passed over
  // and socketOf reports the 1st parameter.
  if (!quiet && pServerAddr == nullptr && hClient != 0) {
    return _socketBad(2, "Bad value for 2nd parameter 'pServerAddr' (pServerAddr == null)");
  }
  _Held<KrnlSocket> object = socketOf(hClient, quiet, "hClient", &code);
  if (object == nullptr) return code;
  if (pServerAddr == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  _CallerCopy server(pServerAddr, kAddrSize, _CallerCopy::kIn);
  if ((code = server.load()) != 0) return _socketFailed(code, quiet, name);
  code = _socketRun(name, quiet, [&]() -> int32_t {
    const QXSocketAddr* to = server.as<QXSocketAddr>();
    auto* client = dynamic_cast<TcpClientSocket*>(object->getSocket());
    // Reached for a socket that is not a TCP client, for example a UDP one, as the cast then gives
    // null.
    if (client == nullptr) return QXERROR_NOT_SUPPORTED;
    return client->connect(addressOf(*to, kProtocolTcp, swap16(to->port)), _socketOperationFlags(flags));
  });
  return _socketFailed(code, quiet, name);
}

namespace {
// Both accepts need a handle with a listen socket.
int32_t refuseAccept(const char* parameter) {
  char text[80];
  std::snprintf(text, sizeof text, "Invalid handle for 1st parameter '%s'", parameter);
  return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "%s", kSocketApiSource, __LINE__, text);
}

// The wait for a request: not at all, at most 10 s, or without limit.
int32_t acceptTimeout(int32_t flags) {
  if (uint32_t(flags) & QX_SOCKET_ACCEPT_NO_WAIT) return -1;
  return (uint32_t(flags) & QX_SOCKET_ACCEPT_WAIT_10S) ? kTcpLongWait : 0;
}

// Differs from fillRecord in that the port is stored as it is, without the protocol number
// standing in for a port of 0.
void fillClient(QXSocketAddr* record, const SocketAddress& from) {
  record->family = 4;
  record->port = swap16(uint16_t(from.port));
  record->address = 0;
  if (from.address.kind == IpAddress::V4) std::memcpy(&record->address, from.address.ipv4(), 4);
}
}  // namespace

// Accepts a connection on the socket of hServer itself, so that socket must have both a listen
// socket and the TCP server role.
int32_t QX_acceptSocket(int32_t hServer, QXSocketAddr* pClientAddr, int32_t flags) {
  const char* name = "QX_acceptSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_acceptSocket(hServer=%04x, pClientAddr=%p, flags=%08X)", unsigned(hServer),
            static_cast<void*>(pClientAddr), unsigned(flags));
  }
  int32_t code = 0;
  _Held<KrnlSocket> object = socketOf(hServer, quiet, "hServer", &code);
  if (object == nullptr) return code;
  auto* listen = static_cast<TcpListenSocket*>(object->listenSocket.get());
  auto* server = dynamic_cast<TcpServerSocket*>(object->getSocket());
  if (listen == nullptr || server == nullptr) return refuseAccept("hServer");
  const int32_t operationFlags = _socketOperationFlags(flags);
  _CallerCopy client(pClientAddr, kAddrSize, _CallerCopy::kOut);
  // For a task this reads the record, so a bad address is found before a request is taken from the
  // listen socket.
  if ((code = client.load()) != 0) return _socketFailed(code, quiet, name);
  code = _socketRun(name, quiet, [&]() -> int32_t {
    for (;;) {
      TcpSocket::ConnectionEntry entry{};
      // Each round begins a new wait with the full time, so repeated requests can extend a 10 s
      // call beyond 10 s.
      int32_t result = listen->waitConnection(&entry, acceptTimeout(flags));
      if (result != 0) return _reportError(result, "No connection", kSocketApiSource, __LINE__);
      // Must come before accept(), which is given no entry and works with the one handed over
      // here.
      result = server->acceptConnection(entry);
      if (result != 0) return _reportError(result, "Failed to bind server socket", kSocketApiSource, __LINE__);
      SocketAddress from{};
      result = server->accept(&from, operationFlags);
      // A repeated request of a peer already connected: take the next one.
      if (qxErrorIs(result, QXERROR_ALREADY_IN_USE)) continue;
      if (result != 0) return _reportError(result, "Failed to accept connection", kSocketApiSource, __LINE__);
      if (pClientAddr != nullptr) fillClient(client.as<QXSocketAddr>(), from);
      return 0;
    }
  });
  // The client record is written back on success alone; after a failed accept the caller's memory
  // stays untouched.
  const int32_t stored = code == 0 ? client.store() : 0;
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

// Accepts a connection on a newly made socket and returns its handle, so hServer keeps its own
// socket and can be used for further accepts.
int32_t QX_acceptSocketEx(int32_t hServer, int32_t* phAcceptSocket, QXSocketAddr* pClientAddr, int32_t flags) {
  const char* name = "QX_acceptSocketEx";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_acceptSocketEx(hServer=%04x, phAcceptSocket=%p, pClientAddr=%p, flags=%08X)",
            unsigned(hServer), static_cast<void*>(phAcceptSocket), static_cast<void*>(pClientAddr), unsigned(flags));
  }
  int32_t code = 0;
  if (!quiet) {
    if (hServer == 0) return _socketBad(1, "Bad value for 1st parameter 'hServer' (hServer == QX_INVALID_HANDLE)");
    if (phAcceptSocket == nullptr) {
      return _socketBad(2, "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)");
    }
  }
  _Held<KrnlSocket> object = socketOf(hServer, true, "hServer", &code);
  // Clears the caller's handle before anything can fail, so the early returns below leave 0 there.
  _writeSocketHandle(phAcceptSocket, nullptr, 0);
  if (object == nullptr) return code;
  auto* listen = static_cast<TcpListenSocket*>(object->listenSocket.get());
  Socket* own = object->getSocket();
  // The server role is not required here, but the socket is, since its port and local address are
  // copied to the new one.
  if (listen == nullptr || own == nullptr) return refuseAccept("hServer");
  const int32_t operationFlags = _socketOperationFlags(flags);
  _CallerCopy client(pClientAddr, kAddrSize, _CallerCopy::kOut);
  if ((code = client.load()) != 0) return _socketFailed(code, quiet, name);
  KrnlSocket* made = nullptr;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    TcpSocket::ConnectionEntry entry{};
    int32_t result = listen->waitConnection(&entry, acceptTimeout(flags));
    if (result != 0) return _reportError(result, "No connection", kSocketApiSource, __LINE__);
    QXSocketAddr local{};
    local.family = 4;
    local.port = swap16(uint16_t(own->port));
    std::memcpy(&local.address, own->config._getLocalAddress().ipv4(), 4);
    // Of the caller's flags, only fast retransmit passes to the new socket; without it the value
    // is 0x50. The wait flags concern this call alone.
    const uint32_t newFlags = (uint32_t(operationFlags) & QX_SOCKET_FAST_RETRANSMIT) | kAcceptedSocketFlags;
    // The new socket's adapter is held while it is made; an adapter closed
    // during the wait makes none.
    _HandleRef held = _referenceHandle(object->adapterHandle);
    auto* found = dynamic_cast<KrnlNetworkIpInterface*>(held.get());
    // After the wait the handle may name another adapter, so the object found must be the very one
    // the listening socket was made on. Otherwise null goes to creation.
    KrnlNetworkIpInterface* adapter = found == object->adapter ? found : nullptr;
    result = _allocHandle<KrnlSocket>(&made, _string<char>(), newFlags, adapter, &local, QX_PROTOCOL_TCP);
    if (result != 0) return _reportError(result, "Failed to create socket", kSocketApiSource, __LINE__);
    // The cast is unchecked and relies on the server role in kAcceptedSocketFlags together with
    // QX_PROTOCOL_TCP.
    auto* server = static_cast<TcpServerSocket*>(made->getSocket());
    result = server->acceptConnection(entry);
    if (result != 0) return _reportError(result, "Failed to bind server socket", kSocketApiSource, __LINE__);
    SocketAddress from{};
    result = server->accept(&from, operationFlags);
    if (result != 0) return _reportError(result, "Failed to accept connection", kSocketApiSource, __LINE__);
    if (pClientAddr != nullptr) fillClient(client.as<QXSocketAddr>(), from);
    return 0;
  });
  const int32_t stored = code == 0 ? client.store() : 0;
  // Written last, after the client record, so an error from storing that record is the code passed
  // on here.
  const int32_t written = _writeSocketHandle(phAcceptSocket, made, code != 0 ? code : stored);
  return _socketFailed(written, quiet, name);
}

// Runs a command with one 32-bit value that serves as both input and output.
int32_t QX_execSocketCommand(int32_t hSocket, int32_t command, void* pParam, int32_t flags) {
  const char* name = "QX_execSocketCommand";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execSocketCommand(hSocket=%04x, command=%d, pParam=%p, flags=%08X)", unsigned(hSocket),
            command, pParam, unsigned(flags));
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pParam == nullptr) return _socketBad(3, "Bad value for 3rd parameter 'pParam' (pParam == null)");
  }
  int32_t code = 0;
  _Held<KrnlSocket> object = socketOf(hSocket, true, "hSocket", &code);
  if (object == nullptr) return code;
  _CallerCopy param(pParam, sizeof(int32_t), _CallerCopy::kInOut);
  if ((code = param.load()) != 0) return _socketFailed(code, quiet, name);
  code = _socketRun(name, quiet, [&]() -> int32_t {
    return _execSocketCommand(object->getSocket(), command, param.as<int32_t>());
  });
  // The value is copied back even if the command failed, but the command's error is the one
  // returned.
  const int32_t stored = param.store();
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

}  // namespace QXC
