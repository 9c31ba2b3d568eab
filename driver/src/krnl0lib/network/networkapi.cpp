// The network adapter API: thin QX_ functions that check their arguments,
// find the network handle object of the right type and owner, copy the
// caller's records into driver memory and run one operation of the object at
// the level it needs.
#include "krnl0lib/network/networkapi.h"

#include "cpl/errorreport.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/frame/controllerattachments.h"
#include "kscopeguard.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/network/krnlnetworkadapter.h"
#include "krnl0lib/network/krnlnetworkvlan.h"
#include "krnl0lib/network/networkapicall.h"
#include "nt/mm.h"

#include <cstring>

namespace QXC {

namespace {
using namespace _netcall;

// Works on the driver's own copy of the record, so no caller memory is read here.
void _traceConfiguration(const char* name, const QXNetworkAdapterConfig& c) {
  _log("%s; pConfig: recvPoolLength=%d, sendPoolLength=%d, configFlags=%08X, connectionParams=%08X", name,
       c.recvPoolLength, c.sendPoolLength, c.configFlags, c.connectionParams);
  _log("%s; pConfig: packetSizeLimit=%d, recvInterruptInterval=%d, sendInterruptInterval=%d, interruptSizeThreshold=%d",
       name, c.packetSizeLimit, c.recvInterruptInterval, c.sendInterruptInterval, c.interruptSizeThreshold);
  _string<char> mac = _string<char>::format("%02x:%02x:%02x:%02x:%02x:%02x", c.macAddress[0], c.macAddress[1],
                                            c.macAddress[2], c.macAddress[3], c.macAddress[4], c.macAddress[5]);
  _log("%s; pConfig: macAddress=%S", name, mac.rep());
}

// The ring-0 body of both adapter opens.
int32_t _openAdapter(const char* function, int32_t* phAdapter, const _string<char>& deviceName, KrnlObject* connection,
                     const QXNetworkAdapterConfig* config, int32_t flags, bool quiet) {
  // Serves both opens: one passes a device name and no connection, the other an empty name and
  // possibly a connection. A null config is allowed and simply not traced.
  if (config != nullptr) _traceConfiguration(function, *config);
  KrnlNetworkAdapter* object = nullptr;
  int32_t code = _allocHandle<KrnlNetworkAdapter>(&object, _string<char>(), uint32_t(flags) | kOpenFlagAdapter,
                                                   deviceName, connection, config);
  if (code != 0 && !quiet) _reportError(code, "Failed to create KrnlNetworkAdapter", kSource, __LINE__);
  // Success and failure leave by the same path: _writeHandle gets the object together with the
  // code.
  return _writeHandle(phAdapter, object, code);
}

// The record of a packet function, read through the checked copy.
struct _PacketRecord {
  // Takes the whole record in one copy. The queue's operations then work on this copy, which a
  // caller changing its own record meanwhile does not alter.
  int32_t read(const QXNetworkPacket* caller) {
    return nt::copyFromUser(&record, caller, sizeof record) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  }
  // QX_recvNetworkPacket relies on this code: when the record cannot be delivered, it releases the
  // packet again.
  int32_t write(QXNetworkPacket* caller) const {
    return nt::copyToUser(caller, &record, sizeof record) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  }
  QXNetworkPacket record = {};
};

// The checks shared by release, send and receive: the handle, the record and
// its size.
_NetCall<KrnlNetworkQueue> _packetCall(const char* function, int32_t hInterface, QXNetworkPacket* pNetworkPacket,
                                    int32_t flags, _PacketRecord* record, int32_t* code) {
  // An empty result means failure with the reason in code, so the callers test only the returned
  // object. A quiet call skips the argument checks and their messages, yet still goes through the
  // handle lookup and the checked copy, which can refuse it as well.
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "%s(hInterface=%04x, pNetworkPacket=%p, flags=%08X)", function, unsigned(hInterface),
            static_cast<void*>(pNetworkPacket), unsigned(flags));
  }
  if (!quiet) {
    if (hInterface == QX_INVALID_HANDLE) {
      *code = _badParameter(1, "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)", __LINE__);
      return {};
    }
    if (pNetworkPacket == nullptr) {
      *code = _badParameter(2, "Bad value for 2nd parameter 'pNetworkPacket' (pNetworkPacket == null)", __LINE__);
      return {};
    }
    // The size must match exactly, so a program built with a smaller or larger QXNetworkPacket is
    // refused before the record is copied.
    uint32_t size = 0;
    if (!_readStructSize(pNetworkPacket, &size) || size != sizeof(QXNetworkPacket)) {
      *code = _badParameter(2,
                            "Member 'structSize' in QXNetworkPacket must be set correctly for 2nd parameter "
                            "'pNetworkPacket' or kernel version too old",
                            __LINE__);
      return {};
    }
  }
  _NetCall<KrnlNetworkQueue> object = _lookup(hInterface, 1, "hInterface", false, code);
  if (object == nullptr) return {};
  // Assigns and tests in one step: after a failed copy the object already found is dropped and the
  // caller sees the empty result.
  if ((*code = record->read(pNetworkPacket)) != 0) return {};
  return object;
}

}  // namespace

