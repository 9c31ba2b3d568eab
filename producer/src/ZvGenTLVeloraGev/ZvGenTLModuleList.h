// A locked list of module objects it does not own: the handle registry and
// the child registries of the modules. The registry also keeps the holds of
// the calls that are in a module, which a remover waits out.
#pragma once

#include "ZvString.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

class ZvGenTLModuleBase;

class ZvGenTLModuleList {
 public:
  bool Add(ZvGenTLModuleBase* module);
  // With destroy, the modules themselves are destroyed too.
  void Clear(bool destroy);
  ZvGenTLModuleBase* Find(const void* address, bool remove);
  ZvGenTLModuleBase* FindOfType(const void* address, const ZvString& type, bool remove);
  ZvGenTLModuleBase* FindByID(const ZvString& id, bool remove);
  ZvGenTLModuleBase* At(size_t index, bool remove);
  unsigned Count() const;

  // Finds the module at that address (of that type when one is given) and
  // holds it in one step; null when there is none. Each hold is released once.
  ZvGenTLModuleBase* Hold(const void* address, const ZvString* type);
  ZvGenTLModuleBase* HoldAt(size_t index);
  void Release(ZvGenTLModuleBase* module);
  // Waits until no thread but the calling one holds the module (or any
  // module): a call that closes its own module does not wait for itself.
  void WaitUntilReleased(const void* module);
  void WaitUntilAllReleased();

 private:
  ZvGenTLModuleBase* _holdLocked(ZvGenTLModuleBase* module);
  unsigned _heldByThisThread(const void* module) const;

  mutable std::mutex lock_;
  std::condition_variable released_;
  std::vector<ZvGenTLModuleBase*> modules_;
  // Holds by module; they outlive the module's removal from the list.
  std::map<const void*, unsigned> holds_;
};
