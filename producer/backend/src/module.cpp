// The one module implementation and the listener wrapper.
#include "nxi/module.h"

#include "nxi/exceptions.h"
#include "nxi/featuremanager.h"

#include <cstdio>
#include <cstring>

namespace NXI {

void EventListenerWrapper::onEvent(int32_t type, ModuleInterface* module, CallbackUserData* userData) {
  // notify catches this, so an empty function doesn't keep other listeners from the event.
  if (!m_function) throw std::bad_function_call();
  m_function(type, module, userData);
}

// The feature manager starts with device 0 and gets the real one from setNativeHandle.
Module::Module(int32_t level, std::string name)
    : m_level(level), m_name(std::move(name)), m_featureManager(std::make_shared<FeatureManagerVelora>(0)) {}

Module::~Module() {
  std::lock_guard guard(m_mutex);
  if (!m_listeners.empty())
    std::printf("Module: There are registered listeners remaining on destruction (module type: %d)\n", m_level);
  for (auto& [type, data] : m_eventData) {
    // Taking and releasing the lock waits for a reader that still holds the record, before the
    // record is freed below.
    data->mutex.lock();
    data->mutex.unlock();
  }
  m_eventData.clear();
  m_featureManager.reset();
}

// Creates the record on first use. The caller must hold m_mutex. Records are held by pointer, so
// their addresses stay valid while the map grows.
EventData* Module::_eventDataOf(int32_t type) {
  auto& slot = m_eventData[type];
  if (!slot) {
    slot = std::make_unique<EventData>();
    slot->type = type;
  }
  return slot.get();
}

void Module::registerListener(int32_t type, std::shared_ptr<IEventListener> listener, CallbackUserData* userData) {
  std::lock_guard guard(m_mutex);
  if (type == NXI_EVT_NEWIMAGEDATA && m_level != NXI_STREAM_MODULE)
    throw InvalidParameterException("NXI_EVT_NEWIMAGEDATA event can only be registered on Data Stream module!");
  // Created now, so getEventData works for this type even before its first event.
  _eventDataOf(type);
  Listeners& listeners = m_listeners[type];
  if (listeners.count(listener.get()) != 0) throw InvalidParameterException("Event type already registered!");
  // Read before the move below, which would leave listener empty.
  IEventListener* key = listener.get();
  listeners.emplace(key, std::make_pair(std::move(listener), userData));
}

void Module::unregisterListener(int32_t type, std::shared_ptr<IEventListener> listener) {
  std::lock_guard guard(m_mutex);
  auto it = m_listeners.find(type);
  if (it == m_listeners.end()) return;
  it->second.erase(listener.get());
  // Empty types are removed so that the destructor's warning means a listener is really left.
  if (it->second.empty()) m_listeners.erase(it);
}

// The pointer is borrowed and the module keeps ownership. A reader should hold the record's own
// mutex, since storeEventData rewrites the record under it.
void Module::getEventData(int32_t type, EventData** out) {
  if (out == nullptr || (m_level != NXI_STREAM_MODULE && type == NXI_EVT_NEWIMAGEDATA))
    throw InvalidParameterException(
        "Invalid parameter: !dataOut || (m_level != NXI_STREAM_MODULE && type == NXI_EVT_NEWIMAGEDATA)");
  std::lock_guard guard(m_mutex);
  auto it = m_eventData.find(type);
  if (it == m_eventData.end()) throw NotFoundException("No event data for requested type available!");
  *out = it->second.get();
}

std::string Module::getName() {
  std::lock_guard guard(m_mutex);
  return m_name;
}

void Module::setName(std::string name) {
  std::lock_guard guard(m_mutex);
  m_name = std::move(name);
}

std::shared_ptr<FeatureManagerInterface> Module::getFeatureManager() {
  std::lock_guard guard(m_mutex);
  return m_featureManager;
}

uint64_t Module::nativeHandle() {
  std::lock_guard guard(m_mutex);
  return m_nativeHandle;
}

void Module::setNativeHandle(uint64_t handle) {
  std::lock_guard guard(m_mutex);
  m_nativeHandle = handle;
  if (m_featureManager) m_featureManager->setDevice(int32_t(handle));
}

// Keeps only the latest event of a type. The payload is copied, so callers can pass a local. The
// module lock is taken before the record lock, so code holding a record must not call a module
// method that locks.
void Module::storeEventData(int32_t type, uint64_t id, const void* payload, uint64_t size) {
  std::lock_guard guard(m_mutex);
  EventData* data = _eventDataOf(type);
  std::lock_guard record(data->mutex);
  data->id = id;
  data->payload.assign(static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + size);
  data->size = size;
}

void Module::notify(int32_t type, ModuleInterface* module) {
  // Listeners are called from a copy, without the lock, so they may register, unregister or read
  // event data. The copied pointers keep a listener alive, and one unregistered meanwhile may
  // still get this event.
  Listeners snapshot;
  {
    std::lock_guard guard(m_mutex);
    auto it = m_listeners.find(type);
    if (it == m_listeners.end()) return;
    snapshot = it->second;
  }
  for (auto& [key, entry] : snapshot) {
    std::shared_ptr<IEventListener> held = entry.first;
    try {
      held->onEvent(type, module, entry.second);
    } catch (const std::exception&) {
      // One failing listener does not keep the others from their event.
    }
  }
}

}  // namespace NXI
