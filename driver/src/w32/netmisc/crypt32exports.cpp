// The certificate and signed-message calls, forwarded to the application's
// crypt32.dll: the search key crosses as a marshalled copy, the signer
// information comes back into the kernel DLL's buffer with its pointers
// rebased there; calls outside that scope are refused here.
#include "hw/debuglog.h"
#include "w32/core/rpcmarshaller.h"
#include "w32/core/w32forward.h"
#include "w32/netmisc/apicrypt32.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kCrypt32Dll = "crypt32.dll";
constexpr uint32_t kCertQueryObjectFile = 1;
constexpr uint32_t kCertFindSubjectCert = 0xB0000;
// The one parameter whose data can be fetched; a size query goes through for other parameters too.
constexpr uint32_t kCmsgSignerInfoParam = 6;
// The members of the caller's CERT_INFO that make the search key.
constexpr int32_t kCertInfoVersion = 0;
constexpr int32_t kCertInfoSerialNumber = 8;  // cbData, then pbData at 16
constexpr int32_t kCertInfoIssuer = 48;       // cbData, then pbData at 56
// A 4-byte size, 4 bytes of padding and an 8-byte pointer, so the serial number's blob covers
// offsets 8 to 23 and the issuer's 48 to 63.
constexpr int32_t kBlobBytes = 16;

// The forwarded result is a 64-bit word, while these exports return 32 bits; dropping the upper
// half keeps stray high bits out of the answer.
int32_t _low32(uint64_t value) { return int32_t(uint32_t(value)); }

// Shared body of the A and W name calls. unitSize is the bytes per character, 1 or 2; characters
// and the returned count stay in characters.
uint32_t _nameString(const char* exportName, const char* warning, uint64_t context, uint32_t type, uint32_t flags,
                     void* typePara, void* name, uint32_t characters, uint32_t unitSize) {
  // A type parameter is not refused: the call goes on with null in its place.
  if (typePara != nullptr) _logWarning("%s", warning);
  // Widened before multiplying: 0x80000000 characters of 2 bytes are 0x100000000 bytes, which 32
  // bits would wrap to 0.
  const uint64_t bytes = uint64_t(characters) * unitSize;
  // A null name, no characters or more than INT32_MAX bytes gives size 0, and no buffer is
  // attached. By the Windows contract a null name asks for the needed length.
  const int32_t size = name != nullptr && bytes != 0 && bytes <= uint64_t(INT32_MAX) ? int32_t(bytes) : 0;
  RpcBuffer buffer(size > 0 ? name : nullptr, size, RpcBuffer::kInOut);
  return uint32_t(_forward(kCrypt32Dll, exportName,
                           {_rpcPointer(context), _rpcValue4(type), _rpcValue4(flags), _rpcPointer(0),
                            _rpcBuffer(buffer), _rpcValue4(characters)}));
}

}  // namespace

int32_t ApiCrypt32::CertCloseStore(uint64_t store, uint32_t flags) {
  return _low32(_forward(kCrypt32Dll, "CertCloseStore", {_rpcPointer(store), _rpcValue4(flags)}));
}

int32_t ApiCrypt32::CertFreeCertificateContext(uint64_t context) {
  return _low32(_forward(kCrypt32Dll, "CertFreeCertificateContext", {_rpcPointer(context)}));
}

int32_t ApiCrypt32::CryptMsgClose(uint64_t message) {
  return _low32(_forward(kCrypt32Dll, "CryptMsgClose", {_rpcPointer(message)}));
}

uint64_t ApiCrypt32::CertFindCertificateInStore(uint64_t store, uint32_t encoding, uint32_t findFlags,
                                                uint32_t findType, const void* findPara, uint64_t previous) {
  // Other find types give findPara other shapes, which the CERT_INFO key built below cannot
  // represent.
  if (findType != kCertFindSubjectCert || findPara == nullptr) {
    _logWarning("W32::ApiCrypt32::CertFindCertificateInStore; type=%d not supported, returning NULL",
                int32_t(findType));
    // The Windows call releases previous even when it finds nothing, so the refusal does the same;
    // otherwise a caller that loops over matches would leak a context in the application.
    if (previous != 0) CertFreeCertificateContext(previous);
    return 0;
  }
  // Only the version, the serial number and the issuer make the key.
  uint8_t key[kCertInfoSize] = {};
  // key starts zeroed, so members that are not copied, pointers among them, stay zero instead of
  // carrying the caller's addresses across.
  const auto* info = static_cast<const uint8_t*>(findPara);
  std::memcpy(key + kCertInfoVersion, info + kCertInfoVersion, 4);
  std::memcpy(key + kCertInfoSerialNumber, info + kCertInfoSerialNumber, kBlobBytes);
  std::memcpy(key + kCertInfoIssuer, info + kCertInfoIssuer, kBlobBytes);
  // The blobs in key still point at this side's memory; the application gets the address of the
  // marshaller's structure instead. marshaller has to live until the forwarded call returns.
  RpcMarshallerToRemote marshaller(key);
  return _forward(kCrypt32Dll, "CertFindCertificateInStore",
                  {_rpcPointer(store), _rpcValue4(encoding), _rpcValue4(findFlags), _rpcValue4(findType),
                   _rpcPointer(marshaller.structureBuffer()->remoteAddress()), _rpcPointer(previous)});
}

