// The first-generation adapter functions: each says it is obsolete, checks
// its arguments, finds the adapter handle of the caller, and runs the old
// handle's operation (open, close, commands and aggregation at task level).
#include "krnl0lib/network/obsoleteadapterapi.h"

#include "kksyslib/usertext.h"
#include "krnl0lib/frame/controllerattachments.h"
#include "krnl0lib/network/krnlnetworkadapterold.h"
#include "krnl0lib/network/networkapicall.h"

namespace QXC {

namespace {
using namespace _netcall;

void _obsolete(const char* name, bool quiet) {
  if (!quiet) _logWarning("%s is obsolete, do not use it anymore", name);
}
// Takes no quiet flag: a quiet call is spared the first warning but still logs this one once its
// early checks are passed.
void _doNotUse(const char* name) { _logWarning("Do not use obsolete function '%s'!", name); }

// The old handle behind hAdapter. A handle of the current adapter functions
// is an adapter too, but has none of the old operations: refused like any
// other object.
_NetCall<KrnlNetworkAdapterOld> _oldLookup(int32_t handle, int32_t* code) {
  // On failure the lookup has already set code, so the empty result is all that is left to return.
  _NetCall<KrnlNetworkAdapter> adapter = _adapterLookup(handle, 1, "hAdapter", code);
  if (adapter == nullptr) return {};
  auto* old = dynamic_cast<KrnlNetworkAdapterOld*>(adapter.get());
  if (old == nullptr) {
    *code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hAdapter'", kSource,
                         __LINE__);
    return {};
  }
  return static_cast<_NetCall<KrnlNetworkAdapter>&&>(adapter).as(old);
}

// Zero means go on. A quiet call with QX_INVALID_HANDLE passes here and is left to the handle
// lookup that follows in each caller.
int32_t _checkAdapterHandle(int32_t hAdapter, bool quiet) {
  if (!quiet && hAdapter == QX_INVALID_HANDLE) {
    return _badParameter(1, "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)", __LINE__);
  }
  return 0;
}

// Reports parameter 2 whatever the text says, so it fits only functions whose pointer comes
// second. A null from a quiet call passes; the functions that write through the pointer test it
// again after the lookup.
int32_t _checkPointer(const void* pointer, bool quiet, const char* text) {
  if (!quiet && pointer == nullptr) return _badParameter(2, text, __LINE__);
  return 0;
}

constexpr const char* kPpPacketNull = "Bad value for 2nd parameter 'ppPacket' (ppPacket == null)";
constexpr const char* kPPacketNull = "Bad value for 2nd parameter 'pPacket' (pPacket == null)";

// The ring-0 body of both opens.
int32_t _openOld(int32_t* phAdapter, const _string<char>& deviceName, KrnlObject* connection, int32_t recvPoolLength,
                 int32_t sendPoolLength, int32_t flags, bool quiet) {
  // QX_openAdapter comes with a device name and a null connection. QX_openAdapterEx comes with an
  // empty name and a connection, which is itself null when the caller gave QX_INVALID_HANDLE.
  KrnlNetworkAdapterOld* object = nullptr;
  int32_t code = _allocHandle<KrnlNetworkAdapterOld>(&object, _string<char>(), uint32_t(flags) | kOpenFlagAdapter,
                                                      deviceName, connection, recvPoolLength, sendPoolLength);
  if (code != 0 && !quiet) _reportError(code, "Failed to create KrnlNetworkAdapter", kSource, __LINE__);
  // Runs after a failed allocation too, with the failing code, and its return value is the result
  // of the whole open.
  return _writeHandle(phAdapter, object, code);
}

// The pool lengths of both opens; negative lengths are never handed on.
int32_t _checkPoolLengths(int32_t recvPoolLength, int32_t sendPoolLength, bool quiet) {
  // Unlike the other argument checks, this one is not skipped for quiet calls; they only get the
  // bare code instead of the message. Zero is accepted, and if both lengths are negative the error
  // names parameter 3.
  if (recvPoolLength < 0) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                 : _badParameter(3, "Bad value for 3rd parameter 'recvPoolLength' (recvPoolLength < 0)", __LINE__);
  }
  if (sendPoolLength < 0) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 4)
                 : _badParameter(4, "Bad value for 4th parameter 'sendPoolLength' (sendPoolLength < 0)", __LINE__);
  }
  return 0;
}