// ---- opening and closing ------------------------------------------------------------------

int QX_openNetworkAdapter(int32_t* phAdapter, const char* name, QXNetworkAdapterConfig* pConfig, int32_t flags) {
  const bool quiet = _quiet(flags);
  // The name is copied once into a fixed driver buffer before anything uses it, so the trace, the
  // checks and the open all see the same text.
  char deviceName[kDeviceNameBytes] = {};
  const UserTextResult text = _copyUserText(name, deviceName, sizeof deviceName);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openNetworkAdapter(phAdapter=%p, name=\"%s\", pConfig=%p, flags=%08X)",
            static_cast<void*>(phAdapter), deviceName, static_cast<void*>(pConfig), unsigned(flags));
  }
  // Runs ahead of the checks, so an open that is refused below does not leave an old handle value
  // for the caller to use.
  _clearHandle(phAdapter);
  if (!quiet) {
    if (phAdapter == nullptr) return _badParameter(1, "Bad value for 1st parameter 'phAdapter' (phAdapter == null)", __LINE__);
    if (text != UserTextResult::kCopied || deviceName[0] == 0) {
      return _badParameter(2, "Bad value for 2nd parameter 'name' (name == null || *name == 0)", __LINE__);
    }
    uint32_t size = 0;
    if (pConfig != nullptr && (!_readStructSize(pConfig, &size) || size != sizeof(QXNetworkAdapterConfig))) {
      return _badParameter(3,
                           "Member 'structSize' in QXNetworkAdapterConfig must be set correctly for 3rd parameter "
                           "'pConfig' or kernel version too old",
                           __LINE__);
    }
  }
  // Reached with a failed copy only by quiet calls, since the block above has already returned for
  // the others. An empty name is not caught here and goes on to the open.
  if (text != UserTextResult::kCopied) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  QXNetworkAdapterConfig config;
  // Without pConfig the local record stays unset; the open then gets a null pointer in place of
  // its address, so the unset bytes are not read.
  if (pConfig != nullptr && nt::copyFromUser(&config, pConfig, sizeof config) != 0) return QXERROR_INVALID_ADDRESS;
  // The object gets the caller's flags without QXF_NO_CHECK; whether errors are reported was
  // already settled in quiet.
  const int32_t handed = flags & ~QXF_NO_CHECK;
  const _string<char> device(deviceName);
  // The lambda refers to this function's locals, device and config among them, so it has to be
  // finished when _atTaskLevel returns. The same holds for the other _atTaskLevel calls below.
  const int32_t code = _atTaskLevel("QX_openNetworkAdapter", quiet, [&]() -> int32_t {
    return _openAdapter("QX_openNetworkAdapter", phAdapter, device, nullptr, pConfig != nullptr ? &config : nullptr,
                        handed, quiet);
  });
  return _failed(code, quiet, "QX_openNetworkAdapter", __LINE__);
}

