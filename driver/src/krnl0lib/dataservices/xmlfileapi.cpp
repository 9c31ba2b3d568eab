/*
 * Implements the XML file calls: opening from a path or a buffer, closing, walking elements and
 * attributes, and reading values and node details. The two opens create a KrnlXmlFile through
 * _allocHandle and hand its handle out; the other calls turn the handle back into a held object
 * with _xmlFileOf and let that object do the work. Caller memory is reached through copying
 * helpers, and results are written back once the object has succeeded. QXF_NO_CHECK skips the
 * parameter checks and much of the error reporting, so later steps must cope with values those
 * checks would have refused.
 */
#include "krnl0lib/dataservices/xmlfileapi.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/dataservices/apiargumentbuffers.h"
#include "krnl0lib/dataservices/krnlxmlfile.h"
#include "krnl0lib/dataservices/xmllimits.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/mm.h"

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/xmlfileapi";
// A path longer than this is refused before anything reads it.
constexpr int32_t kMaxXmlPath = 1024;

bool _quiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

// Success passes straight through. With QXF_NO_CHECK the code goes back unreported; otherwise the
// result is whatever _reportError returns.
int32_t _failed(int32_t code, int32_t flags, const char* name, int line) {
  if (code == 0 || _quiet(flags)) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

template <typename T>
bool _put(T* user, const T& value) {
  return nt::copyToUser(user, &value, sizeof value) == 0;
}

// The handed-out handle in *phXmlFile (0 when none was made); a cell that
// cannot be written takes the new object down again.
int32_t _handOut(int32_t* phXmlFile, _Held<KrnlXmlFile>& object, int32_t code) {
  // Read before the copy to the caller, and 0 when no object was made, so a failed open also
  // overwrites the caller's cell.
  const int32_t handle = object != nullptr ? object->getHandle() : 0;
  if (phXmlFile == nullptr) return code;
  if (_put(phXmlFile, handle)) return code;
  // Once the handle exists another thread may close it. The exchange uses the same flag as
  // QX_closeXmlFile, so terminate runs for whichever side sets it first and not twice.
  if (object != nullptr && __atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) == 0)
    object->terminate();
  return QXERROR_INVALID_ADDRESS;
}

// The XML file behind hXmlFile, held for the call, with the checks every
// function but the two opens makes; null with *code otherwise.
_Held<KrnlXmlFile> _xmlFileOf(int32_t hXmlFile, int32_t flags, int32_t* code, int line) {
  *code = 0;
  // This is told apart from a handle that merely finds no object: it is reported as a bad
  // parameter, while a failed lookup below gives an invalid handle error. With QXF_NO_CHECK the
  // lookup alone decides.
  if (!_quiet(flags) && hXmlFile == QX_INVALID_HANDLE) {
    *code = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                 "Bad value for 1st parameter 'hXmlFile' (hXmlFile == QX_INVALID_HANDLE)", line);
    return {};
  }
  _Held<KrnlXmlFile> object = _referenceHandleAs<KrnlXmlFile>(hXmlFile);
  if (object == nullptr) {
    const int32_t invalid = qxErrorCode(QXERROR_INVALID_HANDLE, 1);
    *code = _quiet(flags) ? invalid : _bad(invalid, "Invalid handle for 1st parameter 'hXmlFile'", line);
  }
  return object;
}