// Hands a frame pointer to the caller; a pointer the caller cannot be told
// of goes back at once.
int32_t _handOut(KrnlNetworkAdapterOld* object, void** out, void* frame, int32_t flags) {
  // What is copied is the pointer held in frame, not the frame's contents.
  if (nt::copyToUser(out, &frame, sizeof frame) == 0) return 0;
  object->releasePacket(frame, flags);
  return QXERROR_INVALID_ADDRESS;
}

// Body of both receive functions; withLength brings in pLength, its checks and the longer trace
// line. Null pointers are refused before the lookup in a checked call but after it in a quiet one,
// so a quiet call with a bad handle and a null pointer gets the handle error.
int32_t _recv(const char* name, int32_t hAdapter, void** ppPacket, int32_t* pLength, int32_t flags, bool withLength) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    if (withLength) {
      _logApi(kMsgIdApi, "QX_recvPacketEx(hAdapter=%04x, ppPacket=%p, pLength=%p, flags=%08X)", unsigned(hAdapter),
              static_cast<void*>(ppPacket), static_cast<void*>(pLength), unsigned(flags));
    } else {
      _logApi(kMsgIdApi, "QX_recvPacket(hAdapter=%04x, ppPacket=%p, flags=%08X)", unsigned(hAdapter),
              static_cast<void*>(ppPacket), unsigned(flags));
    }
  }
  _obsolete(name, quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  if (int32_t code = _checkPointer(ppPacket, quiet, kPpPacketNull)) return code;
  if (withLength && !quiet && pLength == nullptr) {
    return _badParameter(3, "Bad value for 3rd parameter 'pLength' (pLength == null)", __LINE__);
  }
  _doNotUse(name);
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  // QXF_NO_CHECK concerns only this layer and is removed before the flags reach the object.
  const int32_t handed = flags & ~QXF_NO_CHECK;
  if (_bothExecFlags(handed)) return _failed(qxErrorCode(QXERROR_BAD_PARAMETER, 3), quiet, name, __LINE__);
  // The same exec value serves the mapping, the receive and any release, so a frame that cannot be
  // delivered goes back under the flags it was received with.
  const int32_t exec = _withKernelDefault(handed);
  // Quiet calls skipped the null checks above. They must be stopped before the receive, or a frame
  // would be taken with nowhere to report it.
  if (ppPacket == nullptr || (withLength && pLength == nullptr)) {
    return qxErrorCode(QXERROR_BAD_PARAMETER, ppPacket == nullptr ? 2 : 3);
  }
  // Mapping comes before the receive so that a failure here leaves no frame to give back.
  if ((code = _mapForCaller(object, exec)) != 0) return _failed(code, quiet, name, __LINE__);
  void* frame = nullptr;
  int32_t length = 0;
  code = object->recvPacket(&frame, &length, exec);
  if (code == 0) code = _handOut(object, ppPacket, frame, exec);
  // By now the caller already has the frame pointer. If the length cannot be written the frame is
  // released all the same, so after an error the value in *ppPacket must not be used.
  if (code == 0 && withLength && nt::copyToUser(pLength, &length, sizeof length) != 0) {
    object->releasePacket(frame, exec);
    code = QXERROR_INVALID_ADDRESS;
  }
  return _failed(code, quiet, name, __LINE__);
}

}  // namespace

// ---- opening and closing ----------------------------------------------------------------------

