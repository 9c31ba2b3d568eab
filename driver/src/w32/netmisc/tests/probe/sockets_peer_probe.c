/* A kernel DLL's sockets against a Linux peer, one program built twice: as
   a kernel DLL whose Run export the real-time kernel calls on a task, and as
   a console program run under Wine. The peer (169.254.66.2) echoes a TCP
   connection on port 5066 and datagrams on port 5067; the adapter list
   holds the adapter on the peer's wire (169.254.66.1/24). Both builds
   write the same transcript. */
typedef unsigned long long u64;
typedef u64 SOCKET;
typedef unsigned short WCHAR;

#define API __declspec(dllimport)
#define INVALID_SOCKET (~(SOCKET)0)
#define AF_INET 2
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOL_SOCKET 0xFFFF
#define SO_RCVTIMEO 0x1006
#define SD_SEND 1

API unsigned GetLastError(void);
API void SetLastError(unsigned value);
API unsigned short htons(unsigned value);
API int inet_pton(int family, const char* text, void* address);
API unsigned inet_addr(const char* text);
API int WSAStartup(unsigned short version, void* data);
API int WSACleanup(void);
API SOCKET socket(int af, int type, int protocol);
API int closesocket(SOCKET s);
API int connect(SOCKET s, const void* name, int namelen);
API int shutdown(SOCKET s, int how);
API int send(SOCKET s, const void* buf, int len, int flags);
API int recv(SOCKET s, void* buf, int len, int flags);
API int setsockopt(SOCKET s, int level, int name, const void* value, int length);
API int select(int nfds, void* readfds, void* writefds, void* exceptfds, const void* timeout);
API int __WSAFDIsSet(SOCKET s, void* set);
API unsigned GetAdaptersInfo(void* info, unsigned* size);
API unsigned GetAdaptersAddresses(unsigned family, unsigned flags, void* reserved, void* addresses, unsigned* size);

#define PEER "169.254.66.2"
#define TCP_PORT 5066
#define UDP_PORT 5067
#define TCP_BYTES (1 << 18)
#define CHUNK 65536

#define PROBE_TRANSCRIPT_SIZE 8192
#include "probe_transcript.h"

/* The byte depends on its place in the stream. i * 7 alone repeats every 256 bytes; adding i / 251
   breaks that, so echoed data shifted by 256 shows up: pattern(0) is 0, while pattern(256) is 1792
   + 1, cut to 1. */
static unsigned char pattern(unsigned i) { return (unsigned char)(i * 7 + i / 251); }

static unsigned char outgoing[CHUNK];
static unsigned char incoming[CHUNK];

static void address(unsigned char* record, unsigned ip, unsigned port) {
  for (int i = 0; i < 16; ++i) record[i] = 0;
  record[0] = AF_INET;
  unsigned short netPort = htons(port);
  record[2] = (unsigned char)netPort;
  record[3] = (unsigned char)(netPort >> 8);
  record[4] = (unsigned char)ip;
  record[5] = (unsigned char)(ip >> 8);
  record[6] = (unsigned char)(ip >> 16);
  record[7] = (unsigned char)(ip >> 24);
}

/* 256 KiB to the echo and back, a chunk at a time so that neither side's
   buffers fill while the other waits. */
