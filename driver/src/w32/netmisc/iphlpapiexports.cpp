// iphlpapi.dll's exports. The adapter lists: the real-time adapters first,
// then the application's part of the list, forwarded and copied back into
// the rest of the caller's buffer with its links made the caller's. The
// interface rows, the interface table and the network parameters: the
// application's, the table copied into driver memory.
#include "kernel/krnlobject.h"
#include "klock.h"
#include "krnl0lib/network/ipv4.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/networkadapter.h"
#include "krnl0lib/network/packetsvc.h"
#include "cpl/blockalloc.h"
#include "krnl0lib/dataservices/rpcconnection.h"
#include "w32/core/w32forward.h"
#include "hw/debuglog.h"
#include "w32/netmisc/adapteraddresses.h"
#include "w32/netmisc/adapterinfo.h"
#include "w32/netmisc/apiiphlpapi.h"
#include "w32/netmisc/handedcopies.h"
#include "w32/netmisc/networkparams.h"

#include <algorithm>
#include <cstring>

namespace QXC::W32 {

namespace {

// Each forward in these methods names this library, and the application's own copy of it does the
// work.
constexpr const char* kIphlpApiDll = "iphlpapi.dll";
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorNoData = 232;
constexpr uint32_t kErrorInvalidData = 13;
// What a call answers whose application could not be asked.
constexpr uint32_t kErrorNotSupported = 50;
constexpr int32_t kIfRowBytes = 1352;   // MIB_IF_ROW2
constexpr int32_t kIfTableHead = 8;     // NumEntries and its alignment
// More interfaces than any Windows machine has: a count beyond it is not a
// table the application made.
constexpr uint32_t kIfTableRowLimit = 4096;

// The adapters open now, at most capacity of them.
int32_t _readRealTimeAdapters(RealTimeAdapter* out, int32_t capacity) {
  // With no service there are no adapters to report, and out is left untouched.
  PacketSvc* service = PacketSvc::instance();
  if (service == nullptr) return 0;
  int32_t n = 0;
  // The lock is held for the whole walk, so the list and its handles are read as one state.
  _SpinGuard guard(service->adaptersLock);
  for (KrnlObject* object : service->adapters) {
    // The capacity was counted before this lock was taken, so the list may have grown since.
    // Adapters beyond the block are left out instead of written past its end.
    if (n == capacity) break;
    auto* handle = static_cast<KrnlNetworkAdapter*>(object);
    RealTimeAdapter& a = out[n++];
    // Clearing the record first leaves zeros for a missing device or IPv4 object, and ends the
    // name, because strncpy is kept off its last byte.
    std::memset(&a, 0, sizeof a);
    const _string<char>& name = handle->getName();
    std::strncpy(a.name, name.c_str(), sizeof a.name - 1);
    if (NetworkAdapter* device = handle->adapter()) std::memcpy(a.mac, device->macAddress, sizeof a.mac);
    if (auto* ip = static_cast<Ipv4*>(handle->ipv4.get())) {
      // The configuration is copied once, so address, mask and gateway come from the same reading.
      const Ipv4Config config = ip->currentConfig();
      std::memcpy(a.address, config.address, 4);
      std::memcpy(a.mask, config.subnetMask, 4);
      std::memcpy(a.gateway, config.gateway, 4);
    }
  }
  return n;
}

// The open adapters now, in a block the caller frees (null for none).
RealTimeAdapter* _snapshot(int32_t* n) {
  // The count only sizes the block, and the walk sets *n. If three adapters are counted and one
  // closes before the walk, the block has room for three and *n is 2. With a capacity of 0 the
  // block is null, and the walk stops before its first write.
  PacketSvc* service = PacketSvc::instance();
  const int32_t capacity = service != nullptr ? service->adapterCount() : 0;
  auto* adapters =
      capacity > 0 ? static_cast<RealTimeAdapter*>(_allocBlock(sizeof(RealTimeAdapter) * size_t(capacity))) : nullptr;
  *n = _readRealTimeAdapters(adapters, capacity);
  return adapters;
}

}  // namespace

// The caller's buffer is laid out as the real-time entries, the application's part, then the
// real-time adapters' texts. Only the middle is lent to the application, and the size reported
// back covers all three.
uint32_t ApiIphlpApi::GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved, void* adapterAddresses,
                                           uint32_t* sizePointer) {
  if (sizePointer == nullptr) {
    _logWarning("W32::ApiIphlpApi::GetAdaptersAddresses; SizePointer is NULL, return ERROR_INVALID_PARAMETER");
    return kErrorInvalidParameter;
  }
  int32_t n = 0;
  RealTimeAdapter* adapters = _snapshot(&n);
  // The sums are made in 64 bits so that they cannot wrap before they are compared with the
  // caller's 32-bit size.
  const uint64_t entries = uint64_t(n) * kAdapterAddressesBytes;
  const uint64_t names = uint64_t(n) * kRealTimeAdapterDescriptionBytes;
  // No block is larger than a signed 32-bit size.
  const uint64_t remaining =
      *sizePointer > entries + names ? std::min<uint64_t>(*sizePointer - entries - names, INT32_MAX) : 0;
  auto* buffer = static_cast<uint8_t*>(adapterAddresses);
  // If entries took 800 bytes and names 200, a 5000-byte buffer would lend the application 4000
  // bytes, starting at offset 800.
  uint8_t* part = buffer != nullptr && remaining > 0 ? buffer + entries : nullptr;
  // This goes out as the room lent and comes back as the size the application reports. The
  // caller's own size is not touched until the answer is known.
  uint32_t applicationSize = uint32_t(remaining);
  uint64_t remote = 0;
  uint32_t result = 0;
  {
    RpcBuffer block(part, int32_t(remaining), RpcBuffer::kInOut);
    RpcBuffer size(&applicationSize, int32_t(sizeof applicationSize), RpcBuffer::kInOut);
    // The application's address of the block is taken while the block exists. The links it writes
    // are relative to that address space, so the adoption below needs it.
    remote = block.remoteAddress();
    result = uint32_t(_forward(kIphlpApiDll, "GetAdaptersAddresses",
                               {_rpcValue4(family), _rpcValue4(flags), _rpcPointer(uint64_t(uintptr_t(reserved))),
                                _rpcBuffer(block), _rpcBuffer(size)}));
  }
  const uint64_t need = uint64_t(applicationSize) + names + entries;
  if (result == kErrorBufferOverflow) {
    *sizePointer = uint32_t(need);
  } else if (result == 0 && (*sizePointer < need || applicationSize > remaining)) {
    *sizePointer = uint32_t(need);
    // The application's success is not enough if the whole list does not fit. With 1000 bytes of
    // entries and names, a 900-byte buffer and an application part of 0, need is 1000 and the
    // caller is asked for that.
    result = kErrorBufferOverflow;
  } else if (result == 0 && buffer != nullptr) {
    // The adoption comes first because its result is handed to the writer of the real-time
    // entries. The texts start right after the bytes the application used: at 3800 for 800 bytes
    // of entries and an applicationSize of 3000.
    uint8_t* first = _adoptApplicationAdapterAddresses(part, int32_t(applicationSize), remote);
    _writeRealTimeAdapterAddresses(buffer, adapters, n, first, buffer + entries + applicationSize);
  }
  // Every path after the snapshot reaches this line, so a new early return above would leak the
  // block.
  if (adapters != nullptr) _freeBlock(adapters);
  return result;
}