int QX_openAdapter(int32_t* phAdapter, const char* name, int32_t recvPoolLength, int32_t sendPoolLength,
                   int32_t flags) {
  const bool quiet = _quiet(flags);
  // Zeroed so that the trace line below, which runs before the copy's result is examined, has a
  // terminated string even if nothing was copied. All later steps use this local copy, not the
  // caller's memory.
  char deviceName[kDeviceNameBytes] = {};
  const UserTextResult text = _copyUserText(name, deviceName, sizeof deviceName);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_openAdapter(phAdapter=%p, name=\"%s\", recvPoolLength=%d, sendPoolLength=%d, flags=%08X)",
            static_cast<void*>(phAdapter), deviceName, int(recvPoolLength), int(sendPoolLength), unsigned(flags));
  }
  _obsolete("QX_openAdapter", quiet);
  // Done ahead of the argument checks, so a call refused for a bad name or pool length has been
  // through the clearing as well.
  _clearHandle(phAdapter);
  if (!quiet) {
    if (phAdapter == nullptr) return _badParameter(1, "Bad value for 1st parameter 'phAdapter' (phAdapter == null)", __LINE__);
    if (text != UserTextResult::kCopied || deviceName[0] == 0) {
      return _badParameter(2, "Bad value for 2nd parameter 'name' (name == null || *name == 0)", __LINE__);
    }
  }
  if (int32_t code = _checkPoolLengths(recvPoolLength, sendPoolLength, quiet)) return code;
  _doNotUse("QX_openAdapter");
  // Repeats the name check for quiet calls, which skipped it above; they get the code for
  // parameter 2 without a message.
  if (text != UserTextResult::kCopied || deviceName[0] == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  const int32_t handed = flags & ~QXF_NO_CHECK;
  const _string<char> device(deviceName);
  // Opening, closing, commands and aggregation go through _atTaskLevel; the packet and handler
  // functions below call the object directly. The lambda captures by reference, so device and
  // phAdapter have to stay valid until it has run.
  const int32_t code = _atTaskLevel("QX_openAdapter", quiet, [&]() -> int32_t {
    return _openOld(phAdapter, device, nullptr, recvPoolLength, sendPoolLength, handed, quiet);
  });
  // Success passes through _failed too, so its return value is the function's result in both
  // cases.
  return _failed(code, quiet, "QX_openAdapter", __LINE__);
}

int QX_openAdapterEx(int32_t* phAdapter, int32_t hConnection, int32_t recvPoolLength, int32_t sendPoolLength,
                     int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_openAdapterEx(phAdapter=%p, hConnection=%04x, recvPoolLength=%d, sendPoolLength=%d, flags=%08X)",
            static_cast<void*>(phAdapter), unsigned(hConnection), int(recvPoolLength), int(sendPoolLength),
            unsigned(flags));
  }
  _obsolete("QX_openAdapterEx", quiet);
  _clearHandle(phAdapter);
  if (!quiet && phAdapter == nullptr) {
    return _badParameter(1, "Bad value for 1st parameter 'phAdapter' (phAdapter == null)", __LINE__);
  }
  if (int32_t code = _checkPoolLengths(recvPoolLength, sendPoolLength, quiet)) return code;
  _doNotUse("QX_openAdapterEx");
  // The connection stays held until the open has used it.
  _Held<KrnlObject> connection;
  // QX_INVALID_HANDLE is a legal value here and means no connection: the open goes on with a null
  // pointer. Any other handle must resolve, and a failure is reported as parameter 2 even for
  // quiet calls.
  if (hConnection != QX_INVALID_HANDLE) {
    connection = _connectionLookup(hConnection);
    if (connection == nullptr) {
      return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hConnection'", __LINE__);
    }
  }
  const int32_t handed = flags & ~QXF_NO_CHECK;
  const int32_t code = _atTaskLevel("QX_openAdapterEx", quiet, [&]() -> int32_t {
    // The empty name marks this as an open by connection; connection.get() is a plain pointer,
    // kept valid by the hold declared outside the lambda.
    return _openOld(phAdapter, _string<char>(), connection.get(), recvPoolLength, sendPoolLength, handed, quiet);
  });
  return _failed(code, quiet, "QX_openAdapterEx", __LINE__);
}