static void tcp(void) {
  unsigned ip = inet_addr(PEER);
  step("inet_addr peer", ip);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 6);
  step("socket tcp made", s != INVALID_SOCKET);
  /* Milliseconds: a silent peer makes recv fail after 20 seconds instead of holding the task for
     good. */
  unsigned limit = 20000;
  step("setsockopt SO_RCVTIMEO", setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, 4));
  unsigned char peer[16];
  address(peer, ip, TCP_PORT);
  step("connect tcp", connect(s, peer, 16));
  unsigned sent = 0, got = 0, mismatches = 0;
  int failed = 0;
  /* Four rounds of 65536 bytes. A round starts with got equal to sent, so at most one chunk is
     ever under way. */
  while (sent < TCP_BYTES && !failed) {
    for (unsigned i = 0; i < CHUNK; ++i) outgoing[i] = pattern(sent + i);
    unsigned done = 0;
    while (done < CHUNK) {
      /* send may take only part of the chunk; the next call goes on from done. */
      int n = send(s, outgoing + done, CHUNK - (int)done, 0);
      if (n <= 0) {
        failed = 1;
        break;
      }
      done += (unsigned)n;
    }
    sent += done;
    while (got < sent && !failed) {
      /* TCP keeps no message bounds, so the echo may come in pieces. The length asked for is what
         is still owed, at most the size of incoming. */
      int n = recv(s, incoming, (int)(sent - got < CHUNK ? sent - got : CHUNK), 0);
      if (n <= 0) {
        failed = 1;
        break;
      }
      /* The expected byte comes from the stream position got + i, so the check doesn't depend on
         how recv split the data. */
      for (int i = 0; i < n; ++i) mismatches += incoming[i] != pattern(got + (unsigned)i);
      got += (unsigned)n;
    }
  }
  step("tcp bytes sent", sent);
  step("tcp bytes echoed", got);
  step("tcp echo mismatches", mismatches);
  /* Closes the sending half only, so the recv below can still see the peer's orderly close as 0
     rather than an error. */
  step("shutdown send", shutdown(s, SD_SEND));
  step("recv after the peer closed", recv(s, incoming, 16, 0));
  step("closesocket tcp", closesocket(s));
}

/* Winsock's fd_set is a count and an array of handles, not a bit mask. The padding puts the 8-byte
   handles at offset 8. */
struct FdSet {
  unsigned count;
  unsigned padding;
  SOCKET entries[64];
};

static void udp(void) {
  unsigned ip = 0;
  step("inet_pton peer", inet_pton(AF_INET, PEER, &ip));
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 17);
  step("socket udp made", s != INVALID_SOCKET);
  unsigned char peer[16];
  address(peer, ip, UDP_PORT);
  /* On a datagram socket this sends nothing: it fixes the destination for send and limits recv to
     this peer. */
  step("connect udp", connect(s, peer, 16));
  static const int sizes[3] = {1, 100, 1400};
  for (int k = 0; k < 3; ++k) {
    /* Shifting the pattern by k makes the datagrams start with 0, 7 and 14, so a late echo of an
       earlier one counts as mismatches. */
    for (int i = 0; i < sizes[k]; ++i) outgoing[i] = pattern((unsigned)(i + k));
    step("send datagram", send(s, outgoing, sizes[k], 0));
    /* Built anew for each datagram, because select overwrites the set with the sockets that are
       ready. */
    struct FdSet reads;
    reads.count = 1;
    reads.padding = 0;
    reads.entries[0] = s;
    /* A timeval of 10 seconds and 0 microseconds; its fields are 32 bits wide on Windows. */
    int wait[2] = {10, 0};
    step("select echo readable", select(0, &reads, 0, 0, wait));
    step("FD_ISSET echo", __WSAFDIsSet(s, &reads) != 0);
    int n = recv(s, incoming, 2000, 0);
    step("recv echoed datagram", (u64)n);
    unsigned mismatches = 0;
    for (int i = 0; i < n; ++i) mismatches += incoming[i] != pattern((unsigned)(i + k));
    step("datagram mismatches", mismatches);
  }
  step("closesocket udp", closesocket(s));
}

/* IP_ADAPTER_INFO of 64-bit code: the fields looked at. */
#define ADAPTER_NEXT 0
#define ADAPTER_ADDRESS_LENGTH 404
#define ADAPTER_TYPE 420
#define ADAPTER_IP_ADDRESS 448
#define ADAPTER_IP_MASK 464

/* Both adapter calls fill this buffer, so the second overwrites the first's records. */
static unsigned char adapterList[32768];
/* Set by adapters and matched in adapterAddresses, which must therefore run second. */
static unsigned char peerMac[6];