// Opens through a connection handle instead of a name. QX_INVALID_HANDLE is a legal value for
// hConnection: the open then runs with an empty name and no connection. Any other handle must be
// found, or the call ends with the invalid-handle code for parameter 2.
int QX_openNetworkAdapterEx(int32_t* phAdapter, int32_t hConnection, QXNetworkAdapterConfig* pConfig, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openNetworkAdapterEx(phAdapter=%p, hConnection=%04x, pConfig=%p, flags=%08X)",
            static_cast<void*>(phAdapter), unsigned(hConnection), static_cast<void*>(pConfig), unsigned(flags));
  }
  _clearHandle(phAdapter);
  if (!quiet) {
    if (phAdapter == nullptr) return _badParameter(1, "Bad value for 1st parameter 'phAdapter' (phAdapter == null)", __LINE__);
    uint32_t size = 0;
    if (pConfig != nullptr && (!_readStructSize(pConfig, &size) || size != sizeof(QXNetworkAdapterConfig))) {
      return _badParameter(3,
                           "Member 'structSize' in QXNetworkAdapterConfig must be set correctly for 3rd parameter "
                           "'pConfig' or kernel version too old",
                           __LINE__);
    }
  }
  // The connection stays held until the open has used it.
  _Held<KrnlObject> connection;
  if (hConnection != QX_INVALID_HANDLE) {
    connection = _connectionLookup(hConnection);
    if (connection == nullptr) {
      return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hConnection'", __LINE__);
    }
  }
  QXNetworkAdapterConfig config;
  if (pConfig != nullptr && nt::copyFromUser(&config, pConfig, sizeof config) != 0) return QXERROR_INVALID_ADDRESS;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  const int32_t code = _atTaskLevel("QX_openNetworkAdapterEx", quiet, [&]() -> int32_t {
    return _openAdapter("QX_openNetworkAdapterEx", phAdapter, _string<char>(), connection.get(),
                        pConfig != nullptr ? &config : nullptr, handed, quiet);
  });
  return _failed(code, quiet, "QX_openNetworkAdapterEx", __LINE__);
}

// Finds the node by name, takes a reference to the device behind it and translates that adapter's
// stored configuration into the caller's record. A node that has no device yet answers
// QXERROR_NOT_CREATED.
int QX_getNetworkAdapterConfig(const char* deviceName, QXNetworkAdapterConfig* pConfig, int32_t flags) {
  const bool quiet = _quiet(flags);
  char name[kDeviceNameBytes] = {};
  const UserTextResult text = _copyUserText(deviceName, name, sizeof name);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_getNetworkAdapterConfig(deviceName=\"%s\", pConfig=%p, flags=%08X)", name,
            static_cast<void*>(pConfig), unsigned(flags));
  }
  if (!quiet) {
    if (text != UserTextResult::kCopied || name[0] == 0) {
      return _badParameter(1, "Bad value for 1st parameter 'deviceName' (deviceName == null || *deviceName == 0)",
                           __LINE__);
    }
    if (pConfig == nullptr) return _badParameter(2, "Bad value for 2nd parameter 'pConfig' (pConfig == null)", __LINE__);
    uint32_t size = 0;
    if (!_readStructSize(pConfig, &size) || size != sizeof(QXNetworkAdapterConfig)) {
      return _badParameter(2,
                           "Member 'structSize' in QXNetworkAdapterConfig must be set correctly for 2nd parameter "
                           "'pConfig' or kernel version too old",
                           __LINE__);
    }
  }
  if (text != UserTextResult::kCopied) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // The record goes into a driver-side buffer and comes back from it. Fields that are not set
  // below, such as structSize and the two pool lengths, return as the caller passed them.
  _CallerBuffer buffer(pConfig, sizeof(QXNetworkAdapterConfig));
  if (int32_t code = buffer.copyIn()) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  const int32_t code = _atTaskLevel("QX_getNetworkAdapterConfig", quiet, [&]() -> int32_t {
    DeviceNodeSvc* nodes = DeviceNodeSvc::instance();
    DeviceNode* node = nullptr;
    int32_t result = nodes != nullptr ? nodes->switchByName(&node, name, "NET", "", handed) : QXERROR_NOT_FOUND;
    // A missing service, a failed lookup and a lookup that succeeds without a node all end here,
    // with QXERROR_NOT_FOUND where there is no other code.
    if (result != 0 || node == nullptr) {
      return _reportError(result != 0 ? result : QXERROR_NOT_FOUND, "PCI node not found", kSource, __LINE__);
    }
    // The lookup's reference goes on every way out (after the adapter's).
    ScopeGuard releaseNode([node] { node->releaseReference(); });
    _Ptr<Device> held;
    {
      // The device pointer is read and its reference taken under the share record's mutex, so a
      // change made under the same mutex cannot fall between the two. After that, held alone keeps
      // the adapter alive while its configuration is read.
      NodeShareMaster* share = node->shareMaster;
      TaskMutex* taken = _requestIfTask(share->mutex);
      held = share->device;
      if (taken != nullptr) taken->release();
    }
    if (!held) return QXERROR_NOT_CREATED;
    // A quiet call with no record has nowhere to write the answer.
    if (buffer.data() == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    // The cast is not checked at run time: it rests on the nodes found with "NET" having a
    // NetworkAdapter as their device.
    const NetAdapterConfig& stored = static_cast<NetworkAdapter*>(held.get())->config;
    auto* out = static_cast<QXNetworkAdapterConfig*>(buffer.data());
    // Folds the separate flag bytes into one mask: jumbo frames with receive time stamps give 0x04
    // | 0x08 = 0x0C. The two wakeup flags and the two link flags have no bit here and are not
    // reported.
    out->configFlags = (stored.flags[NetAdapterConfig::kPromiscuous] ? 0x01 : 0) |
                       (stored.flags[NetAdapterConfig::kVerifyIpv4Checksum] ? 0x02 : 0) |
                       (stored.flags[NetAdapterConfig::kJumboFrames] ? 0x04 : 0) |
                       (stored.flags[NetAdapterConfig::kTimestampRx] ? 0x08 : 0) |
                       (stored.flags[NetAdapterConfig::kPtpTimestamps] ? 0x10 : 0) |
                       (stored.flags[NetAdapterConfig::kHwTimestamps] ? 0x20 : 0);
    out->connectionParams = stored.connection;
    out->packetSizeLimit = stored.packetSizeLimit;
    std::memcpy(out->macAddress, stored.macAddress, 6);
    out->recvInterruptInterval = int32_t(stored.rxInterruptInterval);
    out->sendInterruptInterval = int32_t(stored.txInterruptInterval);
    out->interruptSizeThreshold = stored.interruptSizeThreshold;
    return 0;
  });
  // The copy back runs after a failure as well, but its result counts only when the operation
  // itself succeeded, so the first error is the one returned.
  const int32_t back = buffer.copyBack();
  return _failed(code != 0 ? code : back, quiet, "QX_getNetworkAdapterConfig", __LINE__);
}

