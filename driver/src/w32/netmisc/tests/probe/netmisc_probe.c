/* The network and miscellaneous libraries, one program built twice: as a
   kernel DLL whose Run export the real-time kernel calls on a task, and as
   a console program run under Wine. Both write the same transcript of
   results and last-error values, one line per step. Built with -nostdlib as
   a kernel DLL: no runtime, so the formatting is done by hand. */
typedef unsigned short WCHAR;
typedef unsigned long long u64;
typedef long long i64;
/* A socket handle is pointer-sized on 64-bit Windows. */
typedef u64 SOCKET;

#define API __declspec(dllimport)
/* The cast comes before the complement, so all 64 bits are set; a 32-bit ~0 would not equal the
   failure value. */
#define INVALID_SOCKET (~(SOCKET)0)
#define AF_INET 2
#define AF_INET6 23
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOL_SOCKET 0xFFFF
#define SO_BROADCAST 0x20
#define SO_TYPE 0x1008
/* Above INT_MAX, so it turns negative in ioctlsocket's int parameter, with the same 32 bits. */
#define FIONBIO 0x8004667E
#define FIONREAD 0x4004667F
#define FIOASYNC 0x8004667D

API unsigned GetLastError(void);
API void SetLastError(unsigned value);

/* ws2_32.dll; htons keeps a 32-bit parameter so that the upper half shows
   it is ignored. */
API unsigned short htons(unsigned value);
API unsigned htonl(unsigned value);
API unsigned short ntohs(unsigned value);
API unsigned ntohl(unsigned value);
API int inet_pton(int family, const char* text, void* address);
API int InetPtonW(int family, const WCHAR* text, void* address);
API unsigned inet_addr(const char* text);
API int WSAStartup(unsigned short version, void* data);
API int WSACleanup(void);
API int WSAGetLastError(void);
API void WSASetLastError(int error);
API SOCKET socket(int af, int type, int protocol);
API int closesocket(SOCKET s);
API int connect(SOCKET s, const void* name, int namelen);
API int bind(SOCKET s, const void* name, int namelen);
API int listen(SOCKET s, int backlog);
API int shutdown(SOCKET s, int how);
API int send(SOCKET s, const void* buf, int len, int flags);
API int recv(SOCKET s, void* buf, int len, int flags);
API int setsockopt(SOCKET s, int level, int name, const void* value, int length);
API int getsockopt(SOCKET s, int level, int name, void* value, int* length);
/* The argument is 32 bits wide, as u_long is on Windows, whatever size the building compiler gives
   long. */
API int ioctlsocket(SOCKET s, int command, unsigned* argument);
API int select(int nfds, void* readfds, void* writefds, void* exceptfds, const void* timeout);
API int __WSAFDIsSet(SOCKET s, void* set);
API int gethostname(char* name, int length);

/* shlwapi.dll, winmm.dll, dbghelp.dll */
API WCHAR* PathRemoveBackslashW(WCHAR* path);
API unsigned timeGetTime(void);
/* The library calls back with the Microsoft convention, so the type and each callback state it
   explicitly. */
typedef int(__attribute__((ms_abi)) * ModulesCallback)(const char* name, u64 base, unsigned size, void* context);
API int EnumerateLoadedModules64(void* process, ModulesCallback callback, void* context);

/* iphlpapi.dll, netapi32.dll */
API unsigned GetIfTable2Ex(unsigned level, void** table);
API unsigned GetIfEntry2(void* row);
API void FreeMibTable(void* memory);
API unsigned GetNetworkParams(void* fixedInfo, unsigned* size);
/* Pointer types let ipHelper run the same steps whether the functions were imported or looked up
   at run time. */
typedef unsigned (*TransportEnum)(const WCHAR* server, unsigned level, void** buffer, unsigned preferred,
                                  unsigned* read, unsigned* total, unsigned* resume);
typedef unsigned (*BufferFree)(void* buffer);
#ifdef PROBE_CONSOLE
/* Wine's netapi32.dll starts Windows Sockets when it loads: loaded only
   after the socket steps, so that they see no earlier WSAStartup. */
