// The exports of the network and miscellaneous libraries, one list of rows
// per provider (the rows' form is told in w32/core/w32exports.h); the
// Winsock rows that carry a standard ordinal give it last.
#pragma once

// Each row gives its kind, the export's name and its number of parameters. An own row needs a
// method of that name in the provider class, while a nothing row needs none. QXC_W32_REGISTER in
// netmiscproviders.cpp pairs each list with its class.
#define QXC_W32_API_AVIFIL(X)      \
  X(own, AVIFileOpenA, 4)                 \
  X(nothing, AVIFileExit, 0)              \
  X(nothing, AVIFileInit, 0)

// A and W forms are separate exports with separate rows, so a change to one name usually concerns
// its twin.
#define QXC_W32_API_CRYPT32(X)                    \
  X(own, CertCloseStore, 2)                       \
  X(own, CertFindCertificateInStore, 6)           \
  X(own, CertFreeCertificateContext, 1)           \
  X(own, CertGetNameStringA, 6)                   \
  X(own, CertGetNameStringW, 6)                   \
  X(own, CryptMsgGetParam, 5)                     \
  X(own, CryptMsgClose, 1)                        \
  X(own, CryptQueryObject, 11)

#define QXC_W32_API_DBGHELP(X)              \
  X(own, EnumerateLoadedModules, 3)       \
  X(own, EnumerateLoadedModules64, 3)

// HidD_GetPreparsedData hands out data that callers release with HidD_FreePreparsedData, so these
// two rows belong together.
#define QXC_W32_API_HID(X)                        \
  X(own, HidD_FreePreparsedData, 1)               \
  X(own, HidD_GetAttributes, 2)                   \
  X(own, HidD_GetFeature, 3)                      \
  X(own, HidD_GetHidGuid, 1)                      \
  X(own, HidD_GetIndexedString, 4)                \
  X(own, HidD_GetManufacturerString, 3)           \
  X(own, HidD_GetPreparsedData, 2)                \
  X(own, HidD_GetProductString, 3)                \
  X(own, HidD_GetSerialNumberString, 3)           \
  X(own, HidD_SetFeature, 3)                      \
  X(own, HidP_GetCaps, 2)

// FreeMibTable accepts only the tables GetIfTable2Ex handed out, so neither row is of use without
// the other.
#define QXC_W32_API_IPHLPAPI(X)             \
  X(own, FreeMibTable, 1)                 \
  X(own, GetAdaptersInfo, 2)              \
  X(own, GetAdaptersAddresses, 5)         \
  X(own, GetIfEntry2, 1)                  \
  X(own, GetIfTable2Ex, 2)                \
  X(own, GetNetworkParams, 2)

// With no own row the provider needs no method, which is why its class can come from the plain
// QXC_W32_PROVIDER macro.
#define QXC_W32_API_MSCOREE(X) \
  X(nothing, InitErrors, 0)

// NetApiBufferFree knows only the buffers of NetWkstaTransportEnum, so the two rows must stay
// together.
#define QXC_W32_API_NETAPI32(X)           \
  X(own, NetApiBufferFree, 1)             \
  X(own, NetWkstaTransportEnum, 7)

// The last number counts parameters, not 32-bit stack words: _alldiv takes two 64-bit operands and
// is listed with 2.
#define QXC_W32_API_NTDLL(X)                      \
  X(own, RtlGetVersion, 1)                \
  X(own, GetActiveProcessorCount, 1)      \
  X(own, _alldiv, 2)                      \
  X(own, _allmul, 2)                      \
  X(own, _allrem, 2)                      \
  X(own, _aulldiv, 2)                     \
  X(own, _aullrem, 2)                     \
  X(returns0, NtQueryInformationThread, 5)        \
  X(returns0, NtQuerySystemInformation, 4)        \
  X(returns1, GetActiveProcessorGroupCount, 0)

// CoTaskMemFree is the only row here that has a method in ApiOle32.
#define QXC_W32_API_OLE32(X)          \
  X(own, CoTaskMemFree, 1)                \
  X(returns0, CoInitialize, 1)            \
  X(nothing, CoUninitialize, 0)

#define QXC_W32_API_SETUPAPI(X)                   \
  X(own, SetupDiDestroyDeviceInfoList, 1)         \
  X(own, SetupDiEnumDeviceInfo, 3)                \
  X(own, SetupDiEnumDeviceInterfaces, 5)          \
  X(own, SetupDiGetClassDevsA, 4)                 \
  X(own, SetupDiGetClassDevsW, 4)                 \
  X(own, SetupDiGetDeviceInterfaceDetailA, 6)     \
  X(own, SetupDiGetDeviceInterfaceDetailW, 6)     \
  X(own, SetupDiGetDeviceRegistryPropertyA, 7)    \
  X(own, SetupDiGetDeviceRegistryPropertyW, 7)

// Windows callers free the string of SHGetKnownFolderPath with CoTaskMemFree. That ends in
// _freeBlock here, so the string has to be a block of the driver's allocator.
#define QXC_W32_API_SHELL32(X)                    \
  X(own, SHGetFolderPathA, 5)                     \
  X(own, SHGetFolderPathW, 5)                     \
  X(own, SHGetFolderPathAndSubDirA, 6)            \
  X(own, SHGetFolderPathAndSubDirW, 6)            \
  X(own, SHGetKnownFolderPath, 4)

#define QXC_W32_API_SHLWAPI(X) \
  X(own, PathRemoveBackslashW, 1)

#define QXC_W32_API_WINMM(X) \
  X(own, timeGetTime, 0)

#define QXC_W32_API_WINTRUST(X) \
  X(own, WinVerifyTrust, 3)

// The fourth number is the ordinal, as in getsockopt with 5 parameters and ordinal 7. Programs may
// import Winsock functions by ordinal alone, so a wrong one binds them to another function. ntohl
// and ntohs share the handlers of htonl and htons because swapping bytes is its own inverse:
// 0x01020304 becomes 0x04030201 and back again.
#define QXC_W32_API_WS2(X)                  \
  X(returnsInvalidSocket, accept, 3, 1)   \
  X(returnsMinus1, bind, 3, 2)            \
  X(own, closesocket, 1, 3)               \
  X(own, connect, 3, 4)                   \
  X(returnsMinus1, getsockname, 3, 6)     \
  X(own, getsockopt, 5, 7)                \
  X(own, htonl, 1, 8)                     \
  X(own, htons, 1, 9)                     \
  X(own, ioctlsocket, 3, 10)              \
  X(own, inet_addr, 1, 11)                \
  X(returns0, inet_ntoa, 1, 12)           \
  X(own, listen, 2, 13)                   \
  X(ws2Htonl, ntohl, 1, 14)               \
  X(ws2Htons, ntohs, 1, 15)               \
  X(own, recv, 4, 16)                     \
  X(own, select, 5, 18)                   \
  X(own, send, 4, 19)                     \
  X(own, setsockopt, 5, 21)               \
  X(own, shutdown, 2, 22)                 \
  X(own, socket, 3, 23)                   \
  X(own, InetPtonW, 3, 36)                \
  X(returns0, gethostbyname, 1, 52)       \
  X(own, gethostname, 2, 57)              \
  X(own, WSAGetLastError, 0, 111)         \
  X(own, WSASetLastError, 1, 112)         \
  X(own, WSAStartup, 2, 115)              \
  X(own, WSACleanup, 0, 116)              \
  X(own, __WSAFDIsSet, 2, 151)            \
  X(own, inet_pton, 3, 194)