int QX_openNetworkVlan(int32_t* phVlan, int32_t hAdapter, QXNetworkVlanConfig* pConfig, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_openNetworkVlan(phVlan=%p, hAdapter=%04x, pConfig=%p, flags=%d)", static_cast<void*>(phVlan),
            unsigned(hAdapter), static_cast<void*>(pConfig), int(flags));
  }
  _clearHandle(phVlan);
  QXNetworkVlanConfig config = {};
  // The copy is made once, ahead of the checks, so the values checked are the values used. A
  // failure is only remembered here: a normal call reports it as parameter 3, a quiet one gets
  // QXERROR_INVALID_ADDRESS after the handle lookup.
  const bool readable = pConfig != nullptr && nt::copyFromUser(&config, pConfig, sizeof config) == 0;
  if (!quiet) {
    if (phVlan == nullptr) return _badParameter(1, "Bad value for 1st parameter 'phVlan' (phVlan == null)", __LINE__);
    if (hAdapter == QX_INVALID_HANDLE) {
      return _badParameter(2, "Bad value for 2nd parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
    }
    if (!readable || config.structSize != sizeof(QXNetworkVlanConfig)) {
      return _badParameter(
          3, "Bad value for 3rd parameter 'pConfig' (pConfig == null || pConfig->structSize != sizeof(QXNetworkVlanConfig))",
          __LINE__);
    }
    // The limits follow the 802.1Q tag: 12 bits of id, 3 bits of priority and 1 drop-eligible bit,
    // 16 together. Id 4095 passes and 4096 does not; priority 7 passes and 8 does not.
    if (config.id >= 4096 || config.priority >= 8 || config.dropEligible >= 2) {
      return _badParameter(3,
                           "Bad value for 3rd parameter 'pConfig' (pConfig->id < 0 || pConfig->id > 4095 || "
                           "pConfig->priority < 0 || pConfig->priority > 7 || pConfig->dropEligible < 0 || "
                           "pConfig->dropEligible > 1)",
                           __LINE__);
    }
    // A length of 0 is accepted; only negative ones are refused.
    if (config.recvPoolLength < 0 || config.sendPoolLength < 0) {
      return _badParameter(3,
                           "Bad value for 3rd parameter 'pConfig' (pConfig->recvPoolLength < 0 || "
                           "pConfig->sendPoolLength < 0 )",
                           __LINE__);
    }
  }
  int32_t code = 0;
  // The lower handle is looked up as a KrnlNetworkQueue, not through _adapterLookup as in the
  // adapter-only functions. The variable stays in scope to the end, so it covers the creation of
  // the VLAN that gets its pointer.
  _NetCall<KrnlNetworkQueue> below = _lookup(hAdapter, 2, "hAdapter", false, &code);
  if (below == nullptr) return code;
  if (!readable) return QXERROR_INVALID_ADDRESS;
  // Out-of-range values are never handed on, quiet or not: they would tag
  // frames with another VLAN or need pools that cannot exist.
  if (config.id >= 4096 || config.priority >= 8 || config.dropEligible >= 2 || config.recvPoolLength < 0 ||
      config.sendPoolLength < 0) {
    // A normal call has already returned with a message for these values, so this answer is for
    // quiet calls.
    return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  }
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_openNetworkVlan", quiet, [&]() -> int32_t {
    _log("QX_openNetworkVlan; pConfig: id=%d, priority=%d, dropEligible=%08X", config.id, config.priority,
         config.dropEligible);
    _log("QX_openNetworkVlan; pConfig: recvPoolLength=%d, sendPoolLength=%d", config.recvPoolLength,
         config.sendPoolLength);
    KrnlNetworkVlan* object = nullptr;
    int32_t result = _allocHandle<KrnlNetworkVlan>(&object, _string<char>(), uint32_t(handed), below.get(), config);
    if (result != 0 && !quiet) _reportError(result, "Failed to create KrnlNetworkVlan", kSource, __LINE__);
    return _writeHandle(phVlan, object, result);
  });
  return _failed(code, quiet, "QX_openNetworkVlan", __LINE__);
}

