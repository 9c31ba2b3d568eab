// The system service: the table of Windows driver objects and the system
// handlers.
#include "krnl0lib/frame/systemsvc.h"

#include "cpl/exception.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/process.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/rtl_string.h"
#include "qxapitable.h"

#include <cstring>

namespace QXC {

namespace {

// Keeps a table of referenced objects read by name from two Windows object directories, and a list
// of handlers whose signals are raised when a system event fires. getDriver(-1) fills the table
// and other indexes read it; rebuilding it, switching the service off or destroying it gives the
// references back. addHandler puts a handler on the list, and fireEvent walks the list under
// listMutex, refilling the one shared eventRecord for each match. A handler leaves the list
// through removeHandlers, a process-end event or its own destructor.
constexpr const char* kSource = "src/krnl0lib/frame/systemsvc";
constexpr ULONG kDirectoryBuffer = 512;
constexpr size_t kMaxName = 256;
constexpr int32_t kFireEventEntry = 83;

using QueryDirectory = NTSTATUS (*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);

// The directory-query routine of the running Windows, or null where it lacks it.
QueryDirectory _queryDirectoryRoutine() {
  // Where a Kernel exists its stored pointer is the answer, even a null one; the lookup by name
  // serves only the case without a Kernel.
  Kernel* kernel = _kernel();
  if (kernel != nullptr) return reinterpret_cast<QueryDirectory>(kernel->zwQueryDirectoryObject);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"ZwQueryDirectoryObject");
  return reinterpret_cast<QueryDirectory>(MmGetSystemRoutineAddress(&name));
}

// A UTF-16 path the Windows calls take; a path that does not fit raises the
// driver's exception.
struct WidePath {
  WCHAR text[kMaxName];
  UNICODE_STRING counted;

  // The name comes with a length and needs no terminator of its own. The terminator passes through
  // put() too, so at most 255 characters fit: after the 8 of "\Driver\" a name may have 247.
  // counted points into text, so a copied WidePath would still refer to the first one's buffer.
  WidePath(const char16_t* prefix, const WCHAR* name, size_t nameLength) {
    size_t n = 0;
    for (const char16_t* p = prefix; *p != 0; ++p) put(n++, *p);
    for (size_t i = 0; i < nameLength; ++i) put(n++, name[i]);
    put(n, 0);
    RtlInitUnicodeString(&counted, text);
  }
  void put(size_t at, WCHAR c) {
    if (at >= kMaxName) {
      SourcePosition position(kSource, __LINE__);
      XError error(QXERROR_INTERNAL, "Name too long for a Windows call");
      _throwError(position, error);
    }
    text[at] = c;
  }
};

}  // namespace

// ---- handlers ------------------------------------------------------------------------

SystemHandler::SystemHandler(uint32_t eventMask, KrnlObject* signal)
    : KrnlObject(kType, _string<char>("SystemHandler"), 0), eventMask(eventMask), signal(signal) {
  if (signal != nullptr) __atomic_add_fetch(&signal->useCount, 1, __ATOMIC_SEQ_CST);
}

SystemHandler::~SystemHandler() {
  // A handler whose process ended with bits other than the process-end ones
  // is closed by that process's cleaner; the list must not keep it.
  if (SystemSvc* service = SystemSvc::instance()) service->_forget(this);
  // The handler is off the list by now, so no fireEvent walk can reach the signal given up here.
  if (signal != nullptr) _uninstallSignal(signal);
}

// out needs room for 16 bytes; a null out is returned as it is and nothing is written.
void* SystemHandlerContext::getContext(void* out) {
  const uint32_t words[4] = {uint32_t(eventType), eventMask, uint32_t(ownerProcessId), uint32_t(processId)};
  if (out != nullptr) std::memcpy(out, words, sizeof words);
  return out;
}

uint64_t _callingProcessId() {
  Process* process = Process::current();
  return process != nullptr ? process->processId : uint64_t(uintptr_t(PsGetCurrentProcessId()));
}

// ---- the service -----------------------------------------------------------------------

SystemSvc::SystemSvc() : _SingleInstance<SystemSvc>(this) {
  // Null marks an empty entry, and _releaseObjects dereferences whatever is not null, so the table
  // must be cleared before its first use.
  std::memset(objects, 0, sizeof objects);
  if (Kernel* kernel = _kernel()) {
    // The entry is a static function that looks the service up on every call, so it holds no
    // pointer to this object.
    kernel->registerDispatch(QX_API_CODE_CLASSIC(kFireEventEntry), new ClassicDispatchEntry(&_fireEventEntry));
  }
}

int SystemSvc::_fireEventEntry(QXCallBlock* block) {
  SystemSvc* service = instance();
  if (service == nullptr) return QXERROR_NOT_IMPLEMENTED;
  service->fireEvent(uint32_t(block->words[1]), 0);
  return 0;
}

SystemSvc::~SystemSvc() {
  _releaseObjects();
  // The handlers are objects of their processes, which close them.
  handlers.clear();
  listMutex.release();
}

void SystemSvc::_forget(SystemHandler* handler) {
  // Only a request that returned true is paired with a release; the other methods that lock the
  // list do the same.
  bool held = listMutex.request(0);
  for (SystemHandler** it = handlers.begin(); it != handlers.end(); ++it) {
    if (*it != handler) continue;
    handlers.erase(it);
    break;
  }
  if (held) listMutex.release();
}

