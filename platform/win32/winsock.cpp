// Windows Sockets over the host's sockets.
#include "win32/winsock.h"

#include "win32/device_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace win32 {
namespace {

// Windows' numbers where they differ from the host's.
constexpr int32_t kWinAfInet = 2;
constexpr int32_t kWinAfInet6 = 23;
constexpr int32_t kWinSolSocket = 0xFFFF;
constexpr int32_t kWinSoReuseAddr = 0x4;
constexpr int32_t kWinSoKeepAlive = 0x8;
constexpr int32_t kWinSoBroadcast = 0x20;
constexpr int32_t kWinSoLinger = 0x80;
constexpr int32_t kWinSoSndBuf = 0x1001;
constexpr int32_t kWinSoRcvBuf = 0x1002;
constexpr int32_t kWinSoSndTimeo = 0x1005;
constexpr int32_t kWinSoRcvTimeo = 0x1006;
constexpr int32_t kWinSoError = 0x1007;
constexpr int32_t kWinSoType = 0x1008;
constexpr int32_t kWinIpprotoIp = 0;
constexpr int32_t kWinIpprotoTcp = 6;
constexpr int32_t kWinIpTtl = 4;
constexpr int32_t kWinIpMulticastTtl = 10;
constexpr int32_t kWinTcpNoDelay = 1;
constexpr int32_t kWinMsgWaitAll = 0x8;
constexpr int32_t kWinPassedFlags = 0x1 | 0x2 | 0x4;  // MSG_OOB, MSG_PEEK, MSG_DONTROUTE: the same bits
constexpr uint32_t kFionbio = 0x8004667E;
constexpr uint32_t kFionread = 0x4004667F;
constexpr uint32_t kSiocatmark = 0x40047307;
constexpr uint32_t kSioRoutingInterfaceQuery = 0xC8000014;
// The low byte is the major version and the high byte the minor one, so this is 2.2. WSAStartup
// reports it as the highest version and grants it to callers that ask for more.
constexpr uint16_t kHighestVersion = 0x0202;
constexpr size_t kSockaddrInBytes = 16;
// Layout of the 64-bit WSADATA: the description starts at 16 and takes 257 bytes, so the status
// starts at 273; its 129 bytes end at 402, and padding to a multiple of 8 gives 408.
constexpr size_t kWsaDataBytes = 408;
constexpr size_t kDescriptionOffset = 16;   // szDescription[257]
constexpr size_t kSystemStatusOffset = 273;  // szSystemStatus[129]
// A 32-bit count and four bytes of padding come before the entries, because each entry is an
// 8-byte socket handle that needs 8-byte alignment.
constexpr size_t kFdSetHeaderBytes = 8;
constexpr uint32_t kFdSetLargest = 1024;  // what the kernel DLL side lets through

// Guards startups and sockets. It is not recursive, so code holding it must not call descriptor(),
// and it is released before host calls that may block, so one thread waiting in recv or select
// does not stop the others.
std::mutex lock;
// Successful WSAStartup calls not yet matched by WSACleanup. While it is 0, calls that need a
// socket fail with WSANOTINITIALISED.
int32_t startups = 0;
// Host descriptors opened by socket() and not yet taken back by closesocket(). A handle is the
// descriptor's own number, so this set is what keeps a caller from reaching some other open file
// of the process by its number.
std::set<int> sockets;

// Sets the error and gives the failure value in one expression, so callers can write "return
// fail(...)". Functions with another failure value, such as socket(), set the error and return
// their own.
int32_t fail(DWORD error) {
  SetLastError(error);
  return kSocketError;
}

// Translates a host errno to the Windows code. Several host errors may share one code, and
// anything not listed becomes WSAEINVAL. That includes 0, so a caller that may hold "no error" has
// to test for it first, as getsockopt does for SO_ERROR.
DWORD fromErrno(int error) {
  switch (error) {
    case EINTR: return WSAEINTR;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK;  // a non-blocking connect under way
    case EALREADY: return WSAEALREADY;
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case EPIPE: case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Reads errno, so it must come directly after the failed host call; any library call in between
// may overwrite the value.
int32_t failErrno() { return fail(fromErrno(errno)); }

// The host descriptor of a socket of ours; -1 with the error set otherwise.
int descriptor(uint64_t s) {
  // The lock covers only the lookup and is released on return, before the caller uses the
  // descriptor.
  std::lock_guard guard(lock);
  if (startups == 0) {
    SetLastError(WSANOTINITIALISED);
    return -1;
  }
  // The range test comes before the narrowing to int: without it 0x100000003 would be cut to 3 and
  // could match a real socket.
  if (s > uint64_t(INT32_MAX) || sockets.count(int(s)) == 0) {
    SetLastError(WSAENOTSOCK);
    return -1;
  }
  return int(s);
}

// A Windows SOCKADDR_IN of namelen bytes as the host's.
bool hostAddress(const void* name, int32_t namelen, sockaddr_in* address) {
  // Checks run in a fixed order that decides which error is seen: null pointer, length, then
  // family. The output is written only once all have passed. Only IPv4 records are converted;
  // family 23 ends in WSAEAFNOSUPPORT.
  if (name == nullptr) {
    SetLastError(WSAEFAULT);
    return false;
  }
  // Wine answers a record too short for its family so.
  if (namelen < int32_t(kSockaddrInBytes)) {
    SetLastError(WSAEADDRNOTAVAIL);
    return false;
  }
  uint16_t family = 0;
  std::memcpy(&family, name, sizeof family);
  if (family != kWinAfInet) {
    SetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  std::memset(address, 0, sizeof *address);
  address->sin_family = AF_INET;
  // Port and address are in network byte order in both layouts, so their bytes are copied without
  // swapping. memcpy also spares the caller's record any alignment demand.
  std::memcpy(&address->sin_port, static_cast<const uint8_t*>(name) + 2, 2);
  std::memcpy(&address->sin_addr, static_cast<const uint8_t*>(name) + 4, 4);
  return true;
}

// An option's host level and name; false when it is not one answered here.
bool hostOption(int32_t level, int32_t name, int* hostLevel, int* hostName) {
  // One row per supported option, Windows numbers first and host numbers second. setsockopt and
  // getsockopt both look options up here, so a new row serves both; it also needs a branch in each
  // if its value is not a plain 32-bit integer.
  struct Option {
    int32_t level, name;
    int hostLevel, hostName;
  };
  static const Option kOptions[] = {
      {kWinSolSocket, kWinSoReuseAddr, SOL_SOCKET, SO_REUSEADDR},
      {kWinSolSocket, kWinSoKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
      {kWinSolSocket, kWinSoBroadcast, SOL_SOCKET, SO_BROADCAST},
      {kWinSolSocket, kWinSoLinger, SOL_SOCKET, SO_LINGER},
      {kWinSolSocket, kWinSoSndBuf, SOL_SOCKET, SO_SNDBUF},
      {kWinSolSocket, kWinSoRcvBuf, SOL_SOCKET, SO_RCVBUF},
      {kWinSolSocket, kWinSoSndTimeo, SOL_SOCKET, SO_SNDTIMEO},
      {kWinSolSocket, kWinSoRcvTimeo, SOL_SOCKET, SO_RCVTIMEO},
      {kWinSolSocket, kWinSoError, SOL_SOCKET, SO_ERROR},
      {kWinSolSocket, kWinSoType, SOL_SOCKET, SO_TYPE},
      {kWinIpprotoIp, kWinIpTtl, IPPROTO_IP, IP_TTL},
      {kWinIpprotoIp, kWinIpMulticastTtl, IPPROTO_IP, IP_MULTICAST_TTL},
      {kWinIpprotoTcp, kWinTcpNoDelay, IPPROTO_TCP, TCP_NODELAY},
  };
  // Level and name must match together, since option names are only unique within a level. Without
  // a match the outputs stay untouched.
  for (const Option& o : kOptions) {
    if (o.level == level && o.name == name) {
      *hostLevel = o.hostLevel;
      *hostName = o.hostName;
      return true;
    }
  }
  return false;
}

// Keeps the bits that mean the same on both sides and translates MSG_WAITALL, whose bit differs.
// Other bits are dropped silently: 0xA becomes 0x2 | MSG_WAITALL, and 0x10 becomes 0.
int hostFlags(int32_t flags) {
  int host = flags & kWinPassedFlags;
  if ((flags & kWinMsgWaitAll) != 0) host |= MSG_WAITALL;
  return host;
}

// One Windows fd_set as the sockets it names, bounded by its count.
struct SetView {
  uint8_t* bytes = nullptr;
  uint32_t count = 0;
  // Copies with memcpy because the set may lie at any address. There is no bounds check here; i
  // must be below count.
  uint64_t entry(uint32_t i) const {
    uint64_t value = 0;
    std::memcpy(&value, bytes + kFdSetHeaderBytes + i * 8, 8);
    return value;
  }
};

// A null set is valid and gives an empty view with null bytes. False means the count exceeds
// kFdSetLargest, and then the entries must not be read, as the count is the only bound on the
// loops over them.
bool viewSet(void* set, SetView* view) {
  view->bytes = static_cast<uint8_t*>(set);
  view->count = 0;
  if (set == nullptr) return true;
  std::memcpy(&view->count, set, sizeof view->count);
  return view->count <= kFdSetLargest;
}

}  // namespace

namespace winsock {

int32_t WSAStartup(uint32_t version, void* data) {
  const uint16_t requested = uint16_t(version);
  // Failures are returned directly as the error code, not as kSocketError with a last error,
  // because a caller cannot rely on WSAGetLastError before startup has succeeded.
  if (data == nullptr) return int32_t(WSAEFAULT);
  if ((requested & 0xFF) == 0) return int32_t(WSAVERNOTSUPPORTED);
  // A version above 2.2 is lowered to 2.2 and one at or below it is granted as asked. 0x0101 stays
  // 1.1; 0x0302 (2.3) and 0x0003 (3.0) both become 0x0202.
  const uint16_t granted =
      ((requested & 0xFF) > 2 || ((requested & 0xFF) == 2 && (requested >> 8) > 2)) ? kHighestVersion : requested;
  auto* bytes = static_cast<uint8_t*>(data);
  // The whole record is cleared first, so the fields not filled in below read as zero and both
  // strings are followed by zero bytes.
  std::memset(bytes, 0, kWsaDataBytes);
  std::memcpy(bytes, &granted, 2);
  std::memcpy(bytes + 2, &kHighestVersion, 2);
  std::strcpy(reinterpret_cast<char*>(bytes + kDescriptionOffset), "WinSock 2.0");
  std::strcpy(reinterpret_cast<char*>(bytes + kSystemStatusOffset), "Running");
  std::lock_guard guard(lock);
  ++startups;
  return 0;
}

int32_t WSACleanup() {
  std::lock_guard guard(lock);
  if (startups == 0) return fail(WSANOTINITIALISED);
  --startups;
  return 0;
}

// Socket errors live in the same place as other last errors, so GetLastError sees them too, and a
// later call that sets the last error replaces them.
int32_t WSAGetLastError() { return int32_t(GetLastError()); }

void WSASetLastError(int32_t error) { SetLastError(DWORD(error)); }

uint64_t socket(int32_t af, int32_t type, int32_t protocol) {
  {
    std::lock_guard guard(lock);
    if (startups == 0) {
      SetLastError(WSANOTINITIALISED);
      return kInvalidSocket;
    }
  }
  int family = AF_UNSPEC;
  // The family numbers are mapped one by one because the IPv6 number differs between Windows and
  // the host. Anything else leaves AF_UNSPEC, which is refused below.
  if (af == kWinAfInet) family = AF_INET;
  if (af == kWinAfInet6) family = AF_INET6;
  if (family == AF_UNSPEC) {
    SetLastError(WSAEAFNOSUPPORT);
    return kInvalidSocket;
  }
  // Type and protocol are passed on as given. SOCK_CLOEXEC keeps the descriptor from being
  // inherited by a program the process executes.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    failErrno();
    return kInvalidSocket;
  }
  std::lock_guard guard(lock);
  sockets.insert(fd);
  return uint64_t(fd);
}

int32_t closesocket(uint64_t s) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  {
    // The number is removed from the set before the descriptor is closed. Once closed, the host
    // may hand the same number to a socket() call on another thread, and a late erase would then
    // drop that new socket.
    std::lock_guard guard(lock);
    sockets.erase(fd);
  }
  ::close(fd);
  return 0;
}

int32_t connect(uint64_t s, const void* name, int32_t namelen) {
  const int fd = descriptor(s);
  sockaddr_in address;
  if (fd < 0 || !hostAddress(name, namelen, &address)) return kSocketError;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failErrno();
  return 0;
}

int32_t listen(uint64_t s, int32_t backlog) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  return ::listen(fd, backlog) == 0 ? 0 : failErrno();
}

int32_t shutdown(uint64_t s, int32_t how) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  // The Windows values 0, 1 and 2 for receive, send and both equal SHUT_RD, SHUT_WR and SHUT_RDWR,
  // so a range check is enough and no mapping is needed.
  if (how < SHUT_RD || how > SHUT_RDWR) return fail(WSAEINVAL);
  return ::shutdown(fd, how) == 0 ? 0 : failErrno();
}

int32_t send(uint64_t s, const void* buf, int32_t len, int32_t flags) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  if (len < 0) return fail(WSAEMSGSIZE);
  if (buf == nullptr && len > 0) return fail(WSAEFAULT);
  // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process. With it the call fails with EPIPE, reported as WSAESHUTDOWN.
  const ssize_t sent = ::send(fd, buf, size_t(len), hostFlags(flags) | MSG_NOSIGNAL);
  return sent >= 0 ? int32_t(sent) : failErrno();
}