int QX_closeNetwork(int32_t hInterface, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_closeNetwork(hInterface=%04x, flags=%d)", unsigned(hInterface), int(flags));
  if (!quiet && hInterface == QX_INVALID_HANDLE) {
    return _badParameter(1, "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)", __LINE__);
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object = _lookup(hInterface, 1, "hInterface", false, &code);
  if (object == nullptr) return code;
  // The adapter's camera interface goes first, with its cameras.
  _removeControllerAttachments(object);
  // The operation itself answers 0, so a nonzero code can only come from _atTaskLevel; the
  // attachments are removed a second time even then.
  code = _atTaskLevel("QX_closeNetwork", quiet, [&]() -> int32_t {
    // The mark is set before terminate() starts, so code that tests it sees the handle as closing
    // during the whole teardown.
    __atomic_store_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST);
    object->terminate();
    return 0;
  });
  // A camera function that raced the first removal may have built a new
  // interface before the adapter was marked terminated: it goes too.
  _removeControllerAttachments(object);
  return code;
}

// ---- packets ------------------------------------------------------------------------------------

int QX_requestNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags) {
  // Asks the queue for a packet and describes it in the caller's record. With QXF_ABORT the record
  // may be null, and neither the mapping nor the write back takes place.
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_requestNetworkPacket(hInterface=%04x, pNetworkPacket=%p, flags=%08X)", unsigned(hInterface),
            static_cast<void*>(pNetworkPacket), unsigned(flags));
  }
  if (!quiet) {
    if (hInterface == QX_INVALID_HANDLE) {
      return _badParameter(1, "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pNetworkPacket == nullptr && (flags & QXF_ABORT) == 0) {
      return _badParameter(
          2, "Bad value for 2nd parameter 'pNetworkPacket' (pNetworkPacket == null && !(flags & QXF_ABORT))", __LINE__);
    }
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object = _lookup(hInterface, 1, "hInterface", false, &code);
  if (object == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  _PacketRecord record;
  // A record that is given is read even with QXF_ABORT, so an unreadable one makes the abort fail
  // too.
  if (pNetworkPacket != nullptr && (code = record.read(pNetworkPacket)) != 0) return code;
  if (pNetworkPacket == nullptr && (handed & QXF_ABORT) == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Done before the request, so a failed mapping returns while no packet has been handed out yet.
  if ((handed & QXF_ABORT) == 0 && (code = _mapForCaller(object, handed)) != 0) {
    return _failed(code, quiet, "QX_requestNetworkPacket", __LINE__);
  }
  code = _atTaskLevel("QX_requestNetworkPacket", quiet, [&]() -> int32_t {
    // Both exec flags at once are refused as a bad third parameter, before the queue is touched.
    if (_bothExecFlags(handed)) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
    return object->requestPacket(&record.record, _withKernelDefault(handed));
  });
  // The record goes back even when the request failed, so the caller sees what requestPacket left
  // in it. The request's own error is kept; a failed write shows only after a successful request.
  if (pNetworkPacket != nullptr && (handed & QXF_ABORT) == 0) {
    const int32_t back = record.write(pNetworkPacket);
    if (code == 0) code = back;
  }
  return _failed(code, quiet, "QX_requestNetworkPacket", __LINE__);
}

// Calls the object directly, as send and receive do, while a request goes through _atTaskLevel.
// The record is not written back, so the caller's copy still describes the packet after the
// release and must not be used to reach it.
int QX_releaseNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags) {
  const bool quiet = _quiet(flags);
  _PacketRecord record;
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object =
      _packetCall("QX_releaseNetworkPacket", hInterface, pNetworkPacket, flags, &record, &code);
  if (object == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  // The flag test comes first: with both exec flags set nothing is released, and the packet stays
  // with the caller.
  code = _bothExecFlags(handed) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                                : object->releasePacket(&record.record, _withKernelDefault(handed));
  return _failed(code, quiet, "QX_releaseNetworkPacket", __LINE__);
}

// Uses the same checks as release and receive, then hands the driver's copy of the record to the
// queue. The exec flags are neither tested nor completed here, and nothing is written back, so the
// result code is all the caller gets.
int QX_sendNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags) {
  const bool quiet = _quiet(flags);
  _PacketRecord record;
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object =
      _packetCall("QX_sendNetworkPacket", hInterface, pNetworkPacket, flags, &record, &code);
  if (object == nullptr) return code;
  code = object->sendPacket(&record.record, flags & ~QXF_NO_CHECK);
  return _failed(code, quiet, "QX_sendNetworkPacket", __LINE__);
}

// Takes a received packet from the queue and describes it in the caller's record. The flag test
// and the mapping come before recvPacket, so that their failure costs no packet: one taken from
// the queue must either reach the caller or be released again.
int QX_recvNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags) {
  const bool quiet = _quiet(flags);
  _PacketRecord record;
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object =
      _packetCall("QX_recvNetworkPacket", hInterface, pNetworkPacket, flags, &record, &code);
  if (object == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  if (_bothExecFlags(handed)) return _failed(qxErrorCode(QXERROR_BAD_PARAMETER, 3), quiet, "QX_recvNetworkPacket", __LINE__);
  if ((code = _mapForCaller(object, handed)) != 0) return _failed(code, quiet, "QX_recvNetworkPacket", __LINE__);
  code = object->recvPacket(&record.record, _withKernelDefault(handed));
  // The record is written only after a successful receive. If the write fails, its error is what
  // the call returns; the result of the release is not looked at.
  if (code == 0 && (code = record.write(pNetworkPacket)) != 0) {
    // The caller cannot learn of the packet: it goes back at once.
    object->releasePacket(&record.record, _withKernelDefault(handed));
  }
  return _failed(code, quiet, "QX_recvNetworkPacket", __LINE__);
}

// ---- adapter state, statistics, aggregation ---------------------------------------------------

int QX_getNetworkAdapterState(int32_t hAdapter, QXNetworkAdapterState* pState, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_getNetworkAdapterState(hAdapter=%04x, pState=%p, flags=%08X)", unsigned(hAdapter),
            static_cast<void*>(pState), unsigned(flags));
  }
  if (!quiet) {
    if (hAdapter == QX_INVALID_HANDLE) {
      return _badParameter(1, "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pState == nullptr) return _badParameter(2, "Bad value for 2nd parameter 'pState' (pState == null)", __LINE__);
    uint32_t size = 0;
    if (!_readStructSize(pState, &size) || size != sizeof(QXNetworkAdapterState)) {
      return _badParameter(2,
                           "Member 'structSize' in QXNetworkAdapterState must be set correctly for 2nd parameter "
                           "'pState' or kernel version too old",
                           __LINE__);
    }
  }
  int32_t code = 0;
  // Looked up as an adapter, not just as a queue, since getState is called on a
  // KrnlNetworkAdapter.
  _NetCall<KrnlNetworkAdapter> object = _adapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  _CallerBuffer buffer(pState, sizeof(QXNetworkAdapterState));
  if ((code = buffer.copyIn()) != 0) return code;
  code = _atTaskLevel("QX_getNetworkAdapterState", quiet, [&]() -> int32_t {
    // Stops a quiet call that came without a record; a normal one was refused above.
    if (buffer.data() == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    return object->getState(static_cast<QXNetworkAdapterState*>(buffer.data()));
  });
  // The copy goes back whatever getState answered, and getState's error takes precedence over one
  // from the copy.
  const int32_t back = buffer.copyBack();
  return _failed(code != 0 ? code : back, quiet, "QX_getNetworkAdapterState", __LINE__);
}

// Reads one statistic by its id. The id is not checked here; judging it is left to getStatistic.
int QX_getNetworkStatistic(int32_t hAdapter, int32_t valueId, uint64_t* pValue, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_getNetworkStatistic(hAdapter=%04x, valueId=%d, pValue=%p, flags=%d)", unsigned(hAdapter),
            int(valueId), static_cast<void*>(pValue), int(flags));
  }
  if (!quiet) {
    if (hAdapter == QX_INVALID_HANDLE) {
      return _badParameter(1, "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pValue == nullptr) return _badParameter(3, "Bad value for 3rd parameter 'pValue' (pValue == null)", __LINE__);
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapter> object = _adapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  uint64_t value = 0;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_getNetworkStatistic", quiet,
                      [&]() -> int32_t { return object->getStatistic(valueId, &value, handed); });
  // The value travels through a local, so getStatistic does not write to caller memory itself, and
  // the caller's variable stays as it was when the operation fails.
  if (code == 0 && nt::copyToUser(pValue, &value, sizeof value) != 0) code = QXERROR_INVALID_ADDRESS;
  return _failed(code, quiet, "QX_getNetworkStatistic", __LINE__);
}

// The order matters: both handles are found and held, a handle given twice is refused, the rebind
// hold is taken, and only then does aggregate run.
int QX_aggregateNetworkAdapter(int32_t hAdapter, int32_t hLink, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_aggregateNetworkAdapter(hAdapter=%04x, hLink=%04x, flags=%08X)", unsigned(hAdapter),
            unsigned(hLink), unsigned(flags));
  }
  if (!quiet) {
    if (hAdapter == QX_INVALID_HANDLE) {
      return _badParameter(1, "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
    }
    if (hLink == QX_INVALID_HANDLE) {
      return _badParameter(2, "Bad value for 2nd parameter 'hLink' (hLink == QX_INVALID_HANDLE)", __LINE__);
    }
  }
  int32_t code = 0;
  // Both objects are kept by _Held here instead of the _NetCall of the other functions, because
  // the rebind below needs the handles free of running calls.
  _Held<KrnlNetworkAdapter> object = _heldAdapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  _Held<KrnlNetworkAdapter> link = _heldAdapterLookup(hLink, 2, "hLink", &code);
  if (link == nullptr) return code;
  // A handle aggregated into itself would detach the stack it stands on.
  if (link.get() == object.get()) return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
  // Both handles' stack accesses are rebound: not under a running call.
  _RebindHold rebind(object, link);
  // If the hold is not granted, the call ends with kAdapterInUse before aggregate has changed
  // anything. Once taken, rebind lasts until the function returns and so covers the whole
  // aggregation.
  if (!rebind.taken()) return _failed(kAdapterInUse, quiet, "QX_aggregateNetworkAdapter", __LINE__);
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_aggregateNetworkAdapter", quiet, [&]() -> int32_t { return object->aggregate(link, handed); });
  return _failed(code, quiet, "QX_aggregateNetworkAdapter", __LINE__);
}

// ---- commands, handlers, module data ------------------------------------------------------------

int QX_execNetworkCommand(int32_t hInterface, int32_t command, void* pParam, int32_t flags) {
  // Passes a command with an optional parameter block to the object. The block's size comes from
  // QX_networkCommandSize, not from the caller, so the copy in and the copy back are both bounded
  // by what the command defines.
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execNetworkCommand(hInterface=%04x, command=%d, pParam=%p, flags=%08X)",
            unsigned(hInterface), int(command), pParam, unsigned(flags));
  }
  if (!quiet && hInterface == QX_INVALID_HANDLE) {
    return _badParameter(1, "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)", __LINE__);
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object = _lookup(hInterface, 1, "hInterface", false, &code);
  if (object == nullptr) return code;
  // The operation sees only a driver-side copy of the listed size: a command
  // without a size gets a null block whatever the caller passed.
  _CallerBuffer buffer(pParam, QX_networkCommandSize(command));
  if ((code = buffer.copyIn()) != 0) return _failed(code, quiet, "QX_execNetworkCommand", __LINE__);
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_execNetworkCommand", quiet,
                      [&]() -> int32_t { return object->execCommand(command, buffer.data(), handed); });
  // The block goes back after a failed command too, so what execCommand stored in it still reaches
  // the caller; the command's error is the one returned.
  const int32_t back = buffer.copyBack();
  return _failed(code != 0 ? code : back, quiet, "QX_execNetworkCommand", __LINE__);
}

