// A locked list of module objects it does not own: the handle registry and
// the child registries of the modules.
#pragma once

#include "ZvString.h"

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

 private:
  mutable std::mutex lock_;
  std::vector<ZvGenTLModuleBase*> modules_;
};