API void* LoadLibraryA(const char* name);
API void* GetProcAddress(void* module, const char* name);
#else
API unsigned NetWkstaTransportEnum(const WCHAR* server, unsigned level, void** buffer, unsigned preferred,
                                   unsigned* read, unsigned* total, unsigned* resume);
API unsigned NetApiBufferFree(void* buffer);
#endif

/* setupapi.dll */
API void* SetupDiGetClassDevsW(const void* classGuid, const WCHAR* enumerator, void* window, unsigned flags);
API int SetupDiDestroyDeviceInfoList(void* set);
API int SetupDiEnumDeviceInfo(void* set, unsigned index, void* deviceInfo);
API int SetupDiEnumDeviceInterfaces(void* set, void* deviceInfo, const void* interfaceClass, unsigned index,
                                    void* interfaceData);
API int SetupDiGetDeviceRegistryPropertyW(void* set, void* deviceInfo, unsigned property, unsigned* dataType,
                                          void* buffer, unsigned bufferSize, unsigned* requiredSize);
API int SetupDiGetDeviceInterfaceDetailW(void* set, void* interfaceData, void* detail, unsigned detailSize,
                                         unsigned* requiredSize, void* deviceInfo);

/* hid.dll */
API void HidD_GetHidGuid(void* guid);
API unsigned char HidD_GetAttributes(void* device, void* attributes);
API int HidP_GetCaps(void* preparsed, void* capabilities);

/* crypt32.dll */
API int CryptQueryObject(unsigned objectType, const void* object, unsigned contentTypes, unsigned formatTypes,
                         unsigned flags, unsigned* encodingType, unsigned* contentType, unsigned* formatType,
                         void** store, void** message, const void** context);
API int CertCloseStore(void* store, unsigned flags);
API int CryptMsgClose(void* message);
API int CertFreeCertificateContext(const void* context);

/* shell32.dll, ole32.dll */
API int SHGetFolderPathW(void* window, int csidl, void* token, unsigned flags, WCHAR* path);
API int SHGetFolderPathAndSubDirW(void* window, int csidl, void* token, unsigned flags, const WCHAR* subDir,
                                  WCHAR* path);
API int SHGetKnownFolderPath(const void* folder, unsigned flags, void* token, WCHAR** path);
API void CoTaskMemFree(void* block);

/* The processor counts: ntdll.dll's here, kernel32.dll's on Windows. */
API unsigned GetActiveProcessorCount(unsigned short group);
API unsigned short GetActiveProcessorGroupCount(void);
API int RtlGetVersion(void* info);

#ifdef PROBE_CONSOLE
/* 64-bit Windows has no arithmetic helpers: the compiler's operations are
   what the helpers of 32-bit code answer. */
static i64 _alldiv(i64 a, i64 b) { return a / b; }
/* Multiplied as unsigned because signed overflow is undefined in C, while the helper wraps: 2^32
   by 2^32 must give 0. */
static i64 _allmul(i64 a, i64 b) { return (i64)((u64)a * (u64)b); }
static i64 _allrem(i64 a, i64 b) { return a % b; }
static u64 _aulldiv(u64 a, u64 b) { return a / b; }
static u64 _aullrem(u64 a, u64 b) { return a % b; }
#else
/* Imported in this build, so the steps in arithmetic exercise the exported helpers and not the
   compiler's own operators. */
API i64 _alldiv(i64 a, i64 b);
API i64 _allmul(i64 a, i64 b);
API i64 _allrem(i64 a, i64 b);
API u64 _aulldiv(u64 a, u64 b);
API u64 _aullrem(u64 a, u64 b);
#endif

#include "probe_transcript.h"

static void putBytes(const unsigned char* bytes, int n) {
  for (int i = 0; i < n; ++i) {
    /* The blank goes before each byte but the first, so the line has none at its end. */
    if (i > 0) put(" ");
    putHex(bytes[i]);
  }
}

/* A step whose last error Wine leaves at an internal value of its own. */
static void answer(const char* name, u64 result) {
  put(name);
  put(" = ");
  putHex(result);
  put("\n");
  /* Clears what this call left behind, so that it cannot show up in a later step's line. */
  SetLastError(0);
}

