// The IP socket functions: checks in table order, the caller's handles, the
// driver copies of records and buffers, and one operation of the handle
// object or its socket at task level.
#include "krnl0lib/sockets/ipsocketapi.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/krnlnetworkqueue.h"
#include "krnl0lib/sockets/krnlipsocket.h"
#include "krnl0lib/sockets/socketcall.h"
#include "krnl0lib/sockets/tcprolesockets.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

// Turns the handles and pointers of a caller into one operation on a socket object. The usual path
// is to trace the call, check the arguments unless the flags ask for quiet, hold the object behind
// the handle, load copies of the caller's records, run a lambda through _socketRun, and then store
// the outputs. The lambdas work on the copies and not on the caller's memory. Because a quiet call
// skips the first checks, several functions test null pointers or lengths again after the lookup.
// An error of the operation takes precedence over an error of storing its results.
constexpr int32_t kAddressSize = sizeof(QXIpSocketAddress);
// These sizes are compared for equality with the record's structSize, so a record that is larger
// or smaller than the compiled one is refused in calls that are not quiet.
constexpr int32_t kConfigSize = sizeof(QXIpSocketConfig);
constexpr int32_t kStateSize = sizeof(QXIpSocketState);

// Kind filters for _lookupHandle. The dynamic_cast lets derived classes pass and yields false for
// a null object.
bool isIpSocket(KrnlObject* o) { return dynamic_cast<KrnlIpSocket*>(o) != nullptr; }
bool isConnection(KrnlObject* o) { return dynamic_cast<KrnlNetworkIpInterface*>(o) != nullptr; }

// The socket handle of a call after the check of handle 0 (unless quiet).
_Held<KrnlIpSocket> socketOf(int32_t hSocket, bool quiet, int32_t* code) {
  // Functions that have done their own check of handle 0 pass true for quiet, which leaves a zero
  // handle of a quiet call to the lookup. A null result means that the caller returns the value in
  // code.
  if (!quiet && hSocket == 0) {
    *code = _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    return {};
  }
  return _heldAs<KrnlIpSocket>(_lookupHandle(hSocket, 1, "hSocket", isIpSocket, code));
}

SocketAddress addressOf(const QXIpSocketAddress& record, int32_t protocol) {
  // Family 4 selects IPv4 and every other value is read as IPv6. The protocol is a separate
  // argument because connect fixes it to TCP while send takes it from the record.
  return SocketAddress{_recordAddress(record.family == 4 ? 4 : 6, record.address), protocol, record.port};
}

int32_t structSizeFault(int position, const char* record, const char* parameter) {
  char text[200];
  std::snprintf(text, sizeof text,
                "Member 'structSize' in %s must be set correctly for %s parameter '%s' or kernel version too old",
                record, position == 2 ? "2nd" : position == 3 ? "3rd" : "4th", parameter);
  return _socketBad(position, text);
}

}  // namespace

// Changes the socket's MTU after three checks. The command is tested before param, so an unknown
// command reports parameter 2 even when param is null. The pointer is dereferenced directly, which
// is why QX_execIpSocketCommand passes its loaded copy.
int32_t _execSocketCommand(Socket* socket, int32_t command, int32_t* param) {
  if (command != QX_IP_SOCKET_SET_MTU) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "invalid socket command", kSocketApiSource, __LINE__);
  }
  if (param == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  // The limit depends on the IP layer under the socket. A value that does not fit leaves the
  // previous MTU in place.
  if (!_socketMtuFits(socket->ipLayer, *param)) {
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Invalid value for MTU", kSocketApiSource, __LINE__);
  }
  socket->mtu = *param;
  return 0;
}

