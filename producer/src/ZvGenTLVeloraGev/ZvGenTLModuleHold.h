// A module held for the length of one call: while any hold on it lives, a
// close from another thread waits before the module can be destroyed.
#pragma once

#include "ZvGenTLModuleList.h"

#include <cstddef>
#include <utility>

template <typename Module>
class ZvGenTLModuleHold {
 public:
  ZvGenTLModuleHold() = default;
  // held is the registry's hold on module (the same object), taken by the list.
  ZvGenTLModuleHold(ZvGenTLModuleList* list, ZvGenTLModuleBase* held, Module* module)
      : list_(list), held_(held), module_(module) {}
  ~ZvGenTLModuleHold() { reset(); }
  ZvGenTLModuleHold(ZvGenTLModuleHold&& other) noexcept
      : list_(other.list_), held_(std::exchange(other.held_, nullptr)), module_(std::exchange(other.module_, nullptr)) {}
  ZvGenTLModuleHold& operator=(ZvGenTLModuleHold&& other) noexcept {
    if (this != &other) {
      reset();
      list_ = other.list_;
      held_ = std::exchange(other.held_, nullptr);
      module_ = std::exchange(other.module_, nullptr);
    }
    return *this;
  }
  ZvGenTLModuleHold(const ZvGenTLModuleHold&) = delete;
  ZvGenTLModuleHold& operator=(const ZvGenTLModuleHold&) = delete;

  Module* get() const { return module_; }
  Module* operator->() const { return module_; }
  bool operator==(std::nullptr_t) const { return module_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return module_ != nullptr; }

  void reset() {
    if (held_ != nullptr) list_->Release(held_);
    held_ = nullptr;
    module_ = nullptr;
  }

 private:
  ZvGenTLModuleList* list_ = nullptr;
  ZvGenTLModuleBase* held_ = nullptr;
  Module* module_ = nullptr;
};