// The real-time entries lead the buffer and the application's part follows directly. Unlike in
// GetAdaptersAddresses, no separate text area is reserved.
uint32_t ApiIphlpApi::GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer) {
  if (sizePointer == nullptr) return kErrorInvalidParameter;
  // One list for the whole call: the count and the entries come from it.
  int32_t n = 0;
  RealTimeAdapter* adapters = _snapshot(&n);
  const uint32_t reserved = uint32_t(n) * kAdapterInfoEntryBytes;
  // A buffer that holds exactly the real-time entries leaves 0 bytes for the application, and part
  // stays null.
  const uint32_t remaining = *sizePointer > reserved ? std::min<uint32_t>(*sizePointer - reserved, INT32_MAX) : 0;
  auto* buffer = static_cast<uint8_t*>(adapterInfo);
  uint8_t* part = buffer != nullptr && remaining > 0 ? buffer + reserved : nullptr;
  uint32_t applicationSize = remaining;
  uint64_t remote = 0;
  uint32_t result = 0;
  {
    RpcBuffer block(part, int32_t(remaining), RpcBuffer::kInOut);
    RpcBuffer size(&applicationSize, int32_t(sizeof applicationSize), RpcBuffer::kInOut);
    remote = block.remoteAddress();
    int32_t status = 0;
    result = uint32_t(_forward(kIphlpApiDll, "GetAdaptersInfo", {_rpcBuffer(block), _rpcBuffer(size)}, &status));
    // An application that could not be asked has no adapters to add.
    if (status != 0) result = kErrorNoData;
  }
  if (result == kErrorBufferOverflow) {
    *sizePointer = reserved + applicationSize;
  } else if (result == kErrorNoData && n > 0) {
    // The application has no adapters but the driver does, so the list consists of the real-time
    // entries alone and the call succeeds. With n at 0 this branch is skipped and the caller gets
    // ERROR_NO_DATA.
    if (buffer != nullptr && *sizePointer >= reserved) {
      _writeRealTimeAdapterInfo(buffer, adapters, n, nullptr);
      result = 0;
    } else {
      *sizePointer = reserved;
      // Here only the real-time entries need room, and this also answers a size query made with a
      // null buffer.
      result = kErrorBufferOverflow;
    }
  } else if (result == 0 && buffer != nullptr) {
    uint8_t* first = _adoptApplicationAdapterInfo(part, int32_t(remaining), remote, uint32_t(n));
    _writeRealTimeAdapterInfo(buffer, adapters, n, first);
  }
  if (adapters != nullptr) _freeBlock(adapters);
  return result;
}