// Makes a socket object on an existing connection and gives its handle to the caller. The object
// pointer is set inside the lambda, but the handle is written after _socketRun has returned,
// together with the result code.
int32_t QX_createIpSocket(int32_t* phSocket, int32_t hConnection, const QXIpSocketAddress* pAddress,
                          const QXIpSocketConfig* pConfig, int32_t flags) {
  const char* name = "QX_createIpSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_createIpSocket(phSocket=%p, hConnection=%04x, pAddress=%p, pConfig=%p, flags=%08X)",
            static_cast<void*>(phSocket), unsigned(hConnection), static_cast<const void*>(pAddress),
            static_cast<const void*>(pConfig), unsigned(flags));
  }
  if (!quiet) {
    if (phSocket == nullptr) return _socketBad(1, "Bad value for 1st parameter 'phSocket' (phSocket == null)");
    if (hConnection == 0) {
      return _socketBad(2, "Bad value for 2nd parameter 'hConnection' (hConnection == QX_INVALID_HANDLE)");
    }
    if (pAddress == nullptr) return _socketBad(3, "Bad value for 3rd parameter 'pAddress' (pAddress == null)");
    if (_readStructSize(pAddress) != kAddressSize) return structSizeFault(3, "QXIpSocketAddress", "pAddress");
    if (pConfig == nullptr) return _socketBad(4, "Bad value for 4th parameter 'pConfig' (pConfig == null)");
    if (_readStructSize(pConfig) != kConfigSize) return structSizeFault(4, "QXIpSocketConfig", "pConfig");
  }
  int32_t code = 0;
  // The connection stays held while the socket is made on it.
  _Held<KrnlNetworkIpInterface> connection =
      _heldAs<KrnlNetworkIpInterface>(_lookupHandle(hConnection, 2, "hConnection", isConnection, &code));
  if (connection == nullptr) {
    // A failed connection lookup still goes through the handle write, with no object, before the
    // lookup's error is returned.
    _writeSocketHandle(phSocket, nullptr, 0);
    return code;
  }
  // QXF_NO_CHECK concerns the argument checks of this call alone, so it is removed before the
  // flags reach the new object.
  flags &= ~int32_t(QXF_NO_CHECK);
  _CallerCopy address(pAddress, kAddressSize, _CallerCopy::kIn);
  _CallerCopy config(pConfig, kConfigSize, _CallerCopy::kIn);
  // The config is loaded only if the address loaded, so the code reported is that of the first
  // failure.
  if ((code = address.load()) != 0 || (code = config.load()) != 0) return _socketFailed(code, quiet, name);
  KrnlIpSocket* object = nullptr;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    int32_t result = _allocHandle<KrnlIpSocket>(&object, _string<char>(), uint32_t(flags), connection.get(),
                                                address.as<const QXIpSocketAddress>(),
                                                config.as<const QXIpSocketConfig>());
    if (result != 0) _reportError(result, "Failed to create socket", kSocketApiSource, __LINE__);
    return result;
  });
  // Runs for success and failure alike; the code passed in lets the write take the outcome of the
  // creation into account.
  code = _writeSocketHandle(phSocket, object, code);
  return _socketFailed(code, quiet, name);
}

int32_t QX_closeIpSocket(int32_t hSocket, int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) _logApi(kMsgIdApi, "QX_closeIpSocket(hSocket=%04x, flags=%d)", unsigned(hSocket), flags);
  int32_t code = 0;
  // The hold lasts until the function returns, so the object stays referenced while terminate
  // works on it.
  _Held<KrnlIpSocket> object = socketOf(hSocket, quiet, &code);
  if (object == nullptr) return code;
  return _socketRun("QX_closeIpSocket", quiet, [&]() -> int32_t {
    // The flag is set before terminate starts, with sequentially consistent order, so a thread
    // that reads it atomically can see the closing before the teardown has finished.
    __atomic_store_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST);
    object->terminate();
    return 0;
  });
}

