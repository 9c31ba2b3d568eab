// crypt32.dll for kernel DLLs: reading a signed file's signer. Stores,
// messages and certificate contexts stay in the application process; only
// their values, names, the search key and the signer information cross.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// Lets a kernel DLL find out who signed a file. CryptQueryObject opens the file as a store and a
// message, CryptMsgGetParam reads the signer from the message, CertFindCertificateInStore finds
// the signer's certificate in the store, and the name calls read text from it. The store, message
// and context values belong to the application's process, so they must not be dereferenced here,
// and each is given back through its own close or free call.
class ApiCrypt32 : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"crypt32.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t CertCloseStore(uint64_t store, uint32_t flags);
  static QXC_W32_MS int32_t CertFreeCertificateContext(uint64_t context);
  static QXC_W32_MS int32_t CryptMsgClose(uint64_t message);
  // previous is used up by the call, on the refused path too, so the caller must not free it
  // afterwards.
  static QXC_W32_MS uint64_t CertFindCertificateInStore(uint64_t store, uint32_t encoding, uint32_t findFlags,
                                                        uint32_t findType, const void* findPara, uint64_t previous);
  static QXC_W32_MS uint32_t CertGetNameStringA(uint64_t context, uint32_t type, uint32_t flags, void* typePara,
                                                char* name, uint32_t characters);
  static QXC_W32_MS uint32_t CertGetNameStringW(uint64_t context, uint32_t type, uint32_t flags, void* typePara,
                                                char16_t* name, uint32_t characters);
  static QXC_W32_MS int32_t CryptMsgGetParam(uint64_t message, uint32_t paramType, uint32_t index, void* data,
                                             uint32_t* dataSize);
  // An object type other than a file, or a non-null context, gives 0 with no output written.
  static QXC_W32_MS int32_t CryptQueryObject(uint32_t objectType, const void* object, uint32_t contentTypes,
                                             uint32_t formatTypes, uint32_t flags, uint32_t* encodingType,
                                             uint32_t* contentType, uint32_t* formatType, uint64_t* store,
                                             uint64_t* message, void** context);
};

}  // namespace QXC::W32
