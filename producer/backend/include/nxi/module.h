// NXI modules: level, name, driver handle, feature manager, listeners and the
// latest event data per event type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace NXI {

// Gives every kind of module a common core for identity, driver handle, features and events.
// Events go through it in two steps: storeEventData records the id and payload for a type, then
// notify tells the listeners of that type, who can fetch the data with getEventData; the store has
// to come first. Concrete modules embed a Module, forward to it with NXI_FORWARD_MODULE and pass
// themselves to notify, so that listeners see the outer object and not the embedded one.
class FeatureManagerInterface;
class FeatureManagerVelora;
class ModuleInterface;

enum nxiEventType : int32_t { NXI_EVT_NEWIMAGEDATA = 0, NXI_EVT_ERROR = 1, NXI_EVT_STREAMEVENT = 2 };

// The levels returned by getLevel(). They are not contiguous, 4 has no constant here, so they do
// not suit use as a dense index.
constexpr int32_t NXI_BACKEND_MODULE = 1;
constexpr int32_t NXI_INTERFACE_MODULE = 2;
constexpr int32_t NXI_CAMERA_MODULE = 3;
constexpr int32_t NXI_STREAM_MODULE = 5;

// An id tells events of one type apart: the camera, for example, stores kCameraErrorEventId under
// NXI_EVT_ERROR.
constexpr uint64_t kCameraErrorEventId = 0xC265E874;
constexpr uint64_t kLossEventId = 0x3B1B1732;
constexpr uint64_t kStreamErrorEventId = 0x2D1064C5;

struct CallbackUserData;

// The mutex makes this type neither copyable nor movable, so it is passed around by pointer.
struct EventData {
  int32_t type = 0;
  uint64_t id = 0;
  std::vector<uint8_t> payload;
  uint64_t size = 0;
  std::mutex mutex;
};

class IEventListener {
 public:
  virtual ~IEventListener() = default;
  virtual void onEvent(int32_t type, ModuleInterface* module, CallbackUserData* userData) = 0;
};

// shared_from_this() works only once a shared_ptr owns the wrapper, so create it with
// std::make_shared and not on the stack. The owner pointer is kept as given and never freed by the
// class.
class EventListenerWrapper : public IEventListener, public std::enable_shared_from_this<EventListenerWrapper> {
 public:
  using Function = std::function<void(int32_t, ModuleInterface*, CallbackUserData*)>;
  EventListenerWrapper(Function function, void* owner, int32_t userValue)
      : m_function(std::move(function)), m_owner(owner), m_userValue(userValue) {}
  void onEvent(int32_t type, ModuleInterface* module, CallbackUserData* userData) override;
  void* owner() const { return m_owner; }
  int32_t userValue() const { return m_userValue; }

 private:
  Function m_function;
  void* m_owner;
  int32_t m_userValue;
  int32_t m_reserved = 0;
};

class ModuleInterface {
 public:
  virtual ~ModuleInterface() = default;
  virtual void registerListener(int32_t type, std::shared_ptr<IEventListener> listener, CallbackUserData* userData) = 0;
  virtual void unregisterListener(int32_t type, std::shared_ptr<IEventListener> listener) = 0;
  virtual void getEventData(int32_t type, EventData** out) = 0;
  virtual int32_t getLevel() = 0;
  virtual std::string getName() = 0;
  virtual std::shared_ptr<FeatureManagerInterface> getFeatureManager() = 0;
  // NXI_FORWARD_MODULE does not cover this one, so an embedding class has to define it itself, as
  // NetworkAdapterVelora does.
  virtual uint64_t nativeHandle() = 0;
};

class Module : public ModuleInterface {
 public:
  Module(int32_t level, std::string name);
  ~Module() override;
  // A copy would duplicate registrations and event data. A class that embeds a Module by value
  // becomes non-copyable with it.
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  void registerListener(int32_t type, std::shared_ptr<IEventListener> listener, CallbackUserData* userData) override;
  void unregisterListener(int32_t type, std::shared_ptr<IEventListener> listener) override;
  void getEventData(int32_t type, EventData** out) override;
  int32_t getLevel() override { return m_level; }
  std::string getName() override;
  std::shared_ptr<FeatureManagerInterface> getFeatureManager() override;
  uint64_t nativeHandle() override;

  void setNativeHandle(uint64_t handle);
  void setName(std::string name);
  void notify(int32_t type, ModuleInterface* module);
  // Replaces the event data of a type: id and payload.
  void storeEventData(int32_t type, uint64_t id, const void* payload, uint64_t size);

 private:
  using Listeners = std::map<IEventListener*, std::pair<std::shared_ptr<IEventListener>, CallbackUserData*>>;
  // std::mutex is not recursive: the caller already holds the lock, and taking it again in here
  // would deadlock.
  EventData* _eventDataOf(int32_t type);  // under m_mutex

  int32_t m_level;
  std::mutex m_mutex;
  // Within a type, listeners are keyed by object address, so a listener has at most one entry per
  // type and can be found again by its pointer. The shared_ptr in the value keeps the object
  // alive, which stops its address from being reused while it is a key. The user data is a plain
  // pointer that the registering side must keep valid.
  std::map<int32_t, Listeners> m_listeners;
  // Held through unique_ptr because EventData cannot move; its address also stays the same when
  // other types are added.
  std::map<int32_t, std::unique_ptr<EventData>> m_eventData;
  std::string m_name;
  uint64_t m_nativeHandle = 0;
  // Kept as the concrete type, which is what gives access to setDevice(); callers of
  // getFeatureManager() see only the interface.
  std::shared_ptr<FeatureManagerVelora> m_featureManager;
};

// Forwards the seven module operations to an embedded module.
#define NXI_FORWARD_MODULE(member)                                                                                    \
  void registerListener(int32_t type, std::shared_ptr<NXI::IEventListener> listener, NXI::CallbackUserData* userData) \
      override {                                                                                                      \
    member.registerListener(type, std::move(listener), userData);                                                     \
  }                                                                                                                   \
  void unregisterListener(int32_t type, std::shared_ptr<NXI::IEventListener> listener) override {                     \
    member.unregisterListener(type, std::move(listener));                                                             \
  }                                                                                                                   \
  void getEventData(int32_t type, NXI::EventData** out) override { member.getEventData(type, out); }                 \
  int32_t getLevel() override { return member.getLevel(); }                                                          \
  std::string getName() override { return member.getName(); }                                                         \
  std::shared_ptr<NXI::FeatureManagerInterface> getFeatureManager() override { return member.getFeatureManager(); }

}  // namespace NXI