int32_t recv(uint64_t s, void* buf, int32_t len, int32_t flags) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  if (len < 0 || (buf == nullptr && len > 0)) return fail(WSAEFAULT);
  const ssize_t got = ::recv(fd, buf, size_t(len), hostFlags(flags));
  // Zero is a normal result, not an error: on a stream it means the peer has finished sending.
  return got >= 0 ? int32_t(got) : failErrno();
}

int32_t setsockopt(uint64_t s, int32_t level, int32_t name, const void* value, int32_t length) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  int hostLevel = 0;
  int hostName = 0;
  if (!hostOption(level, name, &hostLevel, &hostName)) return fail(WSAENOPROTOOPT);
  // Every option is read as one 32-bit word, so shorter values are refused; bytes beyond the
  // fourth are ignored.
  if (value == nullptr || length < int32_t(sizeof(uint32_t))) return fail(WSAEFAULT);
  uint32_t word = 0;
  std::memcpy(&word, value, sizeof word);
  int result = 0;
  if (hostName == SO_RCVTIMEO || hostName == SO_SNDTIMEO) {
    // Windows gives timeouts in milliseconds, the host wants a timeval: 2500 becomes 2 s and
    // 500000 µs. 0 stays 0, which means no time limit on both sides.
    const timeval limit{time_t(word / 1000), suseconds_t((word % 1000) * 1000)};
    result = ::setsockopt(fd, hostLevel, hostName, &limit, sizeof limit);
  } else if (hostName == SO_LINGER && hostLevel == SOL_SOCKET) {
    // The low half is the on/off field and the high half the seconds: 0x001E0001 turns lingering
    // on for 30 seconds.
    const linger l{int(word & 0xFFFF), int(word >> 16)};  // two 16-bit fields on Windows
    result = ::setsockopt(fd, hostLevel, hostName, &l, sizeof l);
  } else {
    const int flag = int(word);
    result = ::setsockopt(fd, hostLevel, hostName, &flag, sizeof flag);
  }
  return result == 0 ? 0 : failErrno();
}

