// The application's Ws2_32.dll: Windows Sockets over the host's sockets. A
// SOCKET is the host descriptor of a socket that this library made; any
// other value is not a socket here (WSAENOTSOCK), so a caller cannot reach
// descriptors of the process that are no sockets of its own. Records keep
// the Windows layouts of 64-bit code: SOCKADDR_IN, fd_set (32-bit count,
// padding, 8-byte entries), timeval (two 32-bit fields), WSADATA.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32 {

constexpr uint64_t kInvalidSocket = ~uint64_t(0);
constexpr int32_t kSocketError = -1;

// The Windows Sockets error codes answered here.
constexpr DWORD WSAEINTR = 10004;
constexpr DWORD WSAEBADF = 10009;
constexpr DWORD WSAEACCES = 10013;
constexpr DWORD WSAEFAULT = 10014;
constexpr DWORD WSAEINVAL = 10022;
constexpr DWORD WSAEMFILE = 10024;
constexpr DWORD WSAEWOULDBLOCK = 10035;
constexpr DWORD WSAEINPROGRESS = 10036;
constexpr DWORD WSAEALREADY = 10037;
constexpr DWORD WSAENOTSOCK = 10038;
constexpr DWORD WSAEDESTADDRREQ = 10039;
constexpr DWORD WSAEMSGSIZE = 10040;
constexpr DWORD WSAEPROTOTYPE = 10041;
constexpr DWORD WSAENOPROTOOPT = 10042;
constexpr DWORD WSAEPROTONOSUPPORT = 10043;
constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAEADDRINUSE = 10048;
constexpr DWORD WSAEADDRNOTAVAIL = 10049;
constexpr DWORD WSAENETDOWN = 10050;
constexpr DWORD WSAENETUNREACH = 10051;
constexpr DWORD WSAECONNABORTED = 10053;
constexpr DWORD WSAECONNRESET = 10054;
constexpr DWORD WSAENOBUFS = 10055;
constexpr DWORD WSAEISCONN = 10056;
constexpr DWORD WSAENOTCONN = 10057;
constexpr DWORD WSAESHUTDOWN = 10058;
constexpr DWORD WSAETIMEDOUT = 10060;
constexpr DWORD WSAECONNREFUSED = 10061;
constexpr DWORD WSAEHOSTUNREACH = 10065;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;

namespace winsock {

int32_t WSAStartup(uint32_t version, void* data);
int32_t WSACleanup();
int32_t WSAGetLastError();
void WSASetLastError(int32_t error);
uint64_t socket(int32_t af, int32_t type, int32_t protocol);
int32_t closesocket(uint64_t s);
int32_t connect(uint64_t s, const void* name, int32_t namelen);
int32_t listen(uint64_t s, int32_t backlog);
int32_t shutdown(uint64_t s, int32_t how);
int32_t send(uint64_t s, const void* buf, int32_t len, int32_t flags);
int32_t recv(uint64_t s, void* buf, int32_t len, int32_t flags);
int32_t setsockopt(uint64_t s, int32_t level, int32_t name, const void* value, int32_t length);
int32_t getsockopt(uint64_t s, int32_t level, int32_t name, void* value, int32_t* length);
int32_t ioctlsocket(uint64_t s, uint32_t command, uint32_t* argument);
int32_t select(int32_t nfds, void* readfds, void* writefds, void* exceptfds, const void* timeout);
int32_t __WSAFDIsSet(uint32_t s, const void* set);
uint32_t inet_addr(const char* text);
int32_t gethostname(char* name, int32_t length);

// The sockets this library made and has not closed (for tests).
int32_t openSocketCount();

}  // namespace winsock

ModuleExports winsockExports();

}  // namespace win32