/* Also lays down marker values before a call, so that bytes the call did not write can be told
   from those it did. */
static void fill(void* target, unsigned char value, int n) {
  unsigned char* p = (unsigned char*)target;
  for (int i = 0; i < n; ++i) p[i] = value;
}

/* ---- ntdll ---- */

static void arithmetic(void) {
  /* Division truncates toward zero, so -7 by 2 is -3, and the cast shows it as a 64-bit two's
     complement value. The remainder takes the dividend's sign: -1 for -7 by 2, but 1 for 7 by -2. */
  step("_alldiv -7 by 2", (u64)_alldiv(-7, 2));
  step("_allrem -7 by 2", (u64)_allrem(-7, 2));
  step("_allrem 7 by -2", (u64)_allrem(7, -2));
  /* Tells unsigned from signed division: the quotient is 2^63 - 1 with remainder 1, while the same
     bits read as -1 would give 0 and -1. */
  step("_aulldiv max by 2", _aulldiv(~0ull, 2));
  step("_aullrem max by 2", _aullrem(~0ull, 2));
  step("_allmul 2^32 by 2^32", (u64)_allmul(1ll << 32, 1ll << 32));
  step("_allmul -3 by 5", (u64)_allmul(-3, 5));
  answer("GetActiveProcessorCount group 1", GetActiveProcessorCount(1));
  /* 0xFFFF asks for all groups. The count depends on the machine, so only its being nonzero is
     recorded. */
  answer("GetActiveProcessorCount all groups nonzero", GetActiveProcessorCount(0xFFFF) != 0);
  answer("GetActiveProcessorGroupCount", GetActiveProcessorGroupCount());
  /* 71 words are 284 bytes, the extended version record: five 4-byte fields, 128 two-byte
     characters and 8 bytes more, 20 + 256 + 8. The first word tells the call which size it was
     given. */
  unsigned version[71];
  fill(version, 0xCC, sizeof version);
  version[0] = 284;
  /* The status goes through unsigned so that a negative one is not sign-extended to 64 bits in the
     transcript. */
  step("RtlGetVersion extended", (unsigned)RtlGetVersion(version));
  step("RtlGetVersion extended size stays", version[0]);
  step("RtlGetVersion platform", version[4]);
  /* Byte 276 is the first after the plain record, where the service pack number begins. A value
     other than the 0xCC marker shows that the call filled the extension. */
  step("RtlGetVersion service pack written", ((unsigned char*)version)[276] != 0xCC);
  fill(version, 0xCC, sizeof version);
  /* With the shorter size the call must stop at byte 275, so this time the marker at 276 has to
     survive. */
  version[0] = 276;
  step("RtlGetVersion plain", (unsigned)RtlGetVersion(version));
  step("RtlGetVersion plain leaves what follows", ((unsigned char*)version)[276] == 0xCC);
}

/* ---- ws2_32: what needs no socket ---- */

static void byteOrder(void) {
  /* Only the low 16 bits count: 0x5678 is swapped to 0x7856. The 32-bit calls below turn the whole
     value into 0x78563412. */
  step("htons 0x12345678", htons(0x12345678u));
  step("ntohs 0x12345678", ntohs(0x12345678u));
  step("htonl 0x12345678", htonl(0x12345678u));
  step("ntohl 0x12345678", ntohl(0x12345678u));
}

