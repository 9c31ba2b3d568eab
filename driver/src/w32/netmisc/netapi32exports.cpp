// netapi32.dll's exports: the workstation's transports are the
// application's, copied record by record into driver memory with their two
// strings, and the application's buffer is released at once.
#include "cpl/blockalloc.h"
#include "hw/debuglog.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "w32/core/w32forward.h"
#include "w32/netmisc/apinetapi32.h"
#include "w32/netmisc/handedcopies.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kNetapi32Dll = "netapi32.dll";
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorInvalidLevel = 124;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kNerrBufTooSmall = 2123;

// WKSTA_TRANSPORT_INFO_0 of 64-bit code.
constexpr int32_t kTransportBytes = 32;
constexpr int32_t kTransportName = 8;
constexpr int32_t kTransportAddress = 16;
constexpr int32_t kTransportTextBytes = 256;
// More transports than any workstation binds: a count beyond it is not an
// array the application made.
constexpr uint32_t kTransportLimit = 1024;

// What a call with no transports hands out; never freed.
alignas(8) uint8_t emptyTransports[kTransportBytes] = {};

uint64_t _load64(const uint8_t* field) {
  uint64_t value = 0;
  std::memcpy(&value, field, sizeof value);
  return value;
}
void _store64(uint8_t* field, uint64_t value) { std::memcpy(field, &value, sizeof value); }

// A 256-byte terminated copy of the application's text at remote, cut to
// fit; null when it cannot be read.
char16_t* _copyTransportText(RpcConnection* connection, uint64_t remote) {
  char16_t* text = nullptr;
  if (connection->readRemoteStringW(remote, &text) != 0 || text == nullptr) return nullptr;
  auto* copy = static_cast<char16_t*>(_allocBlock(kTransportTextBytes));
  std::memset(copy, 0, kTransportTextBytes);
  constexpr int32_t kUnits = kTransportTextBytes / 2 - 1;
  for (int32_t i = 0; i < kUnits && text[i] != 0; ++i) copy[i] = text[i];
  _freeBlock(text);
  return copy;
}

// The records of the application at remote, with every string a driver
// copy (null where the application's could not be read); null when the
// records cannot be read.
uint8_t* _copyTransports(uint64_t remote, uint32_t count) {
  RpcConnection* connection = RpcConnection::current();
  const int32_t bytes = int32_t(count) * kTransportBytes;
  auto* records = static_cast<uint8_t*>(_allocBlock(size_t(bytes)));
  if (connection->copyFromApplication(remote, records, bytes) != 0) {
    _freeBlock(records);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* record = records + size_t(i) * kTransportBytes;
    for (int32_t field : {kTransportName, kTransportAddress}) {
      const uint64_t text = _load64(record + field);
      // No pointer of the application stays in a driver record.
      _store64(record + field, text != 0 ? uint64_t(uintptr_t(_copyTransportText(connection, text))) : 0);
    }
  }
  return records;
}

void _freeTransports(uint8_t* records, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t* record = records + i * kTransportBytes;
    for (int32_t field : {kTransportName, kTransportAddress}) {
      if (void* text = reinterpret_cast<void*>(uintptr_t(_load64(record + field)))) _freeBlock(text);
    }
  }
  _freeBlock(records);
}

}  // namespace

uint32_t ApiNetapi32::NetWkstaTransportEnum(const char16_t* serverName, uint32_t level, void** bufptr,
                                            uint32_t prefMaxLen, uint32_t* entriesRead, uint32_t* totalEntries,
                                            uint32_t* resumeHandle) {
  if (bufptr == nullptr || entriesRead == nullptr) return kErrorInvalidParameter;
  // Only level 0 has the records copied here.
  if (level != 0) return kErrorInvalidLevel;
  uint64_t remote = 0;
  uint32_t result = 0;
  {
    RpcBuffer server(serverName);
    RpcBuffer slot(&remote, int32_t(sizeof remote), RpcBuffer::kInOut);
    RpcBuffer read(entriesRead, int32_t(sizeof *entriesRead), RpcBuffer::kInOut);
    RpcBuffer total(totalEntries, totalEntries != nullptr ? int32_t(sizeof *totalEntries) : 0, RpcBuffer::kInOut);
    RpcBuffer resume(resumeHandle, resumeHandle != nullptr ? int32_t(sizeof *resumeHandle) : 0, RpcBuffer::kInOut);
    int32_t status = 0;
    result = uint32_t(_forward(kNetapi32Dll, "NetWkstaTransportEnum",
                               {_rpcBuffer(server), _rpcValue4(level), _rpcBuffer(slot), _rpcValue4(prefMaxLen),
                                _rpcBuffer(read), _rpcBuffer(total), _rpcBuffer(resume)},
                               &status));
    if (status != 0) return kErrorNotSupported;
  }
  if (result != 0 && result != kErrorMoreData && result != kNerrBufTooSmall) return result;
  const uint32_t count = *entriesRead;
  if (count < 1) {
    *bufptr = emptyTransports;
  } else if (remote == 0 || count > kTransportLimit) {
    _logWarning("W32::ApiNetapi32::NetWkstaTransportEnum; %u records the application cannot hold, return ERROR_INVALID_DATA",
                count);
    *entriesRead = 0;
    result = kErrorInvalidData;
  } else if (uint8_t* records = _copyTransports(remote, count)) {
    _keepHandedCopy(_CopyKind::kTransports, records, count);
    *bufptr = records;
  } else {
    _logWarning("W32::ApiNetapi32::NetWkstaTransportEnum; the records could not be copied, return ERROR_INVALID_DATA");
    *entriesRead = 0;
    result = kErrorInvalidData;
  }
  if (remote != 0) _forward(kNetapi32Dll, "NetApiBufferFree", {_rpcPointer(remote)});
  return result;
}

uint32_t ApiNetapi32::NetApiBufferFree(void* buffer) {
  if (buffer == nullptr || buffer == emptyTransports) return 0;
  uint64_t count = 0;
  if (!_takeHandedCopy(_CopyKind::kTransports, buffer, &count)) {
    _logWarning("W32::ApiNetapi32::NetApiBufferFree; not a buffer of NetWkstaTransportEnum, return ERROR_INVALID_PARAMETER");
    return kErrorInvalidParameter;
  }
  _freeTransports(static_cast<uint8_t*>(buffer), count);
  return 0;
}

}  // namespace QXC::W32
