/*
 * Holds the port values, URLs, register description and events of one module, all guarded by the
 * module's recursive lock. A subclass fills the port side through _setupPort, and the information
 * calls copy a value under the lock and write it to the caller's buffer after releasing it.
 * Stacked access is built on the subclass's ReadPort and WritePort. Events are shared pointers
 * whose raw address serves as the handle, so registering, looking up and removing them all work on
 * the same list.
 */
#include "ZvGenTLModuleBase.h"

#include "ZvGenTLEvent.h"
#include "ZvGenTLHelpers.h"
#include "ZvGenTLInfo.h"
#include "ZvGenTLLog.h"

#include <algorithm>
#include <cstring>

ZvGenTLModuleBase::ZvGenTLModuleBase(ZvString id, ZvGenTLModuleBase* parent) : parent_(parent), id_(std::move(id)) {}

ZvGenTLModuleBase::~ZvGenTLModuleBase() {
  std::vector<std::shared_ptr<ZvGenTLEvent>> events;
  {
    std::lock_guard guard(lock_);
    // The list is emptied under the lock but the events are killed after it is released, so no
    // waiting thread is woken while this lock is held.
    events.swap(events_);
  }
  // A consumer thread still waiting on one of them returns GC_ERR_ABORT.
  for (auto& event : events) event->EventKill();
}

void ZvGenTLModuleBase::_setupPort(const char* module, const char* portName, int resourceId, const char* fileName) {
  HMODULE instance = ZvLibraryInstance();
  std::lock_guard guard(lock_);
  portID_ = kZvPortID;
  portVendor_ = kZvVendor;
  portModel_ = kZvModel;
  portTLType_ = kZvTLType;
  portModule_ = module;
  portName_ = portName;
  portVersion_ = FileVersionText(instance);
  // Without a resource the port keeps its initial flags: big endian, neither readable nor
  // writable, until _setAccess changes them.
  if (resourceId == 0) return;
  size_t size = 0;
  // The first call, with no buffer, yields the size and the second fills the text. If either
  // fails, the description, URLs and flags keep their former values, though the port texts above
  // are already set.
  if (!LoadXmlResource(instance, resourceId, "XML", nullptr, &size)) return;
  std::vector<char> text(size + 1, '\0');
  if (!LoadXmlResource(instance, resourceId, "XML", text.data(), &size)) return;
  descriptionFileName_ = fileName;
  description_ = std::move(text);
  descriptionSize_ = size;
  // Address and size are hexadecimal without a prefix: a file a.xml of 4660 bytes gives
  // "local:a.xml;10000;1234".
  urls_ = {ZvStringFormat("local:%s;%X;%llX", fileName, static_cast<unsigned>(kZvDescriptionAddress),
                          static_cast<unsigned long long>(size))};
  littleEndian_ = 1;
  bigEndian_ = 0;
  accessRead_ = 1;
  accessWrite_ = 1;
}

// Copying starts at the first byte of the description. With 100 bytes stored and a size of 4, 4
// bytes are copied; with no description nothing is copied and the result is still success.
GC_ERROR ZvGenTLModuleBase::_readDescription(void* buffer, const size_t* size) const {
  std::lock_guard guard(lock_);
  size_t count = std::min<uint64_t>(descriptionSize_, *size);
  if (count != 0) std::memcpy(buffer, description_.data(), count);
  return GC_ERR_SUCCESS;
}

bool ZvGenTLModuleBase::_isOpen(const uint8_t& opened) const {
  std::lock_guard guard(lock_);
  return opened != 0;
}

// The flag is tested and cleared under one lock, so of two threads closing the same module just
// one gets true and goes on with the close.
bool ZvGenTLModuleBase::_markClosed(uint8_t& opened, const char* name) {
  std::lock_guard guard(lock_);
  if (opened == 0) {
    ZV_LOG(kZvLogError, name, "%s GC_ERR_ERROR", name);
    return false;
  }
  opened = 0;
  return true;
}

void ZvGenTLModuleBase::_setAccess(bool read, bool write, bool bigEndian) {
  std::lock_guard guard(lock_);
  accessRead_ = read ? 1 : 0;
  accessWrite_ = write ? 1 : 0;
  bigEndian_ = bigEndian ? 1 : 0;
  // The two byte order flags are kept opposite to each other.
  littleEndian_ = bigEndian ? 0 : 1;
}