static void textAddresses(void) {
  unsigned char buf[16];
  fill(buf, 0xAA, sizeof buf);
  step("inet_pton 192.168.1.20", inet_pton(AF_INET, "192.168.1.20", buf));
  put("inet_pton 192.168.1.20 bytes = ");
  putBytes(buf, 4);
  put("\n");
  fill(buf, 0xAA, sizeof buf);
  /* Three parts are not a full dotted address for inet_pton. The bytes are printed as well, since
     the 0xAA filling shows what a rejected text leaves in the buffer. */
  step("inet_pton 10.0.0", inet_pton(AF_INET, "10.0.0", buf));
  put("inet_pton 10.0.0 bytes = ");
  putBytes(buf, 4);
  put("\n");
  fill(buf, 0xAA, sizeof buf);
  step("inet_pton 300.1.2.3", inet_pton(AF_INET, "300.1.2.3", buf));
  fill(buf, 0xAA, sizeof buf);
  step("inet_pton IPv6 ::1", inet_pton(AF_INET6, "::1", buf));
  /* Spelled out by character so that the units are 16 bits, whatever wchar_t is to the compiler. */
  static const WCHAR wide[] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', 0};
  fill(buf, 0xAA, sizeof buf);
  step("InetPtonW 127.0.0.1", InetPtonW(AF_INET, wide, buf));
  put("InetPtonW 127.0.0.1 bytes = ");
  putBytes(buf, 4);
  put("\n");
  step("inet_addr 10.1.2.3", inet_addr("10.1.2.3"));
  step("inet_addr not an address", inet_addr("not an address"));
}

/* ---- ws2_32: one socket's life and its error paths ---- */

struct FdSet {
  /* The 64-bit fd_set: the count, 4 bytes that align the handles to 8, then up to 64 handles, 520
     bytes in all. */
  unsigned count;
  unsigned padding;
  SOCKET entries[64];
};