// Connects a TCP client socket to the address in the caller's record. The record is copied before
// the operation, so a later change by the caller has no effect on the address used.
int32_t QX_connectIpSocket(int32_t hSocket, const QXIpSocketAddress* pTargetAddress, int32_t timeout, int32_t flags) {
  const char* name = "QX_connectIpSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_connectIpSocket(hSocket=%04x, pTargetAddress=%p, timeout=%d, flags=%08X)",
            unsigned(hSocket), static_cast<const void*>(pTargetAddress), timeout, unsigned(flags));
  }
  int32_t code = 0;
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pTargetAddress == nullptr) {
      return _socketBad(2, "Bad value for 2nd parameter 'pTargetAddress' (pTargetAddress == null)");
    }
    if (_readStructSize(pTargetAddress) != kAddressSize) {
      return structSizeFault(2, "QXIpSocketAddress", "pTargetAddress");
    }
  }
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  if (object == nullptr) return code;
  // Quiet calls reach this point without the null check above, and the lambda dereferences the
  // copy.
  if (pTargetAddress == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  _CallerCopy target(pTargetAddress, kAddressSize, _CallerCopy::kIn);
  if ((code = target.load()) != 0) return _socketFailed(code, quiet, name);
  code = _socketRun(name, quiet, [&]() -> int32_t {
    // Only client sockets can connect; a listener, a UDP socket or any other kind ends with
    // QXERROR_NOT_SUPPORTED.
    auto* client = dynamic_cast<TcpClientSocket*>(object->getSocket());
    if (client == nullptr) return QXERROR_NOT_SUPPORTED;
    // The protocol is fixed to TCP here, so the protocol member of the caller's record is ignored.
    return client->connect(addressOf(*target.as<QXIpSocketAddress>(), kProtocolTcp), _socketOperationFlags(flags));
  });
  return _socketFailed(code, quiet, name);
}

// Waits for a connection on a listening socket, builds a second socket object for it and gives
// that handle to the caller. The listener itself stays open. The steps depend on each other: take
// the entry, allocate the server socket, bind the entry to it, accept, then fill in the peer
// address.
int32_t QX_acceptIpSocket(int32_t hSocket, int32_t* phAcceptSocket, QXIpSocketAddress* pTargetAddress,
                          const QXIpSocketConfig* pConfig, int32_t timeout, int32_t flags) {
  const char* name = "QX_acceptIpSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_acceptIpSocket(hSocket=%04x, phAcceptSocket=%p, pTargetAddress=%p, pConfig=%p, timeout=%d, flags=%08X)",
            unsigned(hSocket), static_cast<void*>(phAcceptSocket), static_cast<void*>(pTargetAddress),
            static_cast<const void*>(pConfig), timeout, unsigned(flags));
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (phAcceptSocket == nullptr) {
      return _socketBad(2, "Bad value for 2nd parameter 'phAcceptSocket' (phAcceptSocket == null)");
    }
    if (pTargetAddress != nullptr && _readStructSize(pTargetAddress) != kAddressSize) {
      return structSizeFault(3, "QXIpSocketAddress", "pTargetAddress");
    }
    if (pConfig == nullptr) return _socketBad(4, "Bad value for 4th parameter 'pConfig' (pConfig == null)");
    if (_readStructSize(pConfig) != kConfigSize) return structSizeFault(4, "QXIpSocketConfig", "pConfig");
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  // Written before the lookup result is tested, so the returns that follow leave the caller with
  // no object behind the handle variable instead of an old value.
  _writeSocketHandle(phAcceptSocket, nullptr, 0);
  if (object == nullptr) return code;
  auto* listen = dynamic_cast<TcpListenSocket*>(object->getSocket());
  // A valid socket handle of another kind is reported as an invalid handle for parameter 1, unlike
  // connect, which answers that the operation is not supported.
  if (listen == nullptr) {
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hSocket'",
                        kSocketApiSource, __LINE__);
  }
  const int32_t operationFlags = _socketOperationFlags(flags);
  _CallerCopy target(pTargetAddress, kAddressSize, _CallerCopy::kOut);
  _CallerCopy config(pConfig, kConfigSize, _CallerCopy::kIn);
  // Both copies are loaded ahead of the wait, so a failure here returns before a connection has
  // been taken from the listener.
  if ((code = target.load()) != 0 || (code = config.load()) != 0) return _socketFailed(code, quiet, name);
  KrnlIpSocket* made = nullptr;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    TcpSocket::ConnectionEntry entry{};
    int32_t result = listen->waitConnection(&entry, timeout);
    if (result != 0) return _reportError(result, "No connection", kSocketApiSource, __LINE__);
    // The record starts as a copy of the listener's, so the new socket has the same local address
    // and port; only the type differs.
    QXIpSocketAddress record = object->address;
    record.type = QX_IP_SOCKET_TCP_SERVER;
    // The new socket's connection is held while it is made; a connection
    // closed during the wait makes none.
    _HandleRef held = _referenceHandle(object->connectionHandle);
    auto* found = dynamic_cast<KrnlNetworkIpInterface*>(held.get());
    // Comparing pointers also catches a handle number that now belongs to a different interface.
    // In both cases a null connection goes to the allocation.
    KrnlNetworkIpInterface* connection = found == object->connection ? found : nullptr;
    result = _allocHandle<KrnlIpSocket>(&made, _string<char>(), uint32_t(operationFlags), connection,
                                        &record, config.as<const QXIpSocketConfig>());
    if (result != 0) return _reportError(result, "Failed to create socket", kSocketApiSource, __LINE__);
    // The static_cast relies on record.type having been set to QX_IP_SOCKET_TCP_SERVER above;
    // changing that type would make this cast invalid.
    auto* server = static_cast<TcpServerSocket*>(made->getSocket());
    // The entry taken from the listener has to be bound to the new socket before accept can work
    // on it.
    result = server->acceptConnection(entry);
    if (result != 0) return _reportError(result, "Failed to bind server socket", kSocketApiSource, __LINE__);
    SocketAddress from{};
    result = server->accept(&from, operationFlags);
    if (result != 0) return _reportError(result, "Failed to accept connection", kSocketApiSource, __LINE__);
    if (pTargetAddress != nullptr) {
      QXIpSocketAddress* peer = target.as<QXIpSocketAddress>();
      peer->type = QX_IP_SOCKET_TCP_SERVER;
      peer->port = from.port;
      peer->protocol = from.protocol;
      _recordFromAddress(from.address, &peer->family, peer->address);
    }
    return 0;
  });
  // The peer address is stored only after a complete accept, so a failed one does not hand out a
  // partly filled record.
  const int32_t stored = code == 0 ? target.store() : 0;
  // The new handle is the caller's also when binding or accepting failed.
  const int32_t written = _writeSocketHandle(phAcceptSocket, made, code != 0 ? code : stored);
  return _socketFailed(written, quiet, name);
}

