// The IP socket functions of the QX_ interface.
#pragma once

#include "qxsocket.h"

#include <cstdint>

namespace QXC {

// Declares the handle-based IP socket calls, which return 0 or an error code and take flags last;
// the flags can switch off argument checks. A socket is first created on a connection handle, then
// connected as a client or used to accept, and closed at the end. Accepting yields a second handle
// that the caller closes separately from the listener's.
int32_t QX_createIpSocket(int32_t* phSocket, int32_t hConnection, const QXIpSocketAddress* pAddress,
                          const QXIpSocketConfig* pConfig, int32_t flags);
int32_t QX_closeIpSocket(int32_t hSocket, int32_t flags);
int32_t QX_connectIpSocket(int32_t hSocket, const QXIpSocketAddress* pTargetAddress, int32_t timeout, int32_t flags);
int32_t QX_acceptIpSocket(int32_t hSocket, int32_t* phAcceptSocket, QXIpSocketAddress* pTargetAddress,
                          const QXIpSocketConfig* pConfig, int32_t timeout, int32_t flags);
int32_t QX_disconnectIpSocket(int32_t hSocket, int32_t flags);
int32_t QX_sendIpSocket(int32_t hSocket, const QXIpSocketAddress* pTargetAddress, const void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags);
// A null pSourceAddress receives without reporting the sender, and a null pLength drops the byte
// count.
int32_t QX_recvIpSocket(int32_t hSocket, QXIpSocketAddress* pSourceAddress, void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags);
// An hSignal of 0 installs with no signal object.
int32_t QX_installIpSocketHandler(int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags);
int32_t QX_execIpSocketCommand(int32_t hSocket, int32_t command, void* pParam, int32_t flags);
int32_t QX_getIpSocketState(int32_t hSocket, QXIpSocketState* pState, int32_t flags);

}  // namespace QXC

namespace QXC {
class Socket;
// The socket command of both interfaces: 1 sets the MTU from the i32 at param.
int32_t _execSocketCommand(Socket* socket, int32_t command, int32_t* param);
}  // namespace QXC