int QX_closeAdapter(int32_t hAdapter) {
  // There is no flags parameter, so QXF_NO_CHECK travels as a bit inside the handle. It has to be
  // masked off before the handle is checked or looked up, or the number would match no adapter.
  const bool quiet = (hAdapter & QXF_NO_CHECK) != 0;
  const int32_t handle = hAdapter & ~QXF_NO_CHECK;
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_closeAdapter(hAdapter=%04x)", unsigned(handle));
  _obsolete("QX_closeAdapter", quiet);
  if (int32_t code = _checkAdapterHandle(handle, quiet)) return code;
  _doNotUse("QX_closeAdapter");
  int32_t code = 0;
  // Uses the general lookup rather than _oldLookup, so this function also closes handles made by
  // the current adapter functions.
  _NetCall<KrnlNetworkAdapter> object = _adapterLookup(handle, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  // The adapter's camera interface goes first, with its cameras.
  _removeControllerAttachments(object);
  code = _atTaskLevel("QX_closeAdapter", quiet, [&]() -> int32_t {
    // The mark is set before the teardown starts, and the second removal below must stay after it:
    // only then is an interface built just before the mark still found. The lambda itself returns
    // 0, so a nonzero code can come only from _atTaskLevel.
    __atomic_store_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST);
    object->terminate();
    return 0;
  });
  // A camera function that raced the first removal may have built a new
  // interface before the adapter was marked terminated: it goes too.
  _removeControllerAttachments(object);
  return _failed(code, quiet, "QX_closeAdapter", __LINE__);
}

// ---- state, commands, aggregation -------------------------------------------------------------

int QX_getAdapterState(int32_t hAdapter, QXAdapterState* pAdapterState, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_getAdapterState(hAdapter=%04x, pAdapterState=%p, flags=%08X)", unsigned(hAdapter),
            static_cast<void*>(pAdapterState), unsigned(flags));
  }
  _obsolete("QX_getAdapterState", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  uint32_t size = 0;
  // The record exists in several layouts, told apart by the size the caller stored in it. That
  // size is read once, into a local variable, and decides everything that follows.
  const bool readable = _readStructSize(pAdapterState, &size);
  // A size that matches none of these five is refused, so a new layout has to be added here and to
  // the message below.
  const bool known = size == sizeof(QXAdapterState) || size == sizeof(QXAdapterStateV0) ||
                     size == sizeof(QXAdapterStateV1) || size == sizeof(QXAdapterStateV2) ||
                     size == sizeof(QXAdapterStateV962);
  if (!quiet && (!readable || !known)) {
    return _badParameter(2,
                         "Bad value for 2nd parameter 'pAdapterState' (pAdapterState == null || "
                         "(pAdapterState->structSize != sizeof(QXAdapterState) && pAdapterState->structSize != "
                         "sizeof(QXAdapterStateV0) && pAdapterState->structSize != sizeof(QXAdapterStateV1) && "
                         "pAdapterState->structSize != sizeof(QXAdapterStateV2) && pAdapterState->structSize != "
                         "sizeof(QXAdapterStateV962)))",
                         __LINE__);
  }
  _doNotUse("QX_getAdapterState");
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  // The record's size says how many bytes are written: never an unknown one.
  if (!readable || !known) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Zeroed first, so any field getState does not fill reaches the caller as zero and not as
  // leftover stack contents.
  QXAdapterState state{};
  code = object->getState(&state, size);
  // Copies the number of bytes accepted above. If the caller changes structSize in the meantime,
  // the amount written stays the same.
  if (code == 0 && nt::copyToUser(pAdapterState, &state, size) != 0) code = QXERROR_INVALID_ADDRESS;
  return _failed(code, quiet, "QX_getAdapterState", __LINE__);
}

