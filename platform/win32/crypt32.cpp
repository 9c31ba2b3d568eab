// crypt32.dll that finds no signature.
#include "win32/crypt32.h"

#include "win32/device_io.h"

namespace win32::crypt32 {

// Clears the store and message outputs before failing, so a caller that later closes what it
// received passes null, which CertCloseStore and CryptMsgClose accept. The other outputs keep the
// caller's values.
BOOL CryptQueryObject(DWORD, const void* object, DWORD, DWORD, DWORD, DWORD*, DWORD*, DWORD*, void** store,
                      void** message, const void**) {
  if (store != nullptr) *store = nullptr;
  if (message != nullptr) *message = nullptr;
  // The object is only tested for null, its content is not read.
  SetLastError(object == nullptr ? ERROR_INVALID_PARAMETER : kCryptENoMatch);
  return FALSE;
}

// Null succeeds and leaves the last error as it was.
BOOL CertCloseStore(void* store, DWORD) {
  if (store == nullptr) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL CryptMsgClose(void* message) {
  if (message == nullptr) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL CertFreeCertificateContext(const void* context) {
  if (context == nullptr) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// A null result also ends a loop that passes the previous context back in.
const void* CertFindCertificateInStore(void*, DWORD, DWORD, DWORD, const void*, const void*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// No context exists: the name is the empty string, one character with its terminator.
DWORD CertGetNameStringW(const void*, DWORD, DWORD, void*, WCHAR* name, DWORD characters) {
  // With zero capacity nothing is written, even to a non-null buffer. The answer is 1 either way,
  // so a size query and the real call agree.
  if (name != nullptr && characters > 0) name[0] = 0;
  return 1;
}

DWORD CertGetNameStringA(const void*, DWORD, DWORD, void*, char* name, DWORD characters) {
  if (name != nullptr && characters > 0) name[0] = 0;
  return 1;
}

// The size output stays unwritten, so only the return value tells the caller anything.
BOOL CryptMsgGetParam(void*, DWORD, DWORD, void*, DWORD*) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

}  // namespace win32::crypt32

namespace win32 {

// The casts to void* drop the signatures, so the compiler cannot notice here when a parameter list
// changes.
ModuleExports crypt32Exports() {
  using namespace crypt32;
  return {
      {"CryptQueryObject", reinterpret_cast<void*>(&CryptQueryObject)},
      {"CertCloseStore", reinterpret_cast<void*>(&CertCloseStore)},
      {"CryptMsgClose", reinterpret_cast<void*>(&CryptMsgClose)},
      {"CertFreeCertificateContext", reinterpret_cast<void*>(&CertFreeCertificateContext)},
      {"CertFindCertificateInStore", reinterpret_cast<void*>(&CertFindCertificateInStore)},
      {"CertGetNameStringW", reinterpret_cast<void*>(&CertGetNameStringW)},
      {"CertGetNameStringA", reinterpret_cast<void*>(&CertGetNameStringA)},
      {"CryptMsgGetParam", reinterpret_cast<void*>(&CryptMsgGetParam)},
  };
}

}  // namespace win32