int32_t getsockopt(uint64_t s, int32_t level, int32_t name, void* value, int32_t* length) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  int hostLevel = 0;
  int hostName = 0;
  if (!hostOption(level, name, &hostLevel, &hostName)) return fail(WSAENOPROTOOPT);
  if (value == nullptr || length == nullptr || *length < int32_t(sizeof(uint32_t))) return fail(WSAEFAULT);
  uint32_t word = 0;
  if (hostName == SO_RCVTIMEO || hostName == SO_SNDTIMEO) {
    timeval limit{};
    socklen_t size = sizeof limit;
    if (::getsockopt(fd, hostLevel, hostName, &limit, &size) != 0) return failErrno();
    // The reverse of the conversion in setsockopt: 2 s and 500000 µs give 2500.
    word = uint32_t(limit.tv_sec * 1000 + limit.tv_usec / 1000);
  } else if (hostName == SO_LINGER && hostLevel == SOL_SOCKET) {
    linger l{};
    socklen_t size = sizeof l;
    if (::getsockopt(fd, hostLevel, hostName, &l, &size) != 0) return failErrno();
    word = uint32_t(l.l_onoff & 0xFFFF) | (uint32_t(l.l_linger & 0xFFFF) << 16);
  } else {
    int flag = 0;
    socklen_t size = sizeof flag;
    if (::getsockopt(fd, hostLevel, hostName, &flag, &size) != 0) return failErrno();
    // For SO_ERROR the value read is itself a host errno, so it is translated as well. 0 must
    // bypass the translation, which would turn "no error" into WSAEINVAL.
    word = hostName == SO_ERROR && flag != 0 ? fromErrno(flag) : uint32_t(flag);
  }
  std::memcpy(value, &word, sizeof word);
  *length = int32_t(sizeof word);
  return 0;
}