int QX_execAdapterCommand(int32_t hAdapter, int32_t command, void* pParam, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_execAdapterCommand(hAdapter=%04x, command=%d, pParam=%p, flags=%08X)", unsigned(hAdapter),
            int(command), pParam, unsigned(flags));
  }
  _obsolete("QX_execAdapterCommand", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  _doNotUse("QX_execAdapterCommand");
  int32_t code = 0;
  // execCommand belongs to the general adapter type, so handles of the current adapter functions
  // are accepted here as well.
  _NetCall<KrnlNetworkAdapter> object = _adapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  // A Windows caller's block is copied with the old command sizes; a task's
  // with the sizes of the current commands, which it may also run.
  const int32_t size =
      _executionLevel() == kLevelWindows ? QX_adapterCommandSize(command) : QX_networkCommandSize(command);
  _CallerBuffer buffer(pParam, size);
  // If the parameter block cannot be read, the call ends before the command has had any effect.
  if ((code = buffer.copyIn()) != 0) return _failed(code, quiet, "QX_execAdapterCommand", __LINE__);
  const int32_t handed = flags & ~QXF_NO_CHECK;
  // The command works on the buffer, not on the caller's memory, and its results become visible
  // only through the copy back.
  code = _atTaskLevel("QX_execAdapterCommand", quiet,
                      [&]() -> int32_t { return object->execCommand(command, buffer.data(), handed); });
  // Runs even when the command failed, so the caller sees whatever the command left in the block.
  // The command's own error takes precedence: a failed copy back is returned only when the command
  // gave 0.
  const int32_t back = buffer.copyBack();
  return _failed(code != 0 ? code : back, quiet, "QX_execAdapterCommand", __LINE__);
}

int QX_aggregateAdapter(int32_t hAdapter, int32_t hLink, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_aggregateAdapter(hAdapter=%04x, hLink=%04x, flags=%08X)", unsigned(hAdapter),
            unsigned(hLink), unsigned(flags));
  }
  _obsolete("QX_aggregateAdapter", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  if (!quiet && hLink == QX_INVALID_HANDLE) {
    return _badParameter(2, "Bad value for 2nd parameter 'hLink' (hLink == QX_INVALID_HANDLE)", __LINE__);
  }
  _doNotUse("QX_aggregateAdapter");
  int32_t code = 0;
  // Both adapters may be of either generation, and both holds last until the function returns,
  // past the aggregation itself.
  _Held<KrnlNetworkAdapter> object = _heldAdapterLookup(hAdapter, 1, "hAdapter", &code);
  if (object == nullptr) return code;
  // A failure here is reported against parameter 2, so the caller can tell which of the two
  // handles was bad.
  _Held<KrnlNetworkAdapter> link = _heldAdapterLookup(hLink, 2, "hLink", &code);
  if (link == nullptr) return code;
  // A handle aggregated into itself would detach the stack it stands on.
  if (link.get() == object.get()) return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
  // Both handles' stack accesses are rebound: not under a running call.
  _RebindHold rebind(object, link);
  // The rebind hold is a local object and therefore spans the aggregate call below. Without it
  // nothing has been changed yet, and the caller gets kAdapterInUse.
  if (!rebind.taken()) return _failed(kAdapterInUse, quiet, "QX_aggregateAdapter", __LINE__);
  const int32_t handed = flags & ~QXF_NO_CHECK;
  code = _atTaskLevel("QX_aggregateAdapter", quiet, [&]() -> int32_t { return object->aggregate(link, handed); });
  return _failed(code, quiet, "QX_aggregateAdapter", __LINE__);
}

// ---- packets ---------------------------------------------------------------------------------

