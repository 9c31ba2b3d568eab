/*
 * Keeps named callback objects in the object manager and runs the routines registered on them.
 * Opening or creating an object hands the caller a reference, registering a routine adds a further
 * one, and a notification calls the routines in order of registration. The object manager counts
 * references and finds names, but the memory belongs to a single holder, which is emptied when a
 * new Windows instance is noticed. holderLock guards that holder, while each object's own lock
 * guards its registrations.
 */
#include "nt/callback.h"

#include "nt/object.h"
#include "nt/status.h"
#include "nt/system.h"

#include <memory>

struct CALLBACK_OBJECT {
  struct Registration {
    CALLBACK_OBJECT* object;
    PCALLBACK_FUNCTION routine;
    PVOID context;
  };
  bool allowMultiple = true;
  // Held across a notification, so that an unregistering driver never sees
  // its routine run after ExUnregisterCallback returned.
  std::recursive_mutex lock;
  // Held by pointer, because the address of a Registration is the handle a driver gets back and
  // must survive growth of the vector and removal of its neighbours.
  std::vector<std::unique_ptr<Registration>> registrations;
};

namespace nt {
namespace {

OBJECT_TYPE callbackObjectType{"Callback"};

constexpr const char16_t* kSetSystemTime = u"\\Callback\\SetSystemTime";
constexpr const char16_t* kPowerState = u"\\Callback\\PowerState";

// The callback objects of one Windows instance. Windows keeps a reference on
// its own two for as long as it runs; the memory of every object stays here
// until the next instance starts, because the object manager of an ended
// instance never destroys what was still referenced.
struct Holder {
  uint64_t generation = 0;
  Windows* windows = nullptr;
  std::vector<std::unique_ptr<CALLBACK_OBJECT>> objects;
};

std::mutex holderLock;
Holder holder;

// The guard parameter only makes callers show that they hold holderLock.
Holder& current(std::unique_lock<std::mutex>&) {
  Windows& w = windows();
  // A later instance may sit at the address of an earlier one, so the generation is compared as
  // well as the pointer. On a change the old objects are freed, and pointers to them or to their
  // registrations are dead from then on.
  if (holder.windows != &w || holder.generation != w.generation()) {
    holder.objects.clear();
    holder.windows = &w;
    holder.generation = w.generation();
  }
  return holder;
}

// Returns the object with its creation reference, or null when the name could not be entered. An
// empty path makes an unnamed object.
CALLBACK_OBJECT* make(std::u16string_view path, bool allowMultiple, Holder& h) {
  auto object = std::make_unique<CALLBACK_OBJECT>();
  object->allowMultiple = allowMultiple;
  CALLBACK_OBJECT* body = object.get();
  ObjectManager& objects = windows().objects();
  // The delete routine does nothing because the unique_ptr frees the memory; deleting here as well
  // would free it twice.
  objects.insert(body, &callbackObjectType, [](void*) {});
  if (!path.empty() && !NT_SUCCESS(objects.name(body, path))) {
    objects.dereference(body);
    return nullptr;
  }
  h.objects.push_back(std::move(object));
  return body;
}

// Windows' own objects exist from the start of the system; here they are
// made on first use, with the system's reference.
CALLBACK_OBJECT* systemObject(const char16_t* path) {
  std::unique_lock guard(holderLock);
  Holder& h = current(guard);
  NTSTATUS status;
  void* found = windows().objects().lookup(path, &callbackObjectType, &status);
  if (found != nullptr) {
    // The lookup's reference can go at once, since the system's own one from make still holds the
    // object. Callers therefore get a borrowed pointer.
    windows().objects().dereference(found);
    return static_cast<CALLBACK_OBJECT*>(found);
  }
  return make(path, true, h);
}

bool isSystemPath(const std::u16string& path) {
  const std::u16string upper = upcase(path);
  return upper == upcase(kSetSystemTime) || upper == upcase(kPowerState);
}

}  // namespace

// systemObject has released holderLock by the time the routines run, so a routine may itself call
// ExCreateCallback.
void notifySystemTimeChanged() { ExNotifyCallback(systemObject(kSetSystemTime), nullptr, nullptr); }

void notifyPowerTransition(bool leavingWorkingState) {
  ExNotifyCallback(systemObject(kPowerState), reinterpret_cast<PVOID>(PO_CB_SYSTEM_STATE_LOCK),
                   reinterpret_cast<PVOID>(uintptr_t(leavingWorkingState ? 0 : 1)));
}

size_t callbackRegistrations(const char16_t* path) {
  NTSTATUS status;
  void* found = windows().objects().lookup(path, &callbackObjectType, &status);
  if (found == nullptr) return 0;
  auto* object = static_cast<CALLBACK_OBJECT*>(found);
  size_t count;
  {
    std::lock_guard guard(object->lock);
    count = object->registrations.size();
  }
  windows().objects().dereference(found);
  return count;
}

}  // namespace nt

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, OBJECT_ATTRIBUTES* attributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
  if (callbackObject == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const std::u16string path = nt::fromCounted(attributes->ObjectName);
  // Makes a system object first, with several routines allowed, so that the lookup below finds it
  // whatever create and allowMultipleCallbacks say. This must come before holderLock is taken
  // below, because systemObject locks that non-recursive mutex itself.
  if (nt::isSystemPath(path)) nt::systemObject(nt::upcase(path) == nt::upcase(nt::kSetSystemTime)
                                                   ? nt::kSetSystemTime
                                                   : nt::kPowerState);
  nt::ObjectManager& objects = nt::windows().objects();
  NTSTATUS status;
  void* found = objects.lookup(path, &nt::callbackObjectType, &status);
  if (found != nullptr) {
    *callbackObject = static_cast<CALLBACK_OBJECT*>(found);
    return STATUS_SUCCESS;
  }
  if (!create) return status;
  std::unique_lock guard(nt::holderLock);
  CALLBACK_OBJECT* made = nt::make(path, allowMultipleCallbacks != FALSE, nt::current(guard));
  if (made == nullptr) return STATUS_OBJECT_NAME_COLLISION;
  *callbackObject = made;  // the creation's reference is the caller's
  return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION routine, PVOID context) {
  if (callbackObject == nullptr || routine == nullptr) return nullptr;
  std::lock_guard guard(callbackObject->lock);
  if (!callbackObject->allowMultiple && !callbackObject->registrations.empty()) return nullptr;
  callbackObject->registrations.push_back(
      std::make_unique<CALLBACK_OBJECT::Registration>(CALLBACK_OBJECT::Registration{callbackObject, routine, context}));
  // A registration keeps its object alive.
  ObReferenceObject(callbackObject);
  return callbackObject->registrations.back().get();
}

void ExUnregisterCallback(PVOID registration) {
  auto* entry = static_cast<CALLBACK_OBJECT::Registration*>(registration);
  if (entry == nullptr) return;
  // Read before the erase, which frees entry.
  CALLBACK_OBJECT* object = entry->object;
  {
    std::lock_guard guard(object->lock);
    for (auto it = object->registrations.begin(); it != object->registrations.end(); ++it) {
      if (it->get() == entry) {
        object->registrations.erase(it);
        break;
      }
    }
  }
  // Gives back the registration's reference only after the object's lock is released, as it may be
  // the last one.
  ObDereferenceObject(object);
}

void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2) {
  auto* object = static_cast<CALLBACK_OBJECT*>(callbackObject);
  if (object == nullptr) return;
  std::lock_guard guard(object->lock);
  // Goes by index and reads the size anew each time, because the recursive lock lets a routine
  // register another on the same object, and the growing vector would invalidate iterators. A
  // routine added this way is still called in this pass.
  for (size_t i = 0; i < object->registrations.size(); ++i) {
    CALLBACK_OBJECT::Registration* entry = object->registrations[i].get();
    entry->routine(entry->context, argument1, argument2);
  }
}
