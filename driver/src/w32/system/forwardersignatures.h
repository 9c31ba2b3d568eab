// The forwarding bodies of the emulated libraries, one per signature: a
// signature lists the kinds of its parameters in parameter order (a few
// carry their export's name instead), and every export of that signature,
// in any library, shares its body. Each row:
//   X(signature, "exports that use it", kinds...)
// where an export named "Export>Call" uses the body for a call that it
// makes of another function (Call) of the application.
#pragma once

#include "w32/system/forwardkinds.h"

// clang-format off
#define QXC_W32_FORWARDER_SIGNATURES(X)                                                                       \
  X(Void, "GetACP GetOEMCP GetThreadLocale GetUserDefaultLCID WSAGetLastError WSACleanup")                   \
  X(U32, "IsValidCodePage WSASetLastError", Kind::U32)                                                       \
  X(U64, "FreeMibTable closesocket", Kind::U64)                                                              \
  X(Handle, "FindClose GetFileType RegCloseKey CryptMsgClose SetupDiDestroyDeviceInfoList "                  \
            "HidD_FreePreparsedData NetWkstaTransportEnum>NetApiBufferFree", Kind::Handle)                   \
  X(Ptr, "GetIfEntry2 IsValidLocaleName", Kind::Ptr)                                                         \
  X(InStr, "DeleteFileA GetDriveTypeA GetFileAttributesA RemoveDirectoryA inet_addr", Kind::InStr)           \
  X(InWStr, "DeleteFileW GetDriveTypeW GetFileAttributesW RemoveDirectoryW", Kind::InWStr)                   \
  X(VersionInfoEx, "RtlGetVersion", Kind::InOut<284>)                                                        \
  X(VersionInfo, "RtlGetVersion", Kind::InOut<276>)                                                          \
  X(Handle_U32, "CertCloseStore", Kind::Handle, Kind::U32)                                                   \
  X(U32_U32, "IsValidLocale", Kind::U32, Kind::U32)                                                          \
  X(U32_Ptr, "GetLogicalDriveStringsW", Kind::U32, Kind::Ptr)                                                \
  X(Ptr_U32, "LocaleNameToLCID gethostname GetUserDefaultLocaleName", Kind::Ptr, Kind::U32)                  \
  X(U64_U32, "listen shutdown", Kind::U64, Kind::U32)                                                        \
  X(Ptr_InOut4, "GetAdaptersInfo GetNetworkParams", Kind::Ptr, Kind::InOut<4>)                               \
  X(U32_InOut8, "GetIfTable2Ex", Kind::U32, Kind::InOut<8>)                                                  \
  X(U32_InOut20, "GetCPInfo", Kind::U32, Kind::InOut<20>)                                                    \
  X(U32_InOut260, "__WSAFDIsSet", Kind::U32, Kind::InOut<260>)                                               \
  X(U16_InOut408, "WSAStartup", Kind::U16, Kind::InOut<408>)                                                 \
  X(InStr_U32, "CreateDirectoryA", Kind::InStr, Kind::U32)                                                   \
  X(InWStr_U32, "CreateDirectoryW", Kind::InWStr, Kind::U32)                                                 \
  X(InStr_InOut320, "FindFirstFileA", Kind::InStr, Kind::InOut<320>)                                         \
  X(InWStr_InOut592, "FindFirstFileW", Kind::InWStr, Kind::InOut<592>)                                       \
  X(Handle_InOut4, "GetFileSize GetConsoleMode", Kind::Handle, Kind::InOut<4>)                               \
  X(Handle_InOut8, "HidD_GetPreparsedData", Kind::Handle, Kind::InOut<8>)                                    \
  X(Handle_InOut12, "HidD_GetAttributes", Kind::Handle, Kind::InOut<12>)                                     \
  X(Handle_InOut52, "GetFileInformationByHandle", Kind::Handle, Kind::InOut<52>)                             \
  X(Handle_InOut64, "HidP_GetCaps", Kind::Handle, Kind::InOut<64>)                                           \
  X(Handle_InOut320, "FindNextFileA", Kind::Handle, Kind::InOut<320>)                                        \
  X(Handle_InOut592, "FindNextFileW", Kind::Handle, Kind::InOut<592>)                                        \
  X(Handle_Ptr_U32, "HidD_GetFeature HidD_SetFeature HidD_GetManufacturerString HidD_GetProductString "      \
                    "HidD_GetSerialNumberString", Kind::Handle, Kind::Ptr, Kind::U32)                        \
  X(U32_U32_U32, "socket", Kind::U32, Kind::U32, Kind::U32)                                                  \
  X(U64_In16_U32, "connect", Kind::U64, Kind::In<16>, Kind::U32)                                             \
  X(U64_U32_InOut4, "ioctlsocket", Kind::U64, Kind::U32, Kind::InOut<4>)                                     \
  X(U64_U32_InOut16, "ioctlsocket", Kind::U64, Kind::U32, Kind::InOut<16>)                                   \
  X(InStr_U32_InOut36, "GetFileAttributesExA", Kind::InStr, Kind::U32, Kind::InOut<36>)                      \
  X(InWStr_U32_InOut36, "GetFileAttributesExW", Kind::InWStr, Kind::U32, Kind::InOut<36>)                    \
  X(InWStr_Ptr_U32, "QueryDosDeviceW GetEnvironmentVariableW", Kind::InWStr, Kind::Ptr, Kind::U32)           \
  X(InWStr_InWStr_U32, "CreateSymbolicLinkW", Kind::InWStr, Kind::InWStr, Kind::U32)                         \
  X(Handle_U32_InOut32, "SetupDiEnumDeviceInfo", Kind::Handle, Kind::U32, Kind::InOut<32>)                   \
  X(U32_U32_Ptr_U32, "GetLocaleInfoW", Kind::U32, Kind::U32, Kind::Ptr, Kind::U32)                           \
  X(U32_Ptr_U32_U32, "LCIDToLocaleName", Kind::U32, Kind::Ptr, Kind::U32, Kind::U32)                         \
  X(U32_Ptr_U32_Ptr, "GetStringTypeW", Kind::U32, Kind::Ptr, Kind::U32, Kind::Ptr)                           \
  X(U32_Ptr_Fixed16384_Ptr, "GetStringTypeW", Kind::U32, Kind::Ptr, Kind::Fixed<16384>, Kind::Ptr)           \
  X(InWStr_U32_Ptr_U32, "GetLocaleInfoEx", Kind::InWStr, Kind::U32, Kind::Ptr, Kind::U32)                    \
  X(U64_Ptr_U32_U32, "recv send", Kind::U64, Kind::Ptr, Kind::U32, Kind::U32)                                \
  X(Handle_U32_Ptr_U32, "SetFileInformationByHandle GetFileInformationByHandleEx HidD_GetIndexedString",     \
    Kind::Handle, Kind::U32, Kind::Ptr, Kind::U32)                                                           \
  X(Handle_U32_InOut4_U32, "SetFilePointer", Kind::Handle, Kind::U32, Kind::InOut<4>, Kind::U32)             \
  X(Handle_U64_InOut8_U32, "SetFilePointerEx", Kind::Handle, Kind::U64, Kind::InOut<8>, Kind::U32)           \
  X(InStr_U32_Ptr_InOut8, "GetFullPathNameA", Kind::InStr, Kind::U32, Kind::Ptr, Kind::InOut<8>)             \
  X(InWStr_U32_Ptr_InOut8, "GetFullPathNameW", Kind::InWStr, Kind::U32, Kind::Ptr, Kind::InOut<8>)           \
  X(InWStr_InWStr_U32_Ptr, "GetTempFileNameW", Kind::InWStr, Kind::InWStr, Kind::U32, Kind::Ptr)             \
  X(In16_InStr_Handle_U32, "SetupDiGetClassDevsA", Kind::In<16>, Kind::InStr, Kind::Handle, Kind::U32)       \
  X(In16_InWStr_Handle_U32, "SetupDiGetClassDevsW", Kind::In<16>, Kind::InWStr, Kind::Handle, Kind::U32)     \
  X(In16_U32_Handle_InOut8, "SHGetKnownFolderPath", Kind::In<16>, Kind::U32, Kind::Handle, Kind::InOut<8>)   \
  X(U32_U32_Handle_Ptr_InOut4, "GetAdaptersAddresses", Kind::U32, Kind::U32, Kind::Handle, Kind::Ptr,        \
    Kind::InOut<4>)                                                                                          \
  X(U32_InOut260_InOut260_InOut260_In8, "select", Kind::U32, Kind::InOut<260>, Kind::InOut<260>,             \
    Kind::InOut<260>, Kind::In<8>)                                                                           \
  X(U64_U32_U32_Ptr_InOut4, "getsockopt", Kind::U64, Kind::U32, Kind::U32, Kind::Ptr, Kind::InOut<4>)        \
  X(U64_U32_U32_Ptr_U32, "setsockopt", Kind::U64, Kind::U32, Kind::U32, Kind::Ptr, Kind::U32)                \
  X(Handle_Ptr_U32_InOut4_U32, "ReadFile WriteFile", Kind::Handle, Kind::Ptr, Kind::U32, Kind::InOut<4>,     \
    Kind::U32)                                                                                               \
  X(Handle_U32_Handle_U32_Ptr, "SHGetFolderPathA SHGetFolderPathW", Kind::Handle, Kind::U32, Kind::Handle,   \
    Kind::U32, Kind::Ptr)                                                                                    \
  X(Handle_InStr_U32_U32_InOut8, "RegOpenKeyExA", Kind::Handle, Kind::InStr, Kind::U32, Kind::U32,           \
    Kind::InOut<8>)                                                                                          \
  X(Handle_InWStr_U32_U32_InOut8, "RegOpenKeyExW", Kind::Handle, Kind::InWStr, Kind::U32, Kind::U32,         \
    Kind::InOut<8>)                                                                                          \
  X(Handle_U32_U32_Null_InOut4, "CryptMsgGetParam", Kind::Handle, Kind::U32, Kind::U32, Kind::Null,          \
    Kind::InOut<4>)                                                                                          \
  X(Handle_U32_U32_Ptr_InOut4, "CryptMsgGetParam", Kind::Handle, Kind::U32, Kind::U32, Kind::Ptr,            \
    Kind::InOut<4>)                                                                                          \
  X(Handle_Null_In16_U32_InOut28, "SetupDiEnumDeviceInterfaces", Kind::Handle, Kind::Null, Kind::In<16>,     \
    Kind::U32, Kind::InOut<28>)                                                                              \
  X(Handle_In32_In16_U32_InOut32, "SetupDiEnumDeviceInterfaces", Kind::Handle, Kind::In<32>, Kind::In<16>,   \
    Kind::U32, Kind::InOut<32>)                                                                              \
  X(U32_U32_Ptr_U32_Ptr_U32, "LCMapStringW CompareStringA MultiByteToWideChar", Kind::U32, Kind::U32,        \
    Kind::Ptr, Kind::U32, Kind::Ptr, Kind::U32)                                                              \
  X(InStr_U32_InOut320_U32_Handle_U32, "FindFirstFileExA", Kind::InStr, Kind::U32, Kind::InOut<320>,         \
    Kind::U32, Kind::Handle, Kind::U32)                                                                      \
  X(InWStr_U32_InOut592_U32_Handle_U32, "FindFirstFileExW", Kind::InWStr, Kind::U32, Kind::InOut<592>,       \
    Kind::U32, Kind::Handle, Kind::U32)                                                                      \
  X(Handle_U32_Handle_U32_InStr_Ptr, "SHGetFolderPathAndSubDirA", Kind::Handle, Kind::U32, Kind::Handle,     \
    Kind::U32, Kind::InStr, Kind::Ptr)                                                                       \
  X(Handle_U32_Handle_U32_InWStr_Ptr, "SHGetFolderPathAndSubDirW", Kind::Handle, Kind::U32, Kind::Handle,    \
    Kind::U32, Kind::InWStr, Kind::Ptr)                                                                      \
  X(Handle_InStr_InOut4_InOut4_Ptr_InOut4, "RegQueryValueExA", Kind::Handle, Kind::InStr, Kind::InOut<4>,    \
    Kind::InOut<4>, Kind::Ptr, Kind::InOut<4>)                                                               \
  X(Handle_InWStr_InOut4_InOut4_Ptr_InOut4, "RegQueryValueExW", Kind::Handle, Kind::InWStr, Kind::InOut<4>,  \
    Kind::InOut<4>, Kind::Ptr, Kind::InOut<4>)                                                               \
  X(Handle_InStr_U32_U32_Ptr_U32, "RegSetValueExA", Kind::Handle, Kind::InStr, Kind::U32, Kind::U32,         \
    Kind::Ptr, Kind::U32)                                                                                    \
  X(Handle_InWStr_U32_U32_Ptr_U32, "RegSetValueExW", Kind::Handle, Kind::InWStr, Kind::U32, Kind::U32,       \
    Kind::Ptr, Kind::U32)                                                                                    \
  X(Handle_U32_U32_U32_Ptr_Handle, "CertFindCertificateInStore", Kind::Handle, Kind::U32, Kind::U32,         \
    Kind::U32, Kind::Ptr, Kind::Handle)                                                                      \
  X(Handle_U32_U32_Null_Ptr_U32, "CertGetNameStringA CertGetNameStringW", Kind::Handle, Kind::U32,           \
    Kind::U32, Kind::Null, Kind::Ptr, Kind::U32)                                                             \
  X(Handle_InOut28_Ptr_U32_InOut4_Null, "SetupDiGetDeviceInterfaceDetailA SetupDiGetDeviceInterfaceDetailW", \
    Kind::Handle, Kind::InOut<28>, Kind::Ptr, Kind::U32, Kind::InOut<4>, Kind::Null)                         \
  X(Handle_In32_Ptr_U32_InOut4_InOut32, "SetupDiGetDeviceInterfaceDetailA SetupDiGetDeviceInterfaceDetailW", \
    Kind::Handle, Kind::In<32>, Kind::Ptr, Kind::U32, Kind::InOut<4>, Kind::InOut<32>)                       \
  X(InStr_U32_U32_U32_U32_U32_Handle, "CreateFileA CreateFileW", Kind::InStr, Kind::U32, Kind::U32,          \
    Kind::U32, Kind::U32, Kind::U32, Kind::Handle)                                                           \
  X(InWStr_U32_InOut8_U32_InOut4_InOut4_InOut4, "NetWkstaTransportEnum", Kind::InWStr, Kind::U32,            \
    Kind::InOut<8>, Kind::U32, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>)                               \
  X(Handle_In32_U32_InOut4_Ptr_U32_InOut4, "SetupDiGetDeviceRegistryPropertyA "                              \
    "SetupDiGetDeviceRegistryPropertyW", Kind::Handle, Kind::In<32>, Kind::U32, Kind::InOut<4>, Kind::Ptr,   \
    Kind::U32, Kind::InOut<4>)                                                                               \
  X(InWStr_Ptr_U32_InOut4_InOut4_InOut4_Ptr_U32, "GetVolumeInformationW", Kind::InWStr, Kind::Ptr,           \
    Kind::U32, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>, Kind::Ptr, Kind::U32)                         \
  X(Handle_U32_Ptr_U32_Ptr_U32_InOut4_U32, "DeviceIoControl", Kind::Handle, Kind::U32, Kind::Ptr, Kind::U32, \
    Kind::Ptr, Kind::U32, Kind::InOut<4>, Kind::U32)                                                         \
  X(Handle_U32_Ptr_InOut4_InOut4_Ptr_InOut4_InOut8, "RegEnumKeyExA RegEnumKeyExW", Kind::Handle, Kind::U32,  \
    Kind::Ptr, Kind::InOut<4>, Kind::InOut<4>, Kind::Ptr, Kind::InOut<4>, Kind::InOut<8>)                    \
  X(U32_U32_Ptr_U32_Ptr_U32_Ptr_InOut4, "WideCharToMultiByte", Kind::U32, Kind::U32, Kind::Ptr, Kind::U32,   \
    Kind::Ptr, Kind::U32, Kind::Ptr, Kind::InOut<4>)                                                         \
  X(LCMapStringEx, "LCMapStringEx", Kind::InWStr, Kind::U32, Kind::Ptr, Kind::U32, Kind::Ptr, Kind::U32,     \
    Kind::InOut<32>, Kind::Handle, Kind::Handle)                                                             \
  X(Ptr_U32_Ptr_U32_Ptr_U32_Handle_Handle_Handle, "CompareStringEx", Kind::Ptr, Kind::U32, Kind::Ptr,        \
    Kind::U32, Kind::Ptr, Kind::U32, Kind::Handle, Kind::Handle, Kind::Handle)                               \
  X(Handle_InStr_U32_InStr_U32_U32_U32_InOut8_InOut4, "RegCreateKeyExA", Kind::Handle, Kind::InStr,          \
    Kind::U32, Kind::InStr, Kind::U32, Kind::U32, Kind::U32, Kind::InOut<8>, Kind::InOut<4>)                 \
  X(Handle_InWStr_U32_InWStr_U32_U32_U32_InOut8_InOut4, "RegCreateKeyExW", Kind::Handle, Kind::InWStr,       \
    Kind::U32, Kind::InWStr, Kind::U32, Kind::U32, Kind::U32, Kind::InOut<8>, Kind::InOut<4>)                \
  X(U32_InWStr_U32_U32_U32_InOut4_InOut4_InOut4_InOut8_InOut8_Null, "CryptQueryObject", Kind::U32,           \
    Kind::InWStr, Kind::U32, Kind::U32, Kind::U32, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>,           \
    Kind::InOut<8>, Kind::InOut<8>, Kind::Null)                                                              \
  X(Handle_Ptr_InOut4_InOut4_InOut4_InOut4_InOut4_InOut4_InOut4_InOut4_InOut4_InOut8,                        \
    "RegQueryInfoKeyA RegQueryInfoKeyW", Kind::Handle, Kind::Ptr, Kind::InOut<4>, Kind::InOut<4>,            \
    Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>, Kind::InOut<4>,          \
    Kind::InOut<4>, Kind::InOut<8>)                                                                          \
  X(CreateToolbarEx, "CreateToolbarEx", Kind::Handle, Kind::U32, Kind::U32, Kind::U32, Kind::Handle,         \
    Kind::U64, Kind::Ptr, Kind::U32, Kind::U32, Kind::U32, Kind::U32, Kind::U32, Kind::U32)