// Shared by the element and attribute calls, which differ in the attributes switch and in the
// function name used for tracing and errors. The trace comes before the checks, so refused calls
// are traced too.
int32_t _enumerate(const char* function, bool attributes, int32_t hXmlFile, int32_t id, int32_t index,
                   int32_t* pId, char* pName, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "%s(hXmlFile=%04x, id=%d, index=%d, pId=%p, pName=%p, flags=%d)", function,
            unsigned(hXmlFile), int(id), int(index), static_cast<void*>(pId), static_cast<void*>(pName), int(flags));
  int32_t code = 0;
  _Held<KrnlXmlFile> object = _xmlFileOf(hXmlFile, flags, &code, __LINE__);
  if (object == nullptr) return code;
  _ApiOutBuffer idCell(pId, sizeof(int32_t));
  _ApiOutBuffer nameField(pName, QX_XML_NAME_SIZE);
  // Both buffers are checked before the object is asked, so running out of memory is reported
  // without starting the enumeration.
  if (idCell.unavailable() || nameField.unavailable()) return _failed(QXERROR_NO_MEMORY, flags, function, __LINE__);
  bool text = false;
  code = object->enumerate(id, index, attributes, pId, pName, &text);
  if (code == 0) {
    // A text has no name: only the field's first byte is written.
    if (!idCell.copyBack() || !nameField.copyBack(text ? 1 : QX_XML_NAME_SIZE)) code = QXERROR_INVALID_ADDRESS;
  }
  return _failed(code, flags, function, __LINE__);
}

// Shared by the attribute and content calls; content selects what the object returns and how the
// trace names the pointer.
int32_t _getValue(const char* function, bool content, int32_t hXmlFile, int32_t id, char* pValue, int32_t length,
                  int32_t* pLength, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, content ? "%s(hXmlFile=%04x, id=%d, pContent=%p, length=%d, pLength=%p, flags=%d)"
                               : "%s(hXmlFile=%04x, id=%d, pValue=%p, length=%d, pLength=%p, flags=%d)",
            function, unsigned(hXmlFile), int(id), static_cast<void*>(pValue), int(length),
            static_cast<void*>(pLength), int(flags));
  int32_t code = 0;
  _Held<KrnlXmlFile> object = _xmlFileOf(hXmlFile, flags, &code, __LINE__);
  if (object == nullptr) return code;
  _string<char> value;
  // The whole value is fetched first, because the size to report is known only then.
  code = object->value(id, content, &value);
  if (code == 0) {
    // With its terminating zero.
    const int32_t needed = value.length() + 1;
    // The size is written before the length is tested, so a caller with too small a field learns
    // what to provide. For "abc" needed is 4: a length of 3 stores 4 in *pLength, returns
    // QXERROR_NO_MEMORY and leaves pValue untouched. A null pValue with a sufficient length
    // succeeds and gives just the size.
    if (pLength != nullptr && !_put(pLength, needed)) {
      code = QXERROR_INVALID_ADDRESS;
    } else if (length < needed) {
      code = QXERROR_NO_MEMORY;
    } else if (pValue != nullptr && nt::copyToUser(pValue, value.c_str(), size_t(needed)) != 0) {
      code = QXERROR_INVALID_ADDRESS;
    }
  }
  return _failed(code, flags, function, __LINE__);
}

}  // namespace

