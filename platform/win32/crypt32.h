// The application's crypt32.dll. No signature can be read here, so a
// signed file's message and store are never found (CRYPT_E_NO_MATCH):
// every check of a kernel DLL that asks for a signer fails closed. As no
// store, message or certificate context is ever handed out, only null ones
// are released.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::crypt32 {

constexpr DWORD kCryptENoMatch = 0x80092009;

BOOL CryptQueryObject(DWORD objectType, const void* object, DWORD contentTypes, DWORD formatTypes, DWORD flags,
                      DWORD* encodingType, DWORD* contentType, DWORD* formatType, void** store, void** message,
                      const void** context);
BOOL CertCloseStore(void* store, DWORD flags);
BOOL CryptMsgClose(void* message);
BOOL CertFreeCertificateContext(const void* context);
const void* CertFindCertificateInStore(void* store, DWORD encoding, DWORD findFlags, DWORD findType,
                                       const void* findPara, const void* previous);
DWORD CertGetNameStringW(const void* context, DWORD type, DWORD flags, void* typePara, WCHAR* name,
                         DWORD characters);
DWORD CertGetNameStringA(const void* context, DWORD type, DWORD flags, void* typePara, char* name, DWORD characters);
BOOL CryptMsgGetParam(void* message, DWORD paramType, DWORD index, void* data, DWORD* dataSize);

}  // namespace win32::crypt32

namespace win32 {
ModuleExports crypt32Exports();
}  // namespace win32