uint32_t ApiCrypt32::CertGetNameStringA(uint64_t context, uint32_t type, uint32_t flags, void* typePara, char* name,
                                        uint32_t characters) {
  return _nameString("CertGetNameStringA", "W32::ApiCrypt32::CertGetNameStringA; pTypePara unsupported", context,
                     type, flags, typePara, name, characters, 1);
}

uint32_t ApiCrypt32::CertGetNameStringW(uint64_t context, uint32_t type, uint32_t flags, void* typePara,
                                        char16_t* name, uint32_t characters) {
  // With 2 bytes per unit, 100 characters make a 200-byte buffer, while 100 itself crosses as the
  // count.
  return _nameString("CertGetNameStringW", "W32::ApiCrypt32::CertGetNameStringW; pTypePara unsupported", context,
                     type, flags, typePara, name, characters, 2);
}

int32_t ApiCrypt32::CryptMsgGetParam(uint64_t message, uint32_t paramType, uint32_t index, void* data,
                                     uint32_t* dataSize) {
  // The size travels both ways: the buffer's capacity goes out, and the needed or written byte
  // count comes back.
  RpcBuffer size(dataSize, 4, RpcBuffer::kInOut);
  // A null data is a size query. Only a number comes back, so the parameter's layout does not
  // matter.
  if (data == nullptr) {
    return _low32(_forward(kCrypt32Dll, "CryptMsgGetParam",
                           {_rpcPointer(message), _rpcValue4(paramType), _rpcValue4(index), _rpcPointer(0),
                            _rpcBuffer(size)}));
  }
  // Pointers can be rebased only in a layout known here, and without dataSize the capacity of data
  // is unknown.
  if (paramType != kCmsgSignerInfoParam || dataSize == nullptr) {
    _logWarning("W32::ApiCrypt32::CryptMsgGetParam; unsupported paramType %d, returning FALSE", int32_t(paramType));
    return 0;
  }
  // The buffer's size is read once; the answer never comes back past it.
  const uint32_t bytes = *dataSize;
  // The length is passed on as a signed number: 0x80000000 would turn into -2147483648 in the cast
  // below.
  if (bytes > uint32_t(INT32_MAX)) return 0;
  // Declared outside the block so that it outlives answer, which is destroyed before the function
  // returns.
  int32_t result = 0;
  {
    RpcMarshallerFromRemoteInPlace answer(static_cast<SignerInfo*>(data), int32_t(bytes));
    result = _low32(_forward(kCrypt32Dll, "CryptMsgGetParam",
                             {_rpcPointer(message), _rpcValue4(paramType), _rpcValue4(index),
                              _rpcPointer(answer.answerBuffer().remoteAddress()), _rpcBuffer(size)}));
  }
  return result;
}

int32_t ApiCrypt32::CryptQueryObject(uint32_t objectType, const void* object, uint32_t contentTypes,
                                     uint32_t formatTypes, uint32_t flags, uint32_t* encodingType,
                                     uint32_t* contentType, uint32_t* formatType, uint64_t* store, uint64_t* message,
                                     void** context) {
  // The object is sent as a path string below; the other object type of Windows, a blob in memory,
  // has a different shape.
  if (objectType != kCertQueryObjectFile) {
    _logWarning("W32::ApiCrypt32::CryptQueryObject; unsupported object type %d", int32_t(objectType));
    return 0;
  }
  // The result would be a pointer to a context in the application's process, which the caller
  // could not read.
  if (context != nullptr) {
    _logWarning("W32::ApiCrypt32::CryptQueryObject; unsupported argument ppvContext");
    return 0;
  }
  // No length is given, so the path must be a terminated UTF-16 string.
  RpcBuffer file(static_cast<const char16_t*>(object));
  RpcBuffer encoding(encodingType, 4, RpcBuffer::kInOut);
  RpcBuffer content(contentType, 4, RpcBuffer::kInOut);
  RpcBuffer format(formatType, 4, RpcBuffer::kInOut);
  // Handles take 8 bytes, unlike the 4-byte type words above. They come back as the application's
  // values, to be released with CertCloseStore and CryptMsgClose.
  RpcBuffer storeSlot(store, 8, RpcBuffer::kInOut);
  RpcBuffer messageSlot(message, 8, RpcBuffer::kInOut);
  return _low32(_forward(kCrypt32Dll, "CryptQueryObject",
                         {_rpcValue4(objectType), _rpcBuffer(file), _rpcValue4(contentTypes), _rpcValue4(formatTypes),
                          _rpcValue4(flags), _rpcBuffer(encoding), _rpcBuffer(content), _rpcBuffer(format),
                          _rpcBuffer(storeSlot), _rpcBuffer(messageSlot), _rpcPointer(0)}));
}

}  // namespace QXC::W32
