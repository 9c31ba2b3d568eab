/*
 * Keeps raw module pointers in insertion order behind one mutex. The lookups scan for the first
 * match by address, address and type, or ID, and can take the entry out in the same locked step.
 * Removing an entry does not destroy the module; Clear does that when asked.
 */
#include "ZvGenTLModuleList.h"

#include "ZvGenTLModuleBase.h"

bool ZvGenTLModuleList::Add(ZvGenTLModuleBase* module) {
  if (module == nullptr) return false;
  std::lock_guard guard(lock_);
  modules_.push_back(module);
  return true;
}

void ZvGenTLModuleList::Clear(bool destroy) {
  std::vector<ZvGenTLModuleBase*> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(modules_);
  }
  // Destroyed outside the lock: a module's destructor may use other lists.
  if (destroy) {
    for (ZvGenTLModuleBase* module : taken) delete module;
  }
}

ZvGenTLModuleBase* ZvGenTLModuleList::Find(const void* address, bool remove) {
  std::lock_guard guard(lock_);
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    if (*it != address) continue;
    ZvGenTLModuleBase* found = *it;
    if (remove) modules_.erase(it);
    return found;
  }
  return nullptr;
}

ZvGenTLModuleBase* ZvGenTLModuleList::FindOfType(const void* address, const ZvString& type, bool remove) {
  std::lock_guard guard(lock_);
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    // The address is matched before the entry is dereferenced, so a foreign handle is not read.
    // GetModuleType then takes the module's lock inside the list's lock, which fixes the order as
    // list first, module second.
    if (*it != address || *it == nullptr) continue;
    if (!(*it)->GetModuleType().EqualsNoCase(type)) continue;
    ZvGenTLModuleBase* found = *it;
    if (remove) modules_.erase(it);
    return found;
  }
  return nullptr;
}

ZvGenTLModuleBase* ZvGenTLModuleList::FindByID(const ZvString& id, bool remove) {
  std::lock_guard guard(lock_);
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    if (*it == nullptr || !(*it)->GetID().EqualsNoCase(id)) continue;
    ZvGenTLModuleBase* found = *it;
    if (remove) modules_.erase(it);
    return found;
  }
  return nullptr;
}

ZvGenTLModuleBase* ZvGenTLModuleList::At(size_t index, bool remove) {
  std::lock_guard guard(lock_);
  if (index >= modules_.size()) return nullptr;
  ZvGenTLModuleBase* found = modules_[index];
  // Later entries move down: after removing index 0, the former index 1 is at 0.
  if (remove) modules_.erase(modules_.begin() + static_cast<ptrdiff_t>(index));
  return found;
}

unsigned ZvGenTLModuleList::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<unsigned>(modules_.size());
}