int32_t QX_disconnectIpSocket(int32_t hSocket, int32_t flags) {
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_disconnectIpSocket(hSocket=%04x, flags=%d)", unsigned(hSocket), flags);
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, quiet, &code);
  if (object == nullptr) return code;
  code = _socketRun("QX_disconnectIpSocket", quiet, []() -> int32_t { return QXERROR_NOT_IMPLEMENTED; });
  return _socketFailed(code, quiet, "QX_disconnectIpSocket");
}

// Sends on the connected peer when pTargetAddress is null and to the given address otherwise. The
// number of bytes sent comes back through pLength if the caller supplied it.
int32_t QX_sendIpSocket(int32_t hSocket, const QXIpSocketAddress* pTargetAddress, const void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags) {
  const char* name = "QX_sendIpSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_sendIpSocket(hSocket=%04x, pTargetAddress=%p, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), static_cast<const void*>(pTargetAddress), pBuffer, length,
            static_cast<void*>(pLength), unsigned(flags));
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pTargetAddress != nullptr && _readStructSize(pTargetAddress) != kAddressSize) {
      return structSizeFault(2, "QXIpSocketAddress", "pTargetAddress");
    }
    if (length < 0) return _socketBad(4, "Bad value for 4th parameter 'length' (length < 0)");
    if (pBuffer == nullptr && length > 0) {
      return _socketBad(3, "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)");
    }
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  if (object == nullptr) return code;
  // Repeats the length and buffer checks for quiet calls. Both faults are reported as parameter 4
  // here, whereas the checked path names parameter 3 for a null buffer.
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  _CallerCopy target(pTargetAddress, kAddressSize, _CallerCopy::kIn);
  // Longer data than any datagram is refused by the socket before it is read.
  _CallerCopy data(length <= kSocketCopyLimit ? pBuffer : nullptr, length, _CallerCopy::kIn);
  _CallerCopy sent(pLength, sizeof(int32_t), _CallerCopy::kInOut);
  if ((code = target.load()) != 0 || (code = data.load()) != 0 || (code = sent.load()) != 0) {
    return _socketFailed(code, quiet, name);
  }
  code = _socketRun(name, quiet, [&]() -> int32_t {
    Socket* socket = object->getSocket();
    if (pTargetAddress == nullptr) {
      // The TCP overload of send takes operation flags, such as those derived from the call's
      // flags; the general Socket interface has no such argument, hence the cast.
      if (auto* tcp = dynamic_cast<TcpSocket*>(socket)) {
        // The length is passed on unreduced even when no data was copied, because the socket needs
        // the real value to refuse it.
        return tcp->send(data.data(), length, sent.as<int32_t>(), _socketOperationFlags(flags));
      }
      return socket->send(data.data(), length, sent.as<int32_t>());
    }
    const QXIpSocketAddress* to = target.as<QXIpSocketAddress>();
    return socket->sendTo(addressOf(*to, to->protocol), data.data(), length, sent.as<int32_t>());
  });
  // Stored after a failed send too, so a count the socket wrote before the failure can reach the
  // caller. The send's own error is still the one returned.
  const int32_t stored = sent.store();
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