uint32_t ApiIphlpApi::GetIfEntry2(void* row) {
  uint32_t result = 0;
  {
    // The row travels both ways: the caller's fields select the interface and the filled row comes
    // back. A null row is forwarded as an empty buffer.
    RpcBuffer block(row, row != nullptr ? kIfRowBytes : 0, RpcBuffer::kInOut);
    int32_t status = 0;
    result = uint32_t(_forward(kIphlpApiDll, "GetIfEntry2", {_rpcBuffer(block)}, &status));
    if (status != 0) result = kErrorNotSupported;
  }
  if (result != 0) _logWarning("W32::ApiIphlpApi::GetIfEntry2; failed to retrieve device");
  return result;
}

// The application allocates the table in its own memory. The caller gets a driver copy, and the
// two stay paired until FreeMibTable releases both.
uint32_t ApiIphlpApi::GetIfTable2Ex(uint32_t level, void** table) {
  if (table == nullptr) return kErrorInvalidParameter;
  *table = nullptr;
  uint64_t remote = 0;
  uint32_t result = 0;
  {
    // The slot receives the table's address in the application, which the driver cannot hand on as
    // a pointer.
    RpcBuffer slot(&remote, int32_t(sizeof remote), RpcBuffer::kInOut);
    int32_t status = 0;
    result = uint32_t(_forward(kIphlpApiDll, "GetIfTable2Ex", {_rpcValue4(level), _rpcBuffer(slot)}, &status));
    if (status != 0) return kErrorNotSupported;
  }
  // Without a table nothing is read from the application.
  if (result != 0 || remote == 0) return result;
  RpcConnection* connection = RpcConnection::current();
  uint32_t rows = 0;
  void* copy = nullptr;
  // The count is read alone first, because it decides how much to allocate and copy.
  if (connection->copyFromApplication(remote, &rows, int32_t(sizeof rows)) == 0 && rows <= kIfTableRowLimit) {
    // Three rows take 8 + 3 * 1352 = 4064 bytes. At the limit of 4096 rows the size is 5537800,
    // well inside a signed 32-bit value.
    const int32_t bytes = kIfTableHead + int32_t(rows) * kIfRowBytes;
    copy = _allocBlock(size_t(bytes));
    // The table as read at once: its count is the one just checked.
    if (connection->copyFromApplication(remote, copy, bytes) != 0) {
      _freeBlock(copy);
      copy = nullptr;
    } else {
      std::memcpy(copy, &rows, sizeof rows);
    }
  }
  if (copy == nullptr) {
    _logWarning("W32::ApiIphlpApi::GetIfTable2Ex; the application's table could not be copied, return ERROR_INVALID_DATA");
    // The caller receives no table to free later, so the application's one is released now.
    _forward(kIphlpApiDll, "FreeMibTable", {_rpcValue8(remote)});
    return kErrorInvalidData;
  }
  // The remote address is kept with the copy, because FreeMibTable is given only the driver's
  // pointer.
  _keepHandedCopy(_CopyKind::kInterfaceTable, copy, remote);
  *table = copy;
  return result;
}

void ApiIphlpApi::FreeMibTable(void* memory) {
  if (memory == nullptr) return;
  uint64_t remote = 0;
  // Finding the copy also yields the application's address, so both tables can be released below.
  if (!_takeHandedCopy(_CopyKind::kInterfaceTable, memory, &remote)) {
    _logWarning("W32::ApiIphlpApi::FreeMibTable; not a table of GetIfTable2Ex, nothing freed");
    return;
  }
  _forward(kIphlpApiDll, "FreeMibTable", {_rpcValue8(remote)});
  _freeBlock(memory);
}

uint32_t ApiIphlpApi::GetNetworkParams(void* fixedInfo, uint32_t* outBufLen) {
  if (outBufLen == nullptr) return kErrorInvalidParameter;
  // The capacity is saved before the call, because the application's answer overwrites *outBufLen.
  // A null fixedInfo lends no bytes and so asks for the size.
  const int32_t bytes = fixedInfo != nullptr ? int32_t(std::min<uint32_t>(*outBufLen, INT32_MAX)) : 0;
  uint64_t remote = 0;
  uint32_t result = 0;
  {
    RpcBuffer block(fixedInfo, bytes, RpcBuffer::kInOut);
    RpcBuffer size(outBufLen, int32_t(sizeof *outBufLen), RpcBuffer::kInOut);
    remote = block.remoteAddress();
    int32_t status = 0;
    result = uint32_t(_forward(kIphlpApiDll, "GetNetworkParams", {_rpcBuffer(block), _rpcBuffer(size)}, &status));
    if (status != 0) result = kErrorNotSupported;
  }
  if (result == 0 && fixedInfo != nullptr) {
    // Links are converted only after success, within the capacity that was lent and not the size
    // reported back.
    _adoptApplicationNetworkParams(static_cast<uint8_t*>(fixedInfo), bytes, remote);
  }
  return result;
}

}  // namespace QXC::W32