GC_ERROR ZvGenTLModuleBase::ReadPortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* count) {
  if (entries == nullptr || count == nullptr) return GC_ERR_INVALID_PARAMETER;
  for (size_t i = 0; i < *count; ++i) {
    // ReadPort gets a copy of the size, so a count it changes does not reach the caller's entry.
    // Entries run in order and the first failure ends the call, with the earlier buffers already
    // filled.
    size_t size = entries[i].Size;
    GC_ERROR result = ReadPort(entries[i].Address, entries[i].pBuffer, &size);
    if (result != GC_ERR_SUCCESS) return result;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGenTLModuleBase::WritePortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* count) {
  if (entries == nullptr || count == nullptr) return GC_ERR_INVALID_PARAMETER;
  for (size_t i = 0; i < *count; ++i) {
    size_t size = entries[i].Size;
    GC_ERROR result = WritePort(entries[i].Address, entries[i].pBuffer, &size);
    // Writes made before the failing entry stay in effect; nothing is rolled back.
    if (result != GC_ERR_SUCCESS) return result;
  }
  return GC_ERR_SUCCESS;
}

// Serves the first URL alone; GetPortURLInfo reaches the others by index. A URL of 22 characters
// is handed on as 24 bytes.
GC_ERROR ZvGenTLModuleBase::GetPortURL(char* buffer, size_t* size) {
  if (size == nullptr) return GC_ERR_INVALID_PARAMETER;
  ZvString url;
  {
    std::lock_guard guard(lock_);
    if (urls_.empty()) return GC_ERR_INVALID_INDEX;
    url = urls_.front();
  }
  // The URL text and two zero bytes.
  std::vector<char> value(static_cast<size_t>(url.Length()) + 2, '\0');
  std::memcpy(value.data(), url.c_str(), static_cast<size_t>(url.Length()));
  return WriteInfoBuffer(value.data(), value.size(), nullptr, buffer, size);
}

GC_ERROR ZvGenTLModuleBase::GetPortInfo(PORT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size) {
  if (type == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  // This runs before the command is looked at, so it also happens for a command that ends in
  // GC_ERR_NOT_IMPLEMENTED.
  ZeroInfoBuffer(buffer, size);
  ZvString text;
  uint8_t flag = 0;
  bool isText = true;
  {
    std::lock_guard guard(lock_);
    switch (command) {
      case PORT_INFO_ID: text = portID_; break;
      case PORT_INFO_VENDOR: text = portVendor_; break;
      case PORT_INFO_MODEL: text = portModel_; break;
      case PORT_INFO_TLTYPE: text = portTLType_; break;
      case PORT_INFO_MODULE: text = portModule_; break;
      case PORT_INFO_VERSION: text = portVersion_; break;
      case PORT_INFO_PORTNAME: text = portName_; break;
      case PORT_INFO_LITTLE_ENDIAN: flag = littleEndian_; isText = false; break;
      case PORT_INFO_BIG_ENDIAN: flag = bigEndian_; isText = false; break;
      case PORT_INFO_ACCESS_READ: flag = accessRead_; isText = false; break;
      case PORT_INFO_ACCESS_WRITE: flag = accessWrite_; isText = false; break;
      case PORT_INFO_ACCESS_NA: flag = accessNA_; isText = false; break;
      case PORT_INFO_ACCESS_NI: flag = accessNI_; isText = false; break;
      default: return GC_ERR_NOT_IMPLEMENTED;
    }
  }
  return isText ? WriteInfoString(text, type, buffer, size) : WriteInfoBool8(flag != 0, type, buffer, size);
}

GC_ERROR ZvGenTLModuleBase::GetNumPortURLs(uint32_t* count) {
  if (count == nullptr) return GC_ERR_INVALID_PARAMETER;
  std::lock_guard guard(lock_);
  *count = static_cast<uint32_t>(urls_.size());
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGenTLModuleBase::GetPortURLInfo(uint32_t index, URL_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                           size_t* size) {
  if (type == nullptr || size == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (command != URL_INFO_URL) return GC_ERR_NOT_IMPLEMENTED;
  ZvString url;
  {
    std::lock_guard guard(lock_);
    // The index counts from 0, so with one URL just index 0 is valid and an empty list refuses any
    // index.
    if (index >= urls_.size()) return GC_ERR_INVALID_INDEX;
    url = urls_[index];
  }
  return WriteInfoString(url, type, buffer, size);
}

// Replaces the whole list, including the "local:" URL that _setupPort made; the stored description
// itself stays.
void ZvGenTLModuleBase::SetURLs(std::vector<ZvString> urls) {
  std::lock_guard guard(lock_);
  urls_ = std::move(urls);
}

ZvString ZvGenTLModuleBase::GetID() const {
  std::lock_guard guard(lock_);
  return id_;
}

ZvString ZvGenTLModuleBase::GetModuleType() const {
  std::lock_guard guard(lock_);
  return portModule_;
}

GC_ERROR ZvGenTLModuleBase::RegisterEvent(EVENT_TYPE type, EVENT_HANDLE* handle) {
  if (!IsEventTypeSupported(type)) return GC_ERR_NOT_IMPLEMENTED;
  // The duplicate check and the insertion share one lock, so two threads cannot both register the
  // same type.
  std::lock_guard guard(lock_);
  for (auto& event : events_) {
    if (event->Type() == type) return GC_ERR_RESOURCE_IN_USE;
  }
  std::shared_ptr<ZvGenTLEvent> event = ZvGenTLEvent::Create(type);
  if (event == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The list's reference keeps the object alive, since the handle given out is a bare address that
  // owns nothing.
  events_.push_back(event);
  *handle = event.get();
  return GC_ERR_SUCCESS;
}

GC_ERROR ZvGenTLModuleBase::UnregisterEvent(EVENT_TYPE type) {
  if (!IsEventTypeSupported(type)) return GC_ERR_NOT_IMPLEMENTED;
  // The event leaves the list before it is killed, so FindEvent no longer finds it and a second
  // call gets GC_ERR_NOT_INITIALIZED.
  std::shared_ptr<ZvGenTLEvent> event = FindEventOfType(type, true);
  if (event == nullptr) return GC_ERR_NOT_INITIALIZED;
  // A waiting consumer returns GC_ERR_ABORT; the object goes with its last holder.
  event->EventKill();
  return GC_ERR_SUCCESS;
}

std::shared_ptr<ZvGenTLEvent> ZvGenTLModuleBase::FindEvent(const void* handle) const {
  std::lock_guard guard(lock_);
  for (auto& event : events_) {
    // The handle is compared and not dereferenced, so an unknown address simply yields null.
    if (event.get() == handle) return event;
  }
  return nullptr;
}

std::shared_ptr<ZvGenTLEvent> ZvGenTLModuleBase::FindEventOfType(EVENT_TYPE type, bool remove) {
  std::lock_guard guard(lock_);
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if ((*it)->Type() != type) continue;
    // The copy is taken before erase, which invalidates the iterator and drops the list's own
    // reference.
    std::shared_ptr<ZvGenTLEvent> event = *it;
    if (remove) events_.erase(it);
    return event;
  }
  return nullptr;
}
