// The library state behind the exports: the handle registry (every module
// that is currently a valid handle) and the last error of each thread.
#pragma once

#include "ZvGenTLModuleList.h"
#include "ZvString.h"
#include "include/QnGenTL.h"

#include <memory>
#include <mutex>
#include <vector>

class ZvGenTLEvent;

struct ZvGenTLLastError {
  uint32_t threadId;
  GC_ERROR code;
  ZvString text;
};

class ZvGenTLLastErrorTable {
 public:
  void Set(uint32_t threadId, GC_ERROR code, ZvString text);
  // False when the thread has had no failure.
  bool Get(uint32_t threadId, ZvGenTLLastError* entry) const;

 private:
  mutable std::mutex lock_;
  std::vector<ZvGenTLLastError> entries_;
};

class ZvGenTLController {
 public:
  virtual ~ZvGenTLController();

  static const char* _errorText(GC_ERROR code);

  void RegisterModule(ZvGenTLModuleBase* module);
  void UnregisterModule(ZvGenTLModuleBase* module);
  void SetLastError(GC_ERROR code);
  GC_ERROR GetLastError(GC_ERROR* code, char* text, size_t* size);

  // A registered module of any kind at that address.
  ZvGenTLModuleBase* FindModule(const void* handle);
  // The event object at that address in a registered module's event list.
  std::shared_ptr<ZvGenTLEvent> FindEvent(const void* handle);

 protected:
  ZvGenTLModuleList registry_;
  ZvGenTLLastErrorTable lastErrors_;
};