int32_t ioctlsocket(uint64_t s, uint32_t command, uint32_t* argument) {
  const int fd = descriptor(s);
  if (fd < 0) return kSocketError;
  if (argument == nullptr) return fail(WSAEFAULT);
  switch (command) {
    case kFionbio: {
      const int flags = ::fcntl(fd, F_GETFL);
      // The other status flags are kept and only O_NONBLOCK changes. If F_GETFL failed, the test
      // of flags below skips F_SETFL, so errno still holds the first failure.
      const int wanted = *argument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
      return flags >= 0 && ::fcntl(fd, F_SETFL, wanted) == 0 ? 0 : failErrno();
    }
    case kFionread: {
      int waiting = 0;
      if (::ioctl(fd, FIONREAD, &waiting) != 0) return failErrno();
      *argument = uint32_t(waiting);
      return 0;
    }
    case kSiocatmark: {
      // Windows answers TRUE when no urgent data waits to be read.
      const int mark = ::sockatmark(fd);
      if (mark < 0) return failErrno();
      *argument = mark == 1 ? 0 : 1;
      return 0;
    }
    case kSioRoutingInterfaceQuery: {
      // The local address a datagram to the destination would leave from.
      sockaddr_in destination;
      // The argument serves as input and output here: despite its type it must point to a whole
      // 16-byte SOCKADDR_IN, holding the destination before the call and the local address after
      // it.
      if (!hostAddress(argument, int32_t(kSockaddrInBytes), &destination)) return kSocketError;
      if (destination.sin_port == 0) destination.sin_port = htons(9);
      // Connecting a datagram socket sends nothing; it makes the host choose a route and a local
      // address, which getsockname then reads. The probe is closed below and never enters the
      // sockets set.
      const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (probe < 0) return failErrno();
      sockaddr_in local{};
      socklen_t size = sizeof local;
      const bool routed = ::connect(probe, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) == 0 &&
                          ::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &size) == 0;
      // Saved before close(), which may change errno.
      const int error = errno;
      ::close(probe);
      if (!routed) return fail(fromErrno(error));
      // Built aside and copied only on success, so a failed query leaves the destination intact.
      // The port and the trailing bytes are returned as zero.
      uint8_t record[kSockaddrInBytes] = {};
      const uint16_t family = kWinAfInet;
      std::memcpy(record, &family, 2);
      std::memcpy(record + 4, &local.sin_addr, 4);
      std::memcpy(argument, record, sizeof record);
      return 0;
    }
    default:
      return fail(WSAEINVAL);
  }
}

