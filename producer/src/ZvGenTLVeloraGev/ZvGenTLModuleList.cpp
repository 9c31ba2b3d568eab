#include "ZvGenTLModuleList.h"

#include "ZvGenTLModuleBase.h"

#include <algorithm>
#include <utility>

namespace {

// The holds of the calling thread, by list and module.
thread_local std::vector<std::pair<const ZvGenTLModuleList*, const void*>> ownHolds;

}  // namespace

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
  if (remove) modules_.erase(modules_.begin() + static_cast<ptrdiff_t>(index));
  return found;
}

unsigned ZvGenTLModuleList::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<unsigned>(modules_.size());
}

ZvGenTLModuleBase* ZvGenTLModuleList::_holdLocked(ZvGenTLModuleBase* module) {
  ++holds_[module];
  ownHolds.emplace_back(this, module);
  return module;
}

unsigned ZvGenTLModuleList::_heldByThisThread(const void* module) const {
  return unsigned(std::count_if(ownHolds.begin(), ownHolds.end(), [&](const auto& hold) {
    return hold.first == this && (module == nullptr || hold.second == module);
  }));
}

ZvGenTLModuleBase* ZvGenTLModuleList::Hold(const void* address, const ZvString* type) {
  if (address == nullptr) return nullptr;
  std::lock_guard guard(lock_);
  for (ZvGenTLModuleBase* module : modules_) {
    if (module != address) continue;
    if (type != nullptr && !module->GetModuleType().EqualsNoCase(*type)) return nullptr;
    return _holdLocked(module);
  }
  return nullptr;
}

ZvGenTLModuleBase* ZvGenTLModuleList::HoldAt(size_t index) {
  std::lock_guard guard(lock_);
  if (index >= modules_.size() || modules_[index] == nullptr) return nullptr;
  return _holdLocked(modules_[index]);
}

void ZvGenTLModuleList::Release(ZvGenTLModuleBase* module) {
  {
    std::lock_guard guard(lock_);
    auto own = std::find(ownHolds.begin(), ownHolds.end(), std::pair<const ZvGenTLModuleList*, const void*>(this, module));
    if (own != ownHolds.end()) ownHolds.erase(own);
    auto it = holds_.find(module);
    if (it == holds_.end()) return;
    if (--it->second == 0) holds_.erase(it);
  }
  released_.notify_all();
}

void ZvGenTLModuleList::WaitUntilReleased(const void* module) {
  std::unique_lock guard(lock_);
  const unsigned mine = _heldByThisThread(module);
  released_.wait(guard, [&] {
    auto it = holds_.find(module);
    return (it == holds_.end() ? 0u : it->second) <= mine;
  });
}

void ZvGenTLModuleList::WaitUntilAllReleased() {
  std::unique_lock guard(lock_);
  const unsigned mine = _heldByThisThread(nullptr);
  released_.wait(guard, [&] {
    unsigned all = 0;
    for (const auto& [module, count] : holds_) all += count;
    return all <= mine;
  });
}