// Receives into a copy and then writes back only the bytes that arrived. The source address is
// filled in only when the caller asks for it, which also selects recvFrom instead of recv.
int32_t QX_recvIpSocket(int32_t hSocket, QXIpSocketAddress* pSourceAddress, void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags) {
  const char* name = "QX_recvIpSocket";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_recvIpSocket(hSocket=%04x, pSourceAddress=%p, pBuffer=%p, length=%d, pLength=%p, flags=%08X)",
            unsigned(hSocket), static_cast<void*>(pSourceAddress), pBuffer, length, static_cast<void*>(pLength),
            unsigned(flags));
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pSourceAddress != nullptr && _readStructSize(pSourceAddress) != kAddressSize) {
      return structSizeFault(2, "QXIpSocketAddress", "pSourceAddress");
    }
    if (length < 0) return _socketBad(4, "Bad value for 4th parameter 'length' (length < 0)");
    if (pBuffer == nullptr && length > 0) {
      return _socketBad(3, "Bad value for 3rd parameter 'pBuffer' (pBuffer == null)");
    }
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  if (object == nullptr) return code;
  // A negative length must not get past this point in a quiet call, since it would become the size
  // of the buffer copy.
  if (length < 0 || (pBuffer == nullptr && length > 0)) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  _CallerCopy source(pSourceAddress, kAddressSize, _CallerCopy::kOut);
  // The copy is capped at kSocketCopyLimit, so a caller with a larger buffer gets at most that
  // many bytes from one call. The lambda computes the same cap as room, and the two must stay
  // equal.
  _CallerCopy buffer(pBuffer, std::min(length, kSocketCopyLimit), _CallerCopy::kOut);
  _CallerCopy received(pLength, sizeof(int32_t), _CallerCopy::kInOut);
  if ((code = source.load()) != 0 || (code = buffer.load()) != 0 || (code = received.load()) != 0) {
    return _socketFailed(code, quiet, name);
  }
  int32_t taken = 0;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    Socket* socket = object->getSocket();
    const int32_t room = std::min(length, kSocketCopyLimit);
    // The byte count is needed below even when the caller passed no pLength, so it then goes into
    // the local variable.
    int32_t* count = pLength != nullptr ? received.as<int32_t>() : &taken;
    if (pSourceAddress == nullptr) {
      if (auto* tcp = dynamic_cast<TcpSocket*>(socket)) {
        return tcp->recv(buffer.data(), room, count, _socketOperationFlags(flags));
      }
      return socket->recv(buffer.data(), room, count);
    }
    SocketAddress from{};
    const int32_t result = socket->recvFrom(&from, buffer.data(), room, count);
    if (result != 0) return result;
    taken = *count;
    QXIpSocketAddress* record = source.as<QXIpSocketAddress>();
    record->type = QX_IP_SOCKET_RAW;
    record->port = from.port;
    record->protocol = from.protocol;
    _recordFromAddress(from.address, &record->family, record->address);
    return 0;
  });
  // The recv paths return without setting taken when pLength is given, so it is read back from the
  // copy here.
  if (pLength != nullptr) taken = *received.as<int32_t>();
  int32_t stored = source.store();
  // With a length of 1500 and a datagram of 100 bytes, taken is 100 and 100 bytes are written
  // back. A failed receive writes back 0 bytes, whatever the count says.
  if (stored == 0) stored = buffer.store(code == 0 ? taken : 0);
  // The stores stop at the first failure, and the count comes last, so it is not written after the
  // data failed to reach the caller.
  if (stored == 0) stored = received.store();
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