// The first parameter is ignored, as each Windows set carries its own count. The sets become one
// list for poll(), and the results are then written back into the same sets. Failures return
// before that write, leaving the sets as the caller filled them.
int32_t select(int32_t, void* readfds, void* writefds, void* exceptfds, const void* timeout) {
  {
    std::lock_guard guard(lock);
    if (startups == 0) return fail(WSANOTINITIALISED);
  }
  SetView sets[3];
  if (!viewSet(readfds, &sets[0]) || !viewSet(writefds, &sets[1]) || !viewSet(exceptfds, &sets[2])) {
    return fail(WSAEINVAL);
  }
  static constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<pollfd> polled;
  for (int k = 0; k < 3; ++k) {
    for (uint32_t i = 0; i < sets[k].count; ++i) {
      const uint64_t s = sets[k].entry(i);
      {
        std::lock_guard guard(lock);
        // One unknown socket fails the whole call, before any waiting starts.
        if (s > uint64_t(INT32_MAX) || sockets.count(int(s)) == 0) return fail(WSAENOTSOCK);
      }
      polled.push_back(pollfd{int(s), kEvents[k], 0});
    }
  }
  // With no socket to watch the call is an error, even if a timeout is given, so it cannot be used
  // as a sleep.
  if (polled.empty()) return fail(WSAEINVAL);
  // For poll(), -1 waits without limit, which is what a null timeout asks for.
  int milliseconds = -1;
  if (timeout != nullptr) {
    int32_t limit[2] = {};
    std::memcpy(limit, timeout, sizeof limit);
    if (limit[0] < 0 || limit[1] < 0) return fail(WSAEINVAL);
    // Seconds and microseconds become milliseconds: {1, 500000} gives 1500, and {0, 999} gives 0,
    // a check without waiting. The sum is made in 64 bits and capped: 3000000 seconds would be
    // 3000000000 ms, above INT32_MAX.
    milliseconds = int(std::min<int64_t>(int64_t(limit[0]) * 1000 + limit[1] / 1000, INT32_MAX));
  }
  const int ready = ::poll(polled.data(), polled.size(), milliseconds);
  if (ready < 0) return failErrno();
  // Each set keeps the sockets that are ready for what it asked.
  int32_t total = 0;
  // Runs through polled across all three sets. It matches the entries only because this loop
  // visits sets and sockets in the order in which they were pushed, so it must advance for sockets
  // that are not ready too.
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sets[k].count; ++i, ++at) {
      const short seen = polled[at].revents;
      // poll() reports POLLHUP and POLLERR without being asked. They count as readable because a
      // recv would then return at once, with an end of stream or an error; POLLERR also marks the
      // socket in the exception set.
      const bool hit = k == 0 ? (seen & (POLLIN | POLLHUP | POLLERR)) != 0
                              : k == 1 ? (seen & POLLOUT) != 0 : (seen & (POLLPRI | POLLERR)) != 0;
      if (!hit) continue;
      const uint64_t s = sets[k].entry(i);
      // The set is compacted in place. kept never exceeds i, so no entry is overwritten before it
      // has been read: if only the entries at 1 and 2 of three are ready, they move to 0 and 1 and
      // the count becomes 2.
      std::memcpy(sets[k].bytes + kFdSetHeaderBytes + kept * 8, &s, 8);
      ++kept;
    }
    if (sets[k].bytes != nullptr) std::memcpy(sets[k].bytes, &kept, sizeof kept);
    // A socket ready in two sets counts twice. After a timeout nothing is ready, so the given sets
    // end up empty and the result is 0.
    total += int32_t(kept);
  }
  return total;
}