// clang-format on

namespace QXC::W32::Signature {

// Turns one row into a type alias and drops the list of exports, which serves the reader alone.
// The row U64_In16_U32 becomes an alias of _RpcForwardKinds<Kind::U64, Kind::In<16>, Kind::U32>,
// and Void, which lists no kinds, becomes _RpcForwardKinds<>. The kinds decide the type and the
// name does not: a name that disagrees with its kinds still compiles. Two rows of one name with
// different kinds are an error, while two names with equal kinds are the same type.
#define QXC_W32_SIGNATURE_BODY(signature, usedBy, ...) using signature = _RpcForwardKinds<__VA_ARGS__>;
// Declares the aliases in this namespace, where a signature may be called U32 or Ptr without
// clashing with Kind::U32 or Kind::Ptr. The kinds must stay in parameter order, and the number in
// InOut or In must match the structure at that place: 320, 592, 36 and 52 repeat the sizes in
// fileexports.h and have to change with them. An export may appear in several rows when its
// argument varies, as ioctlsocket does with 4 and 16 bytes, so an export's name alone does not
// select a signature.
QXC_W32_FORWARDER_SIGNATURES(QXC_W32_SIGNATURE_BODY)
#undef QXC_W32_SIGNATURE_BODY

}  // namespace QXC::W32::Signature
