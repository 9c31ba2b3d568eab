/*
 * Stores the last error of each thread and resolves raw handles against the registry of modules.
 * SetLastError files a code and its text under the calling thread's id, and GetLastError looks up
 * by that same id, so an error is seen only from the thread that stored it. Handle lookups consult
 * the registry, and an event handle is resolved by asking the registered modules in turn until one
 * knows it.
 */
#include "ZvGenTLController.h"

#include "ZvGenTLEvent.h"
#include "ZvGenTLModuleBase.h"
#include "win32/modules.h"

#include <cstring>

void ZvGenTLLastErrorTable::Set(uint32_t threadId, GC_ERROR code, ZvString text) {
  std::lock_guard guard(lock_);
  // A thread that already has a row gets it overwritten, so the table holds one row per thread id
  // with just the latest code.
  for (auto& entry : entries_) {
    if (entry.threadId != threadId) continue;
    entry.code = code;
    entry.text = std::move(text);
    return;
  }
  entries_.push_back({threadId, code, std::move(text)});
}

// Copies the row out under the lock, because a Set on another thread may grow the vector and move
// its rows. On a miss *entry keeps what the caller put there, which GetLastError relies on.
bool ZvGenTLLastErrorTable::Get(uint32_t threadId, ZvGenTLLastError* entry) const {
  std::lock_guard guard(lock_);
  for (const auto& e : entries_) {
    if (e.threadId != threadId) continue;
    *entry = e;
    return true;
  }
  return false;
}

ZvGenTLController::~ZvGenTLController() { registry_.Clear(false); }

const char* ZvGenTLController::_errorText(GC_ERROR code) {
  switch (code) {
    case GC_ERR_SUCCESS: return "No Error";
    case GC_ERR_ERROR: return "GC_ERR_ERROR";
    case GC_ERR_NOT_INITIALIZED: return "GC_ERR_NOT_INITIALIZED";
    case GC_ERR_NOT_IMPLEMENTED: return "GC_ERR_NOT_IMPLEMENTED";
    case GC_ERR_RESOURCE_IN_USE: return "GC_ERR_RESOURCE_IN_USE";
    case GC_ERR_ACCESS_DENIED: return "GC_ERR_ACCESS_DENIED";
    case GC_ERR_INVALID_HANDLE: return "GC_ERR_INVALID_HANDLE";
    case GC_ERR_INVALID_ID: return "GC_ERR_INVALID_ID";
    case GC_ERR_NO_DATA: return "GC_ERR_NO_DATA";
    case GC_ERR_INVALID_PARAMETER: return "GC_ERR_INVALID_PARAMETER";
    case GC_ERR_IO: return "GC_ERR_IO";
    case GC_ERR_TIMEOUT: return "GC_ERR_TIMEOUT";
    case GC_ERR_ABORT: return "GC_ERR_ABORT";
    case GC_ERR_INVALID_BUFFER: return "GC_ERR_INVALID_BUFFER";
    case GC_ERR_NOT_AVAILABLE: return "GC_ERR_NOT_AVAILABLE";
    case GC_ERR_INVALID_ADDRESS: return "GC_ERR_INVALID_ADDRESS";
    case GC_ERR_BUFFER_TOO_SMALL: return "GC_ERR_BUFFER_TOO_SMALL";
    case GC_ERR_INVALID_INDEX: return "GC_ERR_INVALID_INDEX";
    case GC_ERR_PARSING_CHUNK_DATA: return "GC_ERR_PARSING_CHUNK_DATA";
    case GC_ERR_INVALID_VALUE: return "GC_ERR_INVALID_VALUE";
    case GC_ERR_RESOURCE_EXHAUSTED: return "GC_ERR_RESOURCE_EXHAUSTED";
    case GC_ERR_OUT_OF_MEMORY: return "GC_ERR_OUT_OF_MEMORY";
    case GC_ERR_BUSY: return "GC_ERR_BUSY";
    case GC_ERR_CUSTOM_ID: return "GC_ERR_CUSTOM_ID";
    default: return "";
  }
}

void ZvGenTLController::RegisterModule(ZvGenTLModuleBase* module) { registry_.Add(module); }

void ZvGenTLController::UnregisterModule(ZvGenTLModuleBase* module) { registry_.Find(module, true); }

void ZvGenTLController::SetLastError(GC_ERROR code) { lastErrors_.Set(GetCurrentThreadId(), code, _errorText(code)); }

GC_ERROR ZvGenTLController::GetLastError(GC_ERROR* code, char* text, size_t* size) {
  if (code == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Preset to success, so a thread without a row in the table reads back GC_ERR_SUCCESS and "No
  // Error".
  ZvGenTLLastError entry{0, GC_ERR_SUCCESS, ZvString(_errorText(GC_ERR_SUCCESS))};
  lastErrors_.Get(GetCurrentThreadId(), &entry);
  // Counts the terminator: "No Error" has 8 characters and needs 9 bytes.
  size_t needed = static_cast<size_t>(entry.text.Length()) + 1;
  // A null text asks for the size, but the code is delivered as well.
  if (text == nullptr) {
    *size = needed;
    *code = entry.code;
    return GC_ERR_SUCCESS;
  }
  if (*size < needed) return GC_ERR_BUFFER_TOO_SMALL;
  std::memcpy(text, entry.text.c_str(), needed);
  *size = needed;
  *code = entry.code;
  return GC_ERR_SUCCESS;
}

ZvGenTLModuleBase* ZvGenTLController::FindModule(const void* handle) {
  if (handle == nullptr) return nullptr;
  return registry_.Find(handle, false);
}

std::shared_ptr<ZvGenTLEvent> ZvGenTLController::FindEvent(const void* handle) {
  if (handle == nullptr) return nullptr;
  for (size_t i = 0; i < registry_.Count(); ++i) {
    ZvGenTLModuleBase* module = registry_.At(i, false);
    if (module == nullptr) continue;
    // The shared_ptr gives the caller a share in the event, so it outlives its removal from the
    // module while the caller holds it.
    if (auto event = module->FindEvent(handle)) return event;
  }
  return nullptr;
}