static void sockets(void) {
  /* The size of WSADATA in 64-bit code: 16 bytes of numbers and a pointer, strings of 257 and 129
     bytes, and padding from 402 up to 408. */
  unsigned char data[408];
  /* Has to run before a WSAStartup succeeds; afterwards the missing start could no longer be seen. */
  step("socket before WSAStartup", socket(AF_INET, SOCK_DGRAM, 0) == INVALID_SOCKET);
  step("WSAStartup null data", WSAStartup(0x0202, 0));
  step("WSAStartup version 0", WSAStartup(0, data));
  fill(data, 0x55, sizeof data);
  step("WSAStartup 2.2", WSAStartup(0x0202, data));
  /* The version words are put together from bytes, low byte first, so version 2.2 reads 0x0202. */
  step("WSAStartup wVersion", (u64)(data[0] | data[1] << 8));
  step("WSAStartup wHighVersion", (u64)(data[2] | data[3] << 8));
  WSASetLastError(1234);
  step("WSAGetLastError after WSASetLastError", WSAGetLastError());
  step("closesocket not a socket", closesocket(12345));
  step("socket family 99", socket(99, SOCK_STREAM, 0) == INVALID_SOCKET);

  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  step("socket udp made", s != INVALID_SOCKET);
  unsigned char address[16];
  fill(address, 0, sizeof address);
  address[0] = AF_INET;
  address[3] = 9; /* port 9 */
  address[4] = 127;
  address[7] = 1;
  step("connect short length", connect(s, address, 8));
  /* Connecting a datagram socket only sets its peer and sends nothing, so no listener is needed on
     that port. */
  step("connect udp loopback", connect(s, address, 16));

  unsigned value = 1;
  /* Must precede the recv steps: on a blocking socket, recv with nothing waiting would never
     return and the transcript would stop there. */
  step("ioctlsocket FIONBIO on", ioctlsocket(s, FIONBIO, &value));
  /* A value the call would not give, so that a 0 printed next must have been written by FIONREAD. */
  value = 77;
  step("ioctlsocket FIONREAD", ioctlsocket(s, FIONREAD, &value));
  step("ioctlsocket FIONREAD value", value);
  char buf[32];
  step("recv nothing waiting", recv(s, buf, sizeof buf, 0));
  step("recv negative length", recv(s, buf, -1, 0));
  step("send negative length", send(s, buf, -5, 0));

  int flag = 1;
  int length = 4;
  step("setsockopt SO_BROADCAST", setsockopt(s, SOL_SOCKET, SO_BROADCAST, &flag, 4));
  /* Cleared so that a nonzero value read back comes from the socket and not from the 1 set above. */
  flag = 0;
  step("getsockopt SO_BROADCAST", getsockopt(s, SOL_SOCKET, SO_BROADCAST, &flag, &length));
  step("getsockopt SO_BROADCAST value", flag);
  step("getsockopt SO_BROADCAST length", length);
  length = 4;
  step("getsockopt SO_TYPE", getsockopt(s, SOL_SOCKET, SO_TYPE, &flag, &length));
  step("getsockopt SO_TYPE value", flag);
  /* Less than the 4 bytes of an int option. It is set anew because getsockopt writes the length as
     well as reading it. */
  length = 2;
  step("getsockopt short length", getsockopt(s, SOL_SOCKET, SO_TYPE, &flag, &length));
  step("getsockopt null length", getsockopt(s, SOL_SOCKET, SO_TYPE, &flag, 0));
  step("setsockopt null value", setsockopt(s, SOL_SOCKET, SO_BROADCAST, 0, 4));

  struct FdSet reads, writes;
  fill(&reads, 0, sizeof reads);
  fill(&writes, 0, sizeof writes);
  reads.count = 1;
  reads.entries[0] = s;
  writes.count = 1;
  writes.entries[0] = s;
  int zero[2] = {0, 0};
  /* A new datagram socket can be written at once and has nothing to read, so one handle is ready.
     select rewrites both sets, leaving 0 in the read set and 1 in the write set. The zero timeout
     makes it return without waiting. */
  step("select udp readable and writable", select(0, &reads, &writes, 0, zero));
  step("select read set count", reads.count);
  step("select write set count", writes.count);
  step("FD_ISSET write set", __WSAFDIsSet(s, &writes) != 0);
  step("FD_ISSET read set", __WSAFDIsSet(s, &reads) != 0);
  /* The count is set again because the select above wrote to this set; the entry is now a number
     that is no socket. */
  writes.count = 1;
  writes.entries[0] = 77777;
  step("select not a socket", select(0, 0, &writes, 0, zero));
  step("select no sets", select(0, 0, 0, 0, zero));

  step("shutdown bad how", shutdown(s, 5));
  step("listen udp", listen(s, 1));
  step("ioctlsocket FIOASYNC", ioctlsocket(s, FIOASYNC, &value));
  /* Only the family changes. connect and bind both get an IPv6 family in a 16-byte IPv4 address,
     on an IPv4 socket. */
  address[0] = AF_INET6;
  step("connect IPv6 family", connect(s, address, 16));
  step("bind", bind(s, address, 16));

  char name[256];
  fill(name, 0, sizeof name);
  step("gethostname", gethostname(name, sizeof name));
  /* Host names differ between machines, so only the presence of one is recorded. The step after it
     offers a single byte, too little for a name and its terminator. */
  step("gethostname has a name", name[0] != 0);
  step("gethostname one byte", gethostname(name, 1));
  step("closesocket udp", closesocket(s));
  step("closesocket twice", closesocket(s));
  step("send closed socket", send(s, buf, 1, 0));
  answer("WSACleanup", WSACleanup());
  /* One start succeeded and the cleanup above matched it, so this one has nothing left to end. */
  step("WSACleanup again", WSACleanup());
}

/* ---- shlwapi, winmm, dbghelp ---- */

static void paths(void) {
  WCHAR dir[] = {'C', ':', '\\', 'd', 'i', 'r', '\\', 0};
  WCHAR* end = PathRemoveBackslashW(dir);
  /* Seven units with the backslash at index 6: it is overwritten with 0 and its place returned,
     offset 6. Without a trailing backslash, the plain path below yields its last character, offset
     5. */
  step("PathRemoveBackslashW C:\\dir\\ offset", (u64)(end - dir));
  step("PathRemoveBackslashW C:\\dir\\ terminator", dir[6]);
  WCHAR plain[] = {'C', ':', '\\', 'd', 'i', 'r', 0};
  end = PathRemoveBackslashW(plain);
  step("PathRemoveBackslashW C:\\dir offset", (u64)(end - plain));
  WCHAR empty[] = {0};
  step("PathRemoveBackslashW empty offset", (u64)(PathRemoveBackslashW(empty) - empty));
  step("PathRemoveBackslashW null", PathRemoveBackslashW(0) == 0);
  static WCHAR longPath[301];
  for (int i = 0; i < 300; ++i) longPath[i] = 'a';
  longPath[300] = 0;
  end = PathRemoveBackslashW(longPath);
  /* The helper stops counting at 260 units, so the offset is 259 and not 299. */
  step("PathRemoveBackslashW 300 units offset", (u64)(end - longPath));
}