int32_t __WSAFDIsSet(uint32_t s, const void* set) {
  SetView view;
  // A null set or one with too large a count contains nothing. The const_cast only fits viewSet's
  // parameter; the set is not written.
  if (!viewSet(const_cast<void*>(set), &view) || set == nullptr) return 0;
  for (uint32_t i = 0; i < view.count; ++i) {
    if (view.entry(i) == s) return 1;
  }
  return 0;
}

uint32_t inet_addr(const char* text) {
  // INADDR_NONE is also the host's answer for text that is not an address. A valid result is in
  // network byte order.
  if (text == nullptr) return INADDR_NONE;
  return ::inet_addr(text);
}

int32_t gethostname(char* name, int32_t length) {
  // The buffer is zeroed and the host is told it is one byte shorter, so the name is terminated
  // even if the host cuts it off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return failErrno();
  // The terminator needs room as well: a name of 5 characters needs a length of at least 6.
  // Nothing is written when it does not fit.
  if (name == nullptr || length <= 0 || std::strlen(host) >= size_t(length)) return fail(WSAEFAULT);
  std::memcpy(name, host, std::strlen(host) + 1);
  return 0;
}

int32_t openSocketCount() {
  std::lock_guard guard(lock);
  return int32_t(sockets.size());
}

}  // namespace winsock

