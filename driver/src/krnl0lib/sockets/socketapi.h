// The classic socket functions of the QX_ interface.
#pragma once

#include "qxsocket.h"

#include <cstdint>

namespace QXC {

// Declares the calls by which a caller opens a socket on an adapter handle, exchanges data,
// connects or accepts, and closes it again. Sockets are named by integer handles, results go out
// through pointers, and the return value is 0 or an error code.
int32_t QX_openSocket(int32_t* phSocket, int32_t hAdapter, const QXSocketAddr* pSocketAddr, int32_t protocol,
                      int32_t flags);
// Takes the no-check bit inside hSocket, having no flags parameter.
int32_t QX_closeSocket(int32_t hSocket);
int32_t QX_recvFromSocket(int32_t hSocket, QXSocketAddr* pSourceAddr, void* pBuffer, int32_t length,
                          int32_t* pLength, int32_t flags);
int32_t QX_sendToSocket(int32_t hSocket, const QXSocketAddr* pTargetAddr, const void* pBuffer, int32_t length,
                        int32_t* pLength, int32_t flags);
// Length 0 is valid here, even with checks on.
int32_t QX_recvSocket(int32_t hSocket, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int32_t QX_sendSocket(int32_t hSocket, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags);
int32_t QX_installSocketHandler(int32_t hSocket, int32_t eventCode, int32_t hSignal, int32_t flags);
int32_t QX_connectSocket(int32_t hClient, const QXSocketAddr* pServerAddr, int32_t flags);
int32_t QX_acceptSocket(int32_t hServer, QXSocketAddr* pClientAddr, int32_t flags);
int32_t QX_acceptSocketEx(int32_t hServer, int32_t* phAcceptSocket, QXSocketAddr* pClientAddr, int32_t flags);
int32_t QX_execSocketCommand(int32_t hSocket, int32_t command, void* pParam, int32_t flags);

}  // namespace QXC