static void millisecondClock(void) {
  unsigned first = timeGetTime();
  unsigned second = timeGetTime();
  /* Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFFF to 0 is a step of 1. */
  step("timeGetTime steps forward by less than a second", second - first < 1000);
}

/* Shared by the two callbacks below and never reset by them, so modules sets it to 0 before each
   enumeration. */
static int callbacks;
static int __attribute__((ms_abi)) countModule(const char* name, u64 base, unsigned size, void* context) {
  ++callbacks;
  /* Nonzero asks for the next module. One without a name, base or size therefore ends the
     enumeration early. */
  return context != (void*)1 && name != 0 && base != 0 && size != 0;
}
static int __attribute__((ms_abi)) firstOnly(const char* name, u64 base, unsigned size, void* context) {
  ++callbacks;
  /* Zero stops the enumeration, so exactly one call should be counted. */
  return 0;
}

static void modules(void) {
  callbacks = 0;
  /* -1 is the pseudo handle of the current process. How many modules are loaded varies, so the
     next step records only that there was a call. */
  step("EnumerateLoadedModules64 current process", EnumerateLoadedModules64((void*)-1, countModule, 0));
  step("EnumerateLoadedModules64 called back", callbacks > 0);
  callbacks = 0;
  step("EnumerateLoadedModules64 stop at first", EnumerateLoadedModules64((void*)-1, firstOnly, 0));
  step("EnumerateLoadedModules64 stopped after one", callbacks);
  callbacks = 0;
  step("EnumerateLoadedModules64 null process", EnumerateLoadedModules64(0, countModule, 0));
  step("EnumerateLoadedModules64 null process calls", callbacks);
}

/* ---- setupapi: the sets' error paths ---- */

static void deviceSetup(void) {
  /* INVALID_HANDLE_VALUE at full width; SetupDiGetClassDevsW reports failure with this and not
     with null. */
  void* invalid = (void*)~(u64)0;
  step("SetupDiGetClassDevsW no class, no flags", SetupDiGetClassDevsW(0, 0, 0, 0) == invalid);
  void* set = SetupDiGetClassDevsW(0, 0, 0, 0x2 | 0x4); /* DIGCF_PRESENT | DIGCF_ALLCLASSES */
  answer("SetupDiGetClassDevsW all classes", set != invalid && set != 0);
  /* Eight words make the 32 bytes of the device record, and the first is its size field. Left at 0
     it is to be refused; set to 32 below, the call gets as far as looking up the index. */
  unsigned info[8];
  fill(info, 0, sizeof info);
  step("SetupDiEnumDeviceInfo cbSize 0", SetupDiEnumDeviceInfo(set, 0, info));
  info[0] = 32;
  step("SetupDiEnumDeviceInfo past the end", SetupDiEnumDeviceInfo(set, 100000, info));
  unsigned char guid[16];
  fill(guid, 0x42, sizeof guid);
  unsigned data[8];
  fill(data, 0, sizeof data);
  data[0] = 32;
  step("SetupDiEnumDeviceInterfaces none", SetupDiEnumDeviceInterfaces(set, 0, guid, 0, data));
  step("SetupDiDestroyDeviceInfoList", SetupDiDestroyDeviceInfoList(set));
  step("SetupDiDestroyDeviceInfoList invalid", SetupDiDestroyDeviceInfoList(invalid));
  /* A class nobody registered gives a valid but empty set, so the handle is good, enumeration
     fails at index 0, and the set must still be destroyed. */
  void* none = SetupDiGetClassDevsW(guid, 0, 0, 0x2);
  answer("SetupDiGetClassDevsW unknown class", none != invalid && none != 0);
  info[0] = 32;
  step("SetupDiEnumDeviceInfo unknown class", SetupDiEnumDeviceInfo(none, 0, info));
  step("SetupDiDestroyDeviceInfoList unknown class", SetupDiDestroyDeviceInfoList(none));
}

