// The module table of a client process (see moduletable.h).
#include "krnl0lib/frame/moduletable.h"

#include "cpl/blockalloc.h"
#include "cpl/filepath.h"
#include "kscopeguard.h"

#include <new>

namespace QXC {

ExportProviderMap* _interfaceDllTable = nullptr;
ExportProviderMap* _w32LibraryTable = nullptr;

PeFunctionSet& ExportProvider::exports(ExportProvider* provider) {
  provider->registration_.request();
  ScopeGuard release([provider] { provider->registration_.release(); });
  if (provider->exportSet.empty()) provider->registerExports();
  return provider->exportSet;
}

void ExportProvider::_addExport(int32_t ordinal, const char* name, int32_t argumentCount, const void* function) {
  _Ptr<PeFunction> record(
      new PeFunction(ordinal, _string<char>(name), argumentCount, reinterpret_cast<uint64_t>(function)));
  exportSet.insert(record);
}

void ExportProvider::importExports(ExportProvider& source) {
  // The source is the aggregating registration's own temporary object.
  if (source.exportSet.empty()) source.registerExports();
  for (const _Ptr<PeFunction>& from : source.exportSet) {
    _Ptr<PeFunction> record(new PeFunction(from->ordinal, from->name, from->argumentCount, from->function));
    exportSet.insert(record);
  }
}

namespace {

// Lower case as DLL names are compared: 'A' to 'Z' only, every other byte
// stays.
_string<char> _lowerName(const char* name) {
  _string<char> lower(name != nullptr ? name : "");
  lower.toLower();
  return lower;
}

ExportProvider* _findProvider(const ExportProviderMap* table, const _string<char>& name) {
  if (table == nullptr) return nullptr;
  auto it = table->find(name);
  return it != table->end() ? it->value : nullptr;
}

}  // namespace

ProcessModules::~ProcessModules() {
  moduleTable.clear();
  for (PeFunctionSet* set : owned_) {
    set->~PeFunctionSet();
    _freeBlock(set);
  }
  owned_.clear();
  placeholders_.clear();
}

PeFunctionSet* ProcessModules::_ownedCopy(const PeFunctionSet& source) {
  void* storage = _allocBlock(sizeof(PeFunctionSet));
  ScopeGuard freeStorage([storage] { _freeBlock(storage); });
  PeFunctionSet* set = new (storage) PeFunctionSet(source);
  owned_.insert(set);
  freeStorage.dismiss();
  return set;
}

// Replaces the set of an entry; a replaced set that the table made goes.
void ProcessModules::_store(PeFunctionSet*& slot, PeFunctionSet* set) {
  PeFunctionSet* old = slot;
  slot = set;
  if (old == nullptr || old == set) return;
  auto placeholder = placeholders_.find(old);
  if (placeholder != placeholders_.end()) placeholders_.erase(placeholder);
  auto it = owned_.find(old);
  if (it == owned_.end()) return;
  owned_.erase(it);
  old->~PeFunctionSet();
  _freeBlock(old);
}

bool ProcessModules::_addCustomDriverModule(const _string<char>& lowerName) {
  ExportProvider* provider = _findProvider(_interfaceDllTable, lowerName);
  if (provider == nullptr) return false;
  PeFunctionSet* set = _ownedCopy(ExportProvider::exports(provider));
  _store(moduleTable[lowerName], set);
  return true;
}

PeFunctionSet* ProcessModules::_addW32Module(const _string<char>& lowerName) {
  FilePath path;
  path.parse(lowerName.c_str(), nullptr);
  // The file name alone decides: a directory in the request does not matter.
  _string<char> fileName(path.name);
  fileName.append(".");
  fileName.append(path.extension);
  ExportProvider* provider = _findProvider(_w32LibraryTable, fileName);
  if (provider == nullptr) return nullptr;
  PeFunctionSet*& slot = moduleTable[fileName];
  // The library's entry may already hold its set (asked for under another
  // path): imports bound to that set keep it, so it is not replaced.
  if (slot != nullptr) return slot;
  PeFunctionSet* set = _ownedCopy(ExportProvider::exports(provider));
  _store(slot, set);
  return set;
}

PeFunctionSet& ProcessModules::findModule(const char* name) {
  _string<char> lower = _lowerName(name);
  if (PeFunctionSet* set = moduleTable[lower]) return *set;
  if (_addCustomDriverModule(lower)) return *moduleTable[lower];
  if (PeFunctionSet* set = _addW32Module(lower)) return *set;
  PeFunctionSet empty;
  PeFunctionSet* set = _ownedCopy(empty);
  _store(moduleTable[lower], set);
  placeholders_.insert(set);
  return *set;
}

bool ProcessModules::hasModule(const char* name) {
  _string<char> lower = _lowerName(name);
  // The empty set that findModule made for a DLL nobody provides (and that
  // binding may have filled with missing functions) is no module.
  if (PeFunctionSet* set = moduleTable[lower]) return placeholders_.find(set) == placeholders_.end();
  if (_addCustomDriverModule(lower)) return true;
  return _addW32Module(lower) != nullptr;
}

void ProcessModules::addModule(const char* name, PeFunctionSet* set) {
  _string<char> lower = _lowerName(name);
  _store(moduleTable[lower], set);
  if (set == nullptr) return;
  for (auto& item : loadedFiles) {
    LoadedModuleFile* file = item.value;
    if (file == nullptr) continue;
    if (PeImport* record = file->importRecords().findDll(lower)) file->bindImports(record, *set);
  }
}

}  // namespace QXC