int QX_openXmlFile(int32_t* phXmlFile, int32_t hPartition, const char* pFileName, int32_t flags) {
  const bool quiet = _quiet(flags);
  // The name is copied in, bounded, before anything reads it.
  char name[kMaxXmlPath] = {};
  UserTextResult copied = UserTextResult::kCopied;
  // A null pFileName skips the copy and leaves the name empty. The result is kept and judged
  // further down, after the parameter and partition checks.
  if (pFileName != nullptr) copied = _copyUserText(pFileName, name, kMaxXmlPath);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_openXmlFile(phXmlFile=%p, hPartition=%04x, pFileName=\"%s\", flags=%d)",
            static_cast<void*>(phXmlFile), unsigned(hPartition), name, int(flags));
  if (!quiet) {
    if (phXmlFile == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phXmlFile' (phXmlFile == null)",
                  __LINE__);
    // An empty name is refused here only if the copy succeeded; a copy that failed has its own
    // error below.
    if (pFileName == nullptr || (copied == UserTextResult::kCopied && name[0] == 0))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'pFileName' (pFileName == null || *pFileName == '", __LINE__);
  }
  // Held for the call: the file is read from it.
  _HandleRef partition;
  // 0 means that no partition was given and is passed on as it is; any other value must resolve to
  // an object.
  if (hPartition != 0) {
    partition = _referenceHandle(hPartition);
    if (partition.get() == nullptr) {
      const int32_t invalid = qxErrorCode(QXERROR_INVALID_HANDLE, 2);
      return quiet ? invalid : _bad(invalid, "Invalid handle for 2nd parameter 'hPartition'", __LINE__);
    }
  }
  if (copied == UserTextResult::kBadAddress) return QXERROR_INVALID_ADDRESS;
  if (copied == UserTextResult::kTooLong) return _failed(QXERROR_NAME_TOO_LONG, flags, "QX_openXmlFile", __LINE__);
  _Held<KrnlXmlFile> object;
  // QXF_NO_CHECK applies to this call alone and is taken out before the flags reach the object.
  const uint32_t kept = uint32_t(flags) & ~QXF_NO_CHECK;
  uint8_t* noBytes = nullptr;
  // The path is filled in and the bytes are null with length 0; the buffer variant passes an empty
  // path and its own bytes instead.
  int32_t code = _allocHandle(&object, _string<char>(), kept, hPartition, _string<char>(name), &noBytes, int32_t(0));
  code = _handOut(phXmlFile, object, code);
  return _failed(code, flags, "QX_openXmlFile", __LINE__);
}

int QX_openXmlFileFromBuffer(int32_t* phXmlFile, void* pBuffer, int32_t size, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_openXmlFileFromBuffer(phXmlFile=%p, pBuffer=%p, size=%d, flags=%d)",
            static_cast<void*>(phXmlFile), pBuffer, int(size), int(flags));
  if (!quiet) {
    if (phXmlFile == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phXmlFile' (phXmlFile == null)",
                  __LINE__);
    if (pBuffer == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)",
                  __LINE__);
  }
  _Held<KrnlXmlFile> object;
  int32_t code = 0;
  // Tested even with QXF_NO_CHECK. The error still runs through _handOut, so the caller's handle
  // becomes 0.
  if (size > kMaxXmlTextBytes) {
    // Refused before a byte is copied.
    _logWarning("XML text is too large (%d bytes)", int(size));
    code = _reportError(QXERROR_BAD_VALUE, "Could not parse XML file", kSource, __LINE__);
  } else {
    // A negative size is treated as an empty text.
    const int32_t length = size > 0 ? size : 0;
    _ApiInBuffer copy(pBuffer, length);
    if (copy.faulted()) {
      // The fault is tested before the missing buffer, so an unreadable address is not reported as
      // a lack of memory.
      code = QXERROR_INVALID_ADDRESS;
    } else if (copy.buffer == nullptr && pBuffer != nullptr) {
      code = _reportError(QXERROR_NO_MEMORY, "Failed to allocate XML text", kSource, __LINE__);
    } else {
      // take moves the copy out of its wrapper, so the text can outlive this call. _allocHandle
      // gets the address of the pointer, and a pointer that is still set afterwards means the
      // block has to be freed here.
      auto* bytes = static_cast<uint8_t*>(copy.take());
      const uint32_t kept = uint32_t(flags) & ~QXF_NO_CHECK;
      code = _allocHandle(&object, _string<char>(), kept, int32_t(0), _string<char>(), &bytes, length);
      // Still here when no object was made to take it over.
      if (bytes != nullptr) _freeBlock(bytes);
    }
  }
  code = _handOut(phXmlFile, object, code);
  return _failed(code, flags, "QX_openXmlFileFromBuffer", __LINE__);
}

int QX_closeXmlFile(int32_t hXmlFile, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_closeXmlFile(hXmlFile=%04x, flags=%d)", unsigned(hXmlFile), int(flags));
  int32_t code = 0;
  // The hold keeps the object alive while terminate runs. A call that finds the flag already set
  // still returns 0.
  _Held<KrnlXmlFile> object = _xmlFileOf(hXmlFile, flags, &code, __LINE__);
  if (object == nullptr) return code;
  // Of two closes that found the handle at once only the first closes it.
  if (__atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) == 0) object->terminate();
  return 0;
}