/* ---- hid: what needs no device ---- */

static void hid(void) {
  unsigned char guid[16];
  fill(guid, 0, sizeof guid);
  HidD_GetHidGuid(guid);
  put("HidD_GetHidGuid = ");
  putBytes(guid, 16);
  put("\n");
  unsigned char attributes[12];
  fill(attributes, 0, sizeof attributes);
  /* The low byte of the 4-byte size field; the zeros above complete it to 12, the record's full
     length. */
  attributes[0] = 12;
  step("HidD_GetAttributes invalid handle", HidD_GetAttributes((void*)~(u64)0, attributes));
  unsigned char caps[64];
  step("HidP_GetCaps no preparsed data", (unsigned)HidP_GetCaps(0, caps));
}

/* ---- crypt32: no signature is found, so none is trusted ---- */

static void certificates(void) {
  static const WCHAR file[] = {'C', ':', '\\', 'w', 'i', 'n', 'd', 'o', 'w', 's', '\\', 's', 'y', 's', 't', 'e', 'm',
                               '3', '2', '\\', 'k', 'e', 'r', 'n', 'e', 'l', '3', '2', '.', 'd', 'l', 'l', 0};
  unsigned encoding = 0, content = 0, format = 0;
  /* Markers that are neither null nor real handles. Leaving them alone and clearing them both
     count as giving no store. */
  void* store = (void*)1;
  void* message = (void*)1;
  /* CERT_QUERY_OBJECT_FILE, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY */
  step("CryptQueryObject unsigned file",
       CryptQueryObject(1, file, 1 << 10, 2, 0, &encoding, &content, &format, &store, &message, 0));
  step("CryptQueryObject gives no store", store == 0 || store == (void*)1);
  step("CertCloseStore null", CertCloseStore(0, 0));
  step("CryptMsgClose null", CryptMsgClose(0));
  step("CertFreeCertificateContext null", CertFreeCertificateContext(0));
}

/* ---- shell32: the folders both systems name alike ---- */

static void putWide(const WCHAR* text) {
  /* put takes a terminated string, so each character travels with a 0 behind it. Units from 0x80
     up print as a question mark, and a null text prints nothing, which covers a call that gave no
     path. */
  char out[2] = {0, 0};
  for (; text != 0 && *text != 0; ++text) {
    out[0] = *text < 0x80 ? (char)*text : '?';
    put(out);
  }
}