int32_t SystemSvc::activate(bool on) {
  // Switching on does not fill the table again; that takes a new getDriver(-1).
  if (!on) _releaseObjects();
  return Service::activate(on);
}

void SystemSvc::_releaseObjects() {
  for (void*& object : objects) {
    if (object == nullptr) continue;
    ObDereferenceObject(object);
    object = nullptr;
  }
}

bool SystemSvc::_addDirectory(const char16_t* directory, int32_t* filled) {
  UNICODE_STRING directoryName;
  RtlInitUnicodeString(&directoryName, directory);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &directoryName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(ZwOpenDirectoryObject(&handle, DIRECTORY_QUERY, &attributes))) return false;
  QueryDirectory query = _queryDirectoryRoutine();
  alignas(8) uint8_t buffer[kDirectoryBuffer];
  ULONG context = 0;
  bool first = true;
  // filled runs on across calls, so a second directory continues behind the first and both share
  // the limit of kTableSize entries.
  while (query != nullptr && *filled < kTableSize) {
    ULONG returned = 0;
    // Each call returns a single entry. Only the first restarts the scan; after that context
    // carries the position.
    NTSTATUS status = query(handle, buffer, sizeof buffer, TRUE, first ? TRUE : FALSE, &context, &returned);
    first = false;
    if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_ENTRIES) break;
    const auto* entry = reinterpret_cast<const OBJECT_DIRECTORY_INFORMATION*>(buffer);
    // The directory's own prefix and the entry's name make the object's path.
    WCHAR prefix[kMaxName];
    size_t n = 0;
    for (const char16_t* p = directory; *p != 0 && n + 2 < kMaxName; ++p) prefix[n++] = *p;
    // The loop above stops at 254 characters, which leaves room for this backslash and the
    // terminator.
    prefix[n++] = u'\\';
    prefix[n] = 0;
    WidePath path(prefix, entry->Name.Buffer, entry->Name.Length / sizeof(WCHAR));
    void* object = nullptr;
    // Only an object that could be referenced takes a slot, so the used entries follow each other
    // from 0 without gaps.
    if (NT_SUCCESS(ObReferenceObjectByName(&path.counted, OBJ_CASE_INSENSITIVE, nullptr, 0, nullptr, KernelMode,
                                           nullptr, &object)))
      objects[(*filled)++] = object;
  }
  ZwClose(handle);
  return true;
}

bool SystemSvc::getDriver(int32_t index, void** object) {
  // The old references go first because the slots are overwritten. With 120 objects from the first
  // directory, those of the second start at index 120.
  if (index == -1) {
    _releaseObjects();
    int32_t filled = 0;
    _addDirectory(u"\\Driver", &filled);
    return _addDirectory(u"\\FileSystem", &filled);
  }
  if (index < 0 || index >= kTableSize || objects[index] == nullptr) return false;
  // No reference is added for the caller: the table's own one keeps the object only until the next
  // rebuild or switch-off.
  if (object != nullptr) *object = objects[index];
  return true;
}

void SystemSvc::addHandler(SystemHandler* handler) {
  bool held = listMutex.request(0);
  handlers.append(handler);
  if (held) listMutex.release();
}

void SystemSvc::fireEvent(uint32_t event, uint64_t processId) {
  if (processId == 0) processId = _callingProcessId();
  bool held = listMutex.request(0);
  for (SystemHandler* handler : handlers) {
    if ((handler->eventMask & event) == 0 || handler->signal == nullptr) continue;
    Process* owner = handler->getOwner();
    eventRecord.eventMask = event;
    eventRecord.ownerProcessId = owner != nullptr ? owner->processId : 0;
    eventRecord.processId = processId;
    eventRecord.object = handler;
    eventRecord.signal = handler->signal;
    SignalSlot::signal(&eventRecord);
  }
  eventRecord.signal = nullptr;
  // Removal comes after the walk, so the handlers of the ending process still hear of its end.
  // Both bits go whichever one fired: a mask of 0x60 becomes 0 and its handler is closed, while
  // 0x61 becomes 1 and stays.
  if (event & kSystemEventProcessEnd) _removeHandlersLocked(kSystemEventProcessEnd, processId);
  if (held) listMutex.release();
}

void SystemSvc::removeHandlers(uint32_t bits, uint64_t processId) {
  if (processId == 0) processId = _callingProcessId();
  bool held = listMutex.request(0);
  _removeHandlersLocked(bits, processId);
  if (held) listMutex.release();
}

void SystemSvc::_removeHandlersLocked(uint32_t bits, uint64_t processId) {
  // A removal changes the list: the walk starts again at its head.
  for (bool restart = true; restart;) {
    restart = false;
    for (SystemHandler** it = handlers.begin(); it != handlers.end(); ++it) {
      SystemHandler* handler = *it;
      Process* owner = handler->getOwner();
      if (owner == nullptr || owner->processId != processId) continue;
      // Clearing the same bits again changes nothing, so handlers met a second time after a
      // restart are unaffected.
      handler->eventMask &= ~bits;
      if (handler->eventMask != 0) continue;
      // The handler leaves the list before its process gets it for cleaning, so the list never
      // holds one that is already queued.
      handlers.erase(it);
      handler->isClosed(true);
      owner->queueForCleaner(handler);
      restart = true;
      break;
    }
  }
}

}  // namespace QXC
