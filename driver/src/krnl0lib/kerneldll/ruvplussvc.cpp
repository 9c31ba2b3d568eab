#include "krnl0lib/kerneldll/ruvplussvc.h"

namespace QXC {

PeFunction* CustomDriverDll::findOrdinal(uint32_t ordinal) const {
  if (ordinal == 0) return nullptr;
  for (const _Ptr<PeFunction>& record : exportSet) {
    if (uint32_t(record->ordinal) == ordinal) return record.get();
  }
  return nullptr;
}

PeFunction* CustomDriverDll::findName(const char* functionName) const {
  if (functionName == nullptr || *functionName == 0) return nullptr;
  _Ptr<PeFunction> probe(new PeFunction(0, _string<char>(functionName), 0, 0));
  auto it = exportSet.find(probe);
  return it != exportSet.end() ? it->get() : nullptr;
}

RuvPlusSvc::RuvPlusSvc() : _SingleInstance<RuvPlusSvc>(this) {
  _interfaceDllTable = &providers;
  _installExportRegistry(this);
}

RuvPlusSvc::~RuvPlusSvc() {
  _removeExportRegistry(this);
  if (_interfaceDllTable == &providers) _interfaceDllTable = nullptr;
  for (auto& item : providers) delete item.value;
  providers.clear();
}

void RuvPlusSvc::registerExport(uint16_t ordinal, const char* name, int32_t argumentCount, const void* function) {
  Kernel* kernel = _kernel();
  if (kernel != nullptr) {
    _string<char> own(kernel->dllName.c_str());
    own.toLower();
    _addCustomExport(own, ordinal, name, argumentCount, function);
  }
  _addCustomExport(_string<char>(kDriverDllAlias), ordinal, name, argumentCount, function);
}

void RuvPlusSvc::_addCustomExport(const _string<char>& libraryName, uint16_t ordinal, const char* name,
                                  int32_t argumentCount, const void* function) {
  auto it = providers.find(libraryName);
  if (it == providers.end()) {
    providers.insert(libraryName, new CustomDriverDll(libraryName));
    it = providers.find(libraryName);
  }
  // The set refuses a second record of a name: the first stays.
  it->value->exportSet.insert(_Ptr<PeFunction>(new PeFunction(
      int32_t(uint32_t(ordinal)), _string<char>(name), argumentCount, uint64_t(reinterpret_cast<uintptr_t>(function)))));
}

CustomDriverDll* RuvPlusSvc::findProvider(const char* libraryName) const {
  _string<char> lower(libraryName != nullptr ? libraryName : "");
  lower.toLower();
  auto it = providers.find(lower);
  return it != providers.end() ? static_cast<CustomDriverDll*>(it->value) : nullptr;
}

}  // namespace QXC