// Connects a signal to an event of the interface. QX_INVALID_HANDLE is legal for hSignal and hands
// a null signal on; any other value must be found by _signalLookup, or its code is returned before
// anything is installed.
int QX_installNetworkHandler(int32_t hInterface, int32_t eventCode, int32_t hSignal, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_installNetworkHandler(hInterface=%04x, eventCode=%d, hSignal=%04x, flags=%08X)",
            unsigned(hInterface), int(eventCode), unsigned(hSignal), unsigned(flags));
  }
  if (!quiet && hInterface == QX_INVALID_HANDLE) {
    return _badParameter(1, "Bad value for 1st parameter 'hInterface' (hInterface == QX_INVALID_HANDLE)", __LINE__);
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkQueue> object = _lookup(hInterface, 1, "hInterface", false, &code);
  if (object == nullptr) return code;
  _Held<KrnlObject> signal;
  if (hSignal != QX_INVALID_HANDLE && (signal = _signalLookup(hSignal, &code)) == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_installNetworkHandler", quiet,
                      [&]() -> int32_t {
                        // The queue's own handler slots, also on an old-API handle.
                        return object->KrnlNetworkQueue::installHandler(eventCode, signal, handed);
                      });
  return _failed(code, quiet, "QX_installNetworkHandler", __LINE__);
}