static u64 load64(const unsigned char* p) {
  u64 v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
static unsigned load32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
static int sameText(const unsigned char* a, const char* b) {
  while (*b && *a == (unsigned char)*b) ++a, ++b;
  return *a == 0 && *b == 0;
}

/* The adapter on the peer's wire, found by its address. */
static void adapters(void) {
  unsigned size = 0;
  step("GetAdaptersInfo null size", GetAdaptersInfo(adapterList, 0));
  step("GetAdaptersInfo size query", GetAdaptersInfo(0, &size));
  step("GetAdaptersInfo needs a record", size >= 704);
  size = sizeof adapterList;
  step("GetAdaptersInfo", GetAdaptersInfo(adapterList, &size));
  int count = 0, linksInside = 1;
  const unsigned char* found = 0;
  const u64 start = (u64)adapterList, end = start + sizeof adapterList;
  /* The limit of 64 ends the walk even if the links form a ring. */
  for (const unsigned char* a = adapterList; a != 0 && count < 64; ++count) {
    if (sameText(a + ADAPTER_IP_ADDRESS, "169.254.66.1")) found = a;
    u64 next = load64(a + ADAPTER_NEXT);
    /* A link is followed only if a whole 704-byte record fits at its target: the last offset
       allowed is 32768 - 704 = 32064. */
    if (next != 0 && (next < start || next + 704 > end)) linksInside = 0;
    a = linksInside ? (const unsigned char*)next : 0;
  }
  step("adapters listed", count);
  step("adapter links inside the buffer", linksInside);
  step("adapter on the peer's wire found", found != 0);
  if (found == 0) return;
  for (int i = 0; i < 6; ++i) peerMac[i] = found[408 + i];
  put("adapter mask = ");
  put((const char*)found + ADAPTER_IP_MASK);
  put("\n");
  step("adapter address length", load32(found + ADAPTER_ADDRESS_LENGTH));
  step("adapter type", load32(found + ADAPTER_TYPE));
}

/* IP_ADAPTER_ADDRESSES of 64-bit code: the fields looked at. */
#define ADDRESSES_NEXT 8
#define ADDRESSES_FIRST_UNICAST 24
#define ADDRESSES_DESCRIPTION 64
#define ADDRESSES_PHYSICAL 80
#define ADDRESSES_PHYSICAL_LENGTH 88
#define ADDRESSES_IF_TYPE 100

static void adapterAddresses(void) {
  unsigned size = 0;
  step("GetAdaptersAddresses size query", GetAdaptersAddresses(2, 0, 0, 0, &size));
  step("GetAdaptersAddresses needs a record", size >= 448);
  size = sizeof adapterList;
  step("GetAdaptersAddresses", GetAdaptersAddresses(2, 0, 0, adapterList, &size));
  int count = 0, linksInside = 1;
  const unsigned char* found = 0;
  const u64 start = (u64)adapterList, end = start + sizeof adapterList;
  for (const unsigned char* a = adapterList; a != 0 && count < 64; ++count) {
    int same = 1;
    /* One differing byte clears same for good, so all six must match. */
    for (int i = 0; i < 6; ++i) same &= a[ADDRESSES_PHYSICAL + i] == peerMac[i];
    if (same) found = a;
    u64 next = load64(a + ADDRESSES_NEXT);
    if (next != 0 && (next < start || next + 448 > end)) linksInside = 0;
    a = linksInside ? (const unsigned char*)next : 0;
  }
  step("adapter addresses links inside the buffer", linksInside);
  step("adapter addresses on the peer's wire found", found != 0);
  if (found == 0) return;
  step("adapter addresses physical length", load32(found + ADDRESSES_PHYSICAL_LENGTH));
  step("adapter addresses type", load32(found + ADDRESSES_IF_TYPE));
  u64 description = load64(found + ADDRESSES_DESCRIPTION);
  /* The text must lie in the caller's buffer. Only this is recorded, since the pointer itself can
     differ between the builds. */
  step("adapter addresses description inside", description >= start && description < end);
  step("adapter addresses unicast list", load64(found + ADDRESSES_FIRST_UNICAST) != 0);
}

static void runProbe(void) {
  SetLastError(0);
  unsigned char data[408];
  /* Asks for Winsock 2.2; this must come before the socket calls in tcp and udp. */
  step("WSAStartup", WSAStartup(0x0202, data));
  tcp();
  udp();
  adapters();
  adapterAddresses();
  /* Wine's WSACleanup leaves an internal last error of its own. */
  int cleanup = WSACleanup();
  SetLastError(0);
  step("WSACleanup", cleanup == 0);
  put("end\n");
}