int32_t QX_installIpSocketHandler(int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags) {
  const char* name = "QX_installIpSocketHandler";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_installIpSocketHandler(hSocket=%04x, eventCode=%d, hSignal=%04x, flags=%08X)",
            unsigned(hSocket), eventCode, unsigned(hSignal), unsigned(flags));
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, quiet, &code);
  if (object == nullptr) return code;
  _Held<KrnlObject> signal;
  // A zero hSignal skips the lookup and passes null to installHandler. A nonzero handle that
  // cannot be resolved ends the call before the socket is touched.
  if (hSignal != 0 && (signal = _lookupSignal(hSignal, &code)) == nullptr) return code;
  // The signal is held only until this function returns, so whatever keeps the pointer longer has
  // to take its own reference.
  code = _socketRun(name, quiet, [&]() -> int32_t { return object->installHandler(eventCode, signal.get()); });
  return _socketFailed(code, quiet, name);
}

int32_t QX_execIpSocketCommand(int32_t hSocket, int32_t command, void* pParam, int32_t flags) {
  const char* name = "QX_execIpSocketCommand";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execIpSocketCommand(hSocket=%04x, command=%d, pParam=%p, flags=%08X)", unsigned(hSocket),
            command, pParam, unsigned(flags));
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pParam == nullptr) return _socketBad(3, "Bad value for 3rd parameter 'pParam' (pParam == null)");
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  if (object == nullptr) return code;
  // The parameter is copied as a single int32_t for any command. A command with a larger parameter
  // would need its size chosen before this line.
  _CallerCopy param(pParam, sizeof(int32_t), _CallerCopy::kInOut);
  if ((code = param.load()) != 0) return _socketFailed(code, quiet, name);
  code = _socketRun(name, quiet, [&]() -> int32_t {
    return _execSocketCommand(object->getSocket(), command, param.as<int32_t>());
  });
  // The copy goes in both directions, so it is stored back even when the command was refused.
  const int32_t stored = param.store();
  return _socketFailed(code != 0 ? code : stored, quiet, name);
}

int32_t QX_getIpSocketState(int32_t hSocket, QXIpSocketState* pState, int32_t flags) {
  const char* name = "QX_getIpSocketState";
  const bool quiet = _socketQuiet(flags);
  if (_socketTracing(quiet)) {
    _logApi(kMsgIdApi, "QX_getIpSocketState(hSocket=%04x, pState=%p, flags=%d)", unsigned(hSocket),
            static_cast<void*>(pState), flags);
  }
  if (!quiet) {
    if (hSocket == 0) return _socketBad(1, "Bad value for 1st parameter 'hSocket' (hSocket == QX_INVALID_HANDLE)");
    if (pState == nullptr) return _socketBad(2, "Bad value for 2nd parameter 'pState' (pState == null)");
    if (_readStructSize(pState) != kStateSize) return structSizeFault(2, "QXIpSocketState", "pState");
  }
  int32_t code = 0;
  _Held<KrnlIpSocket> object = socketOf(hSocket, true, &code);
  if (object == nullptr) return code;
  // Needed for quiet calls, as the lambda writes through the copy of this record.
  if (pState == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  _CallerCopy state(pState, kStateSize, _CallerCopy::kOut);
  if ((code = state.load()) != 0) return code;
  code = _socketRun(name, quiet, [&]() -> int32_t {
    Socket* socket = object->getSocket();
    QXIpSocketState* record = state.as<QXIpSocketState>();
    // Both values are read within one _socketRun call, and any true state is reduced to 1 for the
    // caller.
    record->mtu = socket->mtu;
    record->connected = socket->getState() ? 1 : 0;
    return 0;
  });
  // The record is stored only on success, so a failed query does not write results to pState.
  return code != 0 ? code : state.store();
}

}  // namespace QXC