int QX_enumXmlElements(int32_t hXmlFile, int32_t id, int32_t index, int32_t* pId, char* pName, int32_t flags) {
  return _enumerate("QX_enumXmlElements", false, hXmlFile, id, index, pId, pName, flags);
}

int QX_enumXmlAttributes(int32_t hXmlFile, int32_t id, int32_t index, int32_t* pId, char* pName, int32_t flags) {
  return _enumerate("QX_enumXmlAttributes", true, hXmlFile, id, index, pId, pName, flags);
}

int QX_getXmlAttribute(int32_t hXmlFile, int32_t id, char* pValue, int32_t length, int32_t* pLength, int32_t flags) {
  return _getValue("QX_getXmlAttribute", false, hXmlFile, id, pValue, length, pLength, flags);
}

int QX_getXmlContent(int32_t hXmlFile, int32_t id, char* pContent, int32_t length, int32_t* pLength, int32_t flags) {
  return _getValue("QX_getXmlContent", true, hXmlFile, id, pContent, length, pLength, flags);
}

int QX_getXmlInfo(int32_t hXmlFile, int32_t id, QXXmlInfo* pInfo, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_getXmlInfo(hXmlFile=%04x, id=%d, pInfo=%p, flags=%d)", unsigned(hXmlFile), int(id),
            static_cast<void*>(pInfo), int(flags));
  // Repeats the handle test of _xmlFileOf so that a bad first parameter is reported before
  // anything about pInfo.
  if (!quiet && hXmlFile == QX_INVALID_HANDLE)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                "Bad value for 1st parameter 'hXmlFile' (hXmlFile == QX_INVALID_HANDLE)", __LINE__);
  if (!quiet && pInfo == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'pInfo' (pInfo == null)",
                __LINE__);
  // The record goes both ways: the caller's structSize has to be copied in before it can be
  // checked, and the filled record is copied out at the end.
  _ApiInOutBuffer record(pInfo, sizeof(QXXmlInfo));
  if (record.faulted()) return QXERROR_INVALID_ADDRESS;
  // The size must match exactly, so a caller built with another layout of QXXmlInfo is turned away
  // before info fills the record.
  if (!quiet && pInfo != nullptr && pInfo->structSize != int32_t(sizeof(QXXmlInfo)))
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                "Member 'structSize' in QXXmlInfo must be set correctly for 3rd parameter 'pInfo' or kernel version "
                "too old",
                __LINE__);
  int32_t code = 0;
  _Held<KrnlXmlFile> object = _xmlFileOf(hXmlFile, flags, &code, __LINE__);
  if (object == nullptr) return code;
  // A null pInfo gets this far only with QXF_NO_CHECK. It is tested after the handle, so an
  // invalid handle is the error returned when both are wrong.
  if (record.callerPointer == nullptr) return QXERROR_INVALID_ADDRESS;
  code = object->info(id, pInfo);
  if (code == 0 && !record.copyBack()) code = QXERROR_INVALID_ADDRESS;
  return _failed(code, flags, "QX_getXmlInfo", __LINE__);
}

// Ties each call to its dispatch code. A new call in this API needs its own entry here to be
// reached by code.
void _registerXmlFileApi() {
  _registerDispatchEntry(QXCODE_QX_openXmlFile, &QX_openXmlFile);
  _registerDispatchEntry(QXCODE_QX_openXmlFileFromBuffer, &QX_openXmlFileFromBuffer);
  _registerDispatchEntry(QXCODE_QX_closeXmlFile, &QX_closeXmlFile);
  _registerDispatchEntry(QXCODE_QX_enumXmlElements, &QX_enumXmlElements);
  _registerDispatchEntry(QXCODE_QX_enumXmlAttributes, &QX_enumXmlAttributes);
  _registerDispatchEntry(QXCODE_QX_getXmlAttribute, &QX_getXmlAttribute);
  _registerDispatchEntry(QXCODE_QX_getXmlContent, &QX_getXmlContent);
  _registerDispatchEntry(QXCODE_QX_getXmlInfo, &QX_getXmlInfo);
}

}  // namespace QXC