static void folders(void) {
  /* Static and so zeroed at first: if the first call fails without writing, the path prints as
     empty. */
  static WCHAR path[260];
  step("SHGetFolderPathW CSIDL_WINDOWS", (unsigned)SHGetFolderPathW(0, 0x24, 0, 0, path));
  put("SHGetFolderPathW CSIDL_WINDOWS path = ");
  putWide(path);
  put("\n");
  step("SHGetFolderPathW CSIDL_COMMON_DOCUMENTS", (unsigned)SHGetFolderPathW(0, 0x2E, 0, 0, path));
  put("SHGetFolderPathW CSIDL_COMMON_DOCUMENTS path = ");
  putWide(path);
  put("\n");
  static const WCHAR sub[] = {'o', 'r', 'v', 'a', 'n', 'e', '_', 'n', 'o', '_', 's', 'u', 'c', 'h', 0};
  step("SHGetFolderPathAndSubDirW missing sub-directory",
       (unsigned)SHGetFolderPathAndSubDirW(0, 0x2E, 0, 0, sub, path));
  /* FOLDERID_Windows {F38BF404-1D43-42F2-9305-67DE0B28FC23} */
  static const unsigned char windows[16] = {0x04, 0xF4, 0x8B, 0xF3, 0x43, 0x1D, 0xF2, 0x42,
                                            0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23};
  WCHAR* known = 0;
  step("SHGetKnownFolderPath FOLDERID_Windows", (unsigned)SHGetKnownFolderPath(windows, 0, 0, &known));
  put("SHGetKnownFolderPath FOLDERID_Windows path = ");
  putWide(known);
  put("\n");
  /* The string was allocated by the call and belongs to the caller, so it is released once
     printed. */
  CoTaskMemFree(known);
  static const unsigned char unknown[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  /* Not null beforehand, so the null checked below proves that a failing call writes the pointer
     too. */
  known = (WCHAR*)1;
  step("SHGetKnownFolderPath unknown folder", (unsigned)SHGetKnownFolderPath(unknown, 0, 0, &known));
  step("SHGetKnownFolderPath unknown folder path", known == 0);
  CoTaskMemFree(0);
}

/* ---- iphlpapi and netapi32: what does not depend on the interfaces ---- */

static void ipHelper(void) {
#ifdef PROBE_CONSOLE
  void* netapi32 = LoadLibraryA("netapi32.dll");
  TransportEnum transportEnum = (TransportEnum)GetProcAddress(netapi32, "NetWkstaTransportEnum");
  BufferFree bufferFree = (BufferFree)GetProcAddress(netapi32, "NetApiBufferFree");
#else
  TransportEnum transportEnum = NetWkstaTransportEnum;
  BufferFree bufferFree = NetApiBufferFree;
#endif
  void* table = 0;
  answer("GetIfTable2Ex", GetIfTable2Ex(0, &table));
  answer("GetIfTable2Ex gives a table", table != 0);
  static unsigned char row[1352];
  fill(row, 0, sizeof row);
  /* The first row by its InterfaceIndex; the two list the host's
     interfaces differently (Wine with loopback), so only the agreement of
     table and row shows. */
  int rowAgrees = 1;
  /* With no table or no rows there is nothing to compare, and rowAgrees keeps its 1. */
  if (table != 0 && *(unsigned*)table > 0) {
    /* The rows start at byte 8 of the table and the index is at byte 8 of a row, hence byte 16
       here. The identifier in the row's first 8 bytes stays 0, so the lookup goes by index. */
    for (int i = 0; i < 4; ++i) row[8 + i] = ((unsigned char*)table)[8 + 8 + i];
    rowAgrees = GetIfEntry2(row) == 0 && *(unsigned*)(row + 8) == *(unsigned*)((unsigned char*)table + 16);
  }
  answer("GetIfEntry2 of the table's first row", rowAgrees);
  /* Comes after the last read of the table, which the library allocated. */
  FreeMibTable(table);
  fill(row, 0, sizeof row);
  /* Low byte first, this makes index 0x00FFFFFF, far above what a host hands out. */
  row[8] = 0xFF;
  row[9] = 0xFF;
  row[10] = 0xFF;
  answer("GetIfEntry2 unknown index", GetIfEntry2(row));
  unsigned size = 0;
  /* With no buffer and size 0 the call reports the size it needs, which grows with the DNS
     servers; the next step therefore checks only a lower bound. */
  answer("GetNetworkParams size only", GetNetworkParams(0, &size));
  answer("GetNetworkParams size holds FIXED_INFO", size >= 584);
  static unsigned char info[4096];
  size = sizeof info;
  answer("GetNetworkParams", GetNetworkParams(info, &size));
  /* The marker must still be there after the call: level 1 is not one this function offers, so no
     buffer is to be handed out. */
  void* transports = (void*)1;
  unsigned read = 0, total = 0;
  answer("NetWkstaTransportEnum level 1", transportEnum(0, 1, &transports, ~0u, &read, &total, 0));
  answer("NetWkstaTransportEnum level 1 gives nothing", transports == (void*)1);
  answer("NetApiBufferFree null", bufferFree(0));
}

/* The whole transcript, in order. */
static void runProbe(void) {
  SetLastError(0);
  arithmetic();
  byteOrder();
  textAddresses();
  /* Runs ahead of ipHelper, which in the console build loads a library that starts Windows Sockets
     itself. */
  sockets();
  paths();
  millisecondClock();
  modules();
  deviceSetup();
  hid();
  certificates();
  folders();
  ipHelper();
  /* Marks a complete run: a transcript without this line stopped at some earlier step. */
  put("end\n");
}