int QX_requestPacket(int32_t hAdapter, void** ppPacket, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_requestPacket(hAdapter=%04x, ppPacket=%p, flags=%08X)", unsigned(hAdapter),
            static_cast<void*>(ppPacket), unsigned(flags));
  }
  _obsolete("QX_requestPacket", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  if (int32_t code = _checkPointer(ppPacket, quiet, kPpPacketNull)) return code;
  _doNotUse("QX_requestPacket");
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  // Contradictory flags are refused before _withKernelDefault picks a default, and before a frame
  // is taken.
  if (_bothExecFlags(handed)) return _failed(qxErrorCode(QXERROR_BAD_PARAMETER, 3), quiet, "QX_requestPacket", __LINE__);
  if (ppPacket == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  const int32_t exec = _withKernelDefault(handed);
  // From here on the order matters: map, request, hand out. A mapping failure costs nothing, while
  // a failed hand-out makes _handOut release the frame it could not deliver.
  if ((code = _mapForCaller(object, exec)) != 0) return _failed(code, quiet, "QX_requestPacket", __LINE__);
  void* frame = nullptr;
  code = object->requestPacket(&frame, exec);
  if (code == 0) code = _handOut(object, ppPacket, frame, exec);
  return _failed(code, quiet, "QX_requestPacket", __LINE__);
}

int QX_releasePacket(int32_t hAdapter, void* pPacket, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_releasePacket(hAdapter=%04x, pPacket=%p, flags=%08X)", unsigned(hAdapter), pPacket,
            unsigned(flags));
  }
  _obsolete("QX_releasePacket", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  if (int32_t code = _checkPointer(pPacket, quiet, kPPacketNull)) return code;
  _doNotUse("QX_releasePacket");
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  const int32_t handed = flags & ~QXF_NO_CHECK;
  // With both execution flags set, the release is not attempted, so the packet has not been given
  // back and the caller still has to release it with valid flags.
  code = _bothExecFlags(handed) ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                                : object->releasePacket(pPacket, _withKernelDefault(handed));
  return _failed(code, quiet, "QX_releasePacket", __LINE__);
}

int QX_sendPacket(int32_t hAdapter, void* pPacket, int32_t size, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_sendPacket(hAdapter=%04x, pPacket=%p, size=%08X, flags=%08X)", unsigned(hAdapter), pPacket,
            unsigned(size), unsigned(flags));
  }
  _obsolete("QX_sendPacket", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  if (int32_t code = _checkPointer(pPacket, quiet, kPPacketNull)) return code;
  _doNotUse("QX_sendPacket");
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  // Size and execution flags go to the object as given, with no default added and no mapping step,
  // unlike in the request and receive functions.
  code = object->sendPacket(pPacket, size, flags & ~QXF_NO_CHECK);
  return _failed(code, quiet, "QX_sendPacket", __LINE__);
}

int QX_recvPacket(int32_t hAdapter, void** ppPacket, int32_t flags) {
  // The null length pointer is no error here, because withLength is false and keeps _recv from
  // testing or writing it.
  return _recv("QX_recvPacket", hAdapter, ppPacket, nullptr, flags, false);
}

int QX_recvPacketEx(int32_t hAdapter, void** ppPacket, int32_t* pLength, int32_t flags) {
  return _recv("QX_recvPacketEx", hAdapter, ppPacket, pLength, flags, true);
}

// ---- handlers ---------------------------------------------------------------------------------

int QX_installPacketHandler(int32_t hAdapter, int32_t eventCode, int32_t hSignal, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_installPacketHandler(hAdapter=%04x, eventCode=%d, hSignal=%04x, flags=%08X)",
            unsigned(hAdapter), int(eventCode), unsigned(hSignal), unsigned(flags));
  }
  _obsolete("QX_installPacketHandler", quiet);
  if (int32_t code = _checkAdapterHandle(hAdapter, quiet)) return code;
  _doNotUse("QX_installPacketHandler");
  int32_t code = 0;
  _NetCall<KrnlNetworkAdapterOld> object = _oldLookup(hAdapter, &code);
  if (object == nullptr) return code;
  // Stays null when hSignal is QX_INVALID_HANDLE, which is allowed: installHandler is then called
  // with no signal. Any other handle must resolve, or the lookup's code is returned.
  _Held<KrnlObject> signal;
  if (hSignal != QX_INVALID_HANDLE && (signal = _signalLookup(hSignal, &code)) == nullptr) return code;
  // A handler in the application is told of frames by their application
  // addresses too.
  if (eventCode == QX_NETWORK_RECV && signal != nullptr && _executionLevel() == kLevelWindows &&
      (code = object->mapPacketMemory()) != 0) {
    // Returns before installHandler, so an application's receive handler is not installed when the
    // frames could not be mapped for it.
    return _failed(code, quiet, "QX_installPacketHandler", __LINE__);
  }
  code = object->installHandler(eventCode, signal, flags & ~QXF_NO_CHECK);
  return _failed(code, quiet, "QX_installPacketHandler", __LINE__);
}

}  // namespace QXC