// Reads module data through the adapter's driver into a driver-side buffer, which is then copied
// to the caller. The size limit holds for quiet calls too: they get the same refusal, only without
// the message.
int QX_readNetworkModuleData(int32_t hAdapter, int32_t offset, void* pData, int32_t size, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_readNetworkModuleData(hAdapter=%04x, offset=%d, pData=%p, size=%d, flags=%d)",
            unsigned(hAdapter), int(offset), pData, int(size), int(flags));
  }
  if (!quiet) {
    if (hAdapter == QX_INVALID_HANDLE) {
      return _badParameter(1, "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pData == nullptr) return _badParameter(3, "Bad value for 3rd parameter 'pData' (pData == null)", __LINE__);
  }
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapter> object = _adapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  // The size names the driver-side copy: it is bounded before anything is allocated.
  if (size < 0 || size > kMaxModuleDataBytes) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 4)
                 : _badParameter(4, "Bad value for 4th parameter 'size' (size < 0 || size > 65536)", __LINE__);
  }
  _CallerBuffer buffer(pData, size);
  if ((code = buffer.copyIn()) != 0) return _failed(code, quiet, "QX_readNetworkModuleData", __LINE__);
  code = _atTaskLevel("QX_readNetworkModuleData", quiet, [&]() -> int32_t {
    // The handle object may have no adapter, which answers QXERROR_NOT_READY. A driver that does
    // not override readModuleData answers QXERROR_NOT_SUPPORTED.
    NetworkAdapter* adapter = object->adapter();
    // A null buffer is accepted only for size 0, where there is nothing to store.
    if (buffer.data() == nullptr && size != 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
    return adapter != nullptr ? adapter->readModuleData(buffer.data(), offset, size) : QXERROR_NOT_READY;
  });
  const int32_t back = buffer.copyBack();
  return _failed(code != 0 ? code : back, quiet, "QX_readNetworkModuleData", __LINE__);
}

}  // namespace QXC