// The casts to void* drop the signatures, so the compiler cannot check a caller against them; a
// changed parameter list must be matched by whoever calls through the table. openSocketCount has
// no entry here, so it cannot be found by name.
ModuleExports winsockExports() {
  return {
      {"WSAStartup", reinterpret_cast<void*>(&winsock::WSAStartup)},
      {"WSACleanup", reinterpret_cast<void*>(&winsock::WSACleanup)},
      {"WSAGetLastError", reinterpret_cast<void*>(&winsock::WSAGetLastError)},
      {"WSASetLastError", reinterpret_cast<void*>(&winsock::WSASetLastError)},
      {"socket", reinterpret_cast<void*>(&winsock::socket)},
      {"closesocket", reinterpret_cast<void*>(&winsock::closesocket)},
      {"connect", reinterpret_cast<void*>(&winsock::connect)},
      {"listen", reinterpret_cast<void*>(&winsock::listen)},
      {"shutdown", reinterpret_cast<void*>(&winsock::shutdown)},
      {"send", reinterpret_cast<void*>(&winsock::send)},
      {"recv", reinterpret_cast<void*>(&winsock::recv)},
      {"setsockopt", reinterpret_cast<void*>(&winsock::setsockopt)},
      {"getsockopt", reinterpret_cast<void*>(&winsock::getsockopt)},
      {"ioctlsocket", reinterpret_cast<void*>(&winsock::ioctlsocket)},
      {"select", reinterpret_cast<void*>(&winsock::select)},
      {"__WSAFDIsSet", reinterpret_cast<void*>(&winsock::__WSAFDIsSet)},
      {"inet_addr", reinterpret_cast<void*>(&winsock::inet_addr)},
      {"gethostname", reinterpret_cast<void*>(&winsock::gethostname)},
  };
}

}  // namespace win32
