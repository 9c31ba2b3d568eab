// The module table of a client process: lookups by DLL name across loaded
// DLLs, interface DLLs and emulated libraries, the sets it keeps, and the
// late binding of imports.
#include "krnl0lib/frame/moduletable.h"

#include "cpl/blockalloc.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace QXC {
namespace {

// A provider whose exports are named functions at addresses 0x1000 apart.
class TestProvider final : public ExportProvider {
 public:
  TestProvider(const char* dll, std::vector<std::string> names) : dll_(dll), names_(std::move(names)) {}
  const char* dllName() const override { return dll_; }
  void registerExports() override {
    ++registrations;
    uint64_t address = 0x1000;
    for (const std::string& name : names_) {
      exportSet.insert(_Ptr<PeFunction>(new PeFunction(0, _string<char>(name.c_str()), 2, address)));
      address += 0x1000;
    }
  }
  int registrations = 0;

 private:
  const char* dll_;
  std::vector<std::string> names_;
};

// A loaded kernel DLL that imports from some DLLs and notes each binding.
class TestFile final : public LoadedModuleFile {
 public:
  explicit TestFile(std::vector<const char*> importedDlls) {
    for (const char* dll : importedDlls) imports.insert(new PeImport(_string<char>(dll)));
  }
  PeImportSet& importRecords() override { return imports; }
  void bindImports(PeImport* record, PeFunctionSet& set) override {
    bindings.push_back({std::string(record->dllName.c_str()), &set});
  }
  PeImportSet imports;
  std::vector<std::pair<std::string, PeFunctionSet*>> bindings;
};

bool holds(const PeFunctionSet& set, const char* name) {
  for (const _Ptr<PeFunction>& f : set) {
    if (std::string(f->name.c_str()) == name) return true;
  }
  return false;
}

bool entryIsNull(ProcessModules& modules, const char* key) {
  auto it = modules.moduleTable.find(_string<char>(key));
  return it != modules.moduleTable.end() && it->value == nullptr;
}

class ModuleTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liveBefore_ = BlockAllocTesting::liveBlocks();
    interfaceDlls_ = new ExportProviderMap;
    w32Libraries_ = new ExportProviderMap;
    velora_ = new TestProvider("velora.dll", {"QX_createTask", "QX_wait"});
    kernel32_ = new TestProvider("kernel32.dll", {"GetProcAddress", "Sleep"});
    empty_ = new TestProvider("empty.dll", {});
    interfaceDlls_->insert(_string<char>("velora.dll"), velora_);
    w32Libraries_->insert(_string<char>("kernel32.dll"), kernel32_);
    w32Libraries_->insert(_string<char>("empty.dll"), empty_);
    w32Libraries_->insert(_string<char>("noext."), kernel32_);
    _interfaceDllTable = interfaceDlls_;
    _w32LibraryTable = w32Libraries_;
  }
  void TearDown() override {
    _interfaceDllTable = nullptr;
    _w32LibraryTable = nullptr;
    delete interfaceDlls_;
    delete w32Libraries_;
    delete velora_;
    delete kernel32_;
    delete empty_;
    EXPECT_EQ(BlockAllocTesting::liveBlocks(), liveBefore_) << "blocks left behind";
  }

  long liveBefore_ = 0;
  ExportProviderMap* interfaceDlls_ = nullptr;
  ExportProviderMap* w32Libraries_ = nullptr;
  TestProvider* velora_ = nullptr;
  TestProvider* kernel32_ = nullptr;
  TestProvider* empty_ = nullptr;
};

TEST_F(ModuleTableTest, NamesAreFoundWithoutCaseAndFromTheRightProvider) {
  struct Case {
    const char* request;
    const char* expectedFunction;  // null: an empty set
    const char* entry;             // the key under which the set lies
  };
  const Case cases[] = {
      {"VELORA.DLL", "QX_wait", "velora.dll"},
      {"velora.dll", "QX_wait", "velora.dll"},
      {"Kernel32.dll", "Sleep", "kernel32.dll"},
      {"C:\\Windows\\System32\\KERNEL32.DLL", "Sleep", "kernel32.dll"},
      {"noext", "Sleep", "noext."},  // the "." stays when the extension is empty
      {"missing.dll", nullptr, "missing.dll"},
  };
  ProcessModules modules;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    PeFunctionSet& set = modules.findModule(c.request);
    auto entry = modules.moduleTable.find(_string<char>(c.entry));
    ASSERT_NE(entry, modules.moduleTable.end());
    EXPECT_EQ(entry->value, &set);
    if (c.expectedFunction != nullptr) {
      EXPECT_TRUE(holds(set, c.expectedFunction));
    } else {
      EXPECT_TRUE(set.empty());
    }
    EXPECT_EQ(&modules.findModule(c.request), &set) << "the same set the second time";
  }
  // The full path of the emulated library keeps a null entry of its own.
  EXPECT_TRUE(entryIsNull(modules, "c:\\windows\\system32\\kernel32.dll"));
  EXPECT_EQ(kernel32_->registrations, 1) << "exports are registered once";
}

TEST_F(ModuleTableTest, SetsAreCopiesThatShareTheProvidersRecords) {
  ProcessModules modules;
  PeFunctionSet& set = modules.findModule("velora.dll");
  EXPECT_NE(&set, &velora_->exportSet);
  ASSERT_EQ(set.size(), velora_->exportSet.size());
  auto mine = set.begin();
  for (const _Ptr<PeFunction>& f : velora_->exportSet) {
    EXPECT_EQ(mine->get(), f.get());
    EXPECT_EQ(f->refCount, 2) << "held by the provider and by the copy";
    ++mine;
  }
  // What binding adds to the process's set stays out of the provider's.
  set.insert(_Ptr<PeFunction>(new NotAvailablePeFunction(7, _string<char>(""), -1, 0)));
  EXPECT_EQ(set.size(), velora_->exportSet.size() + 1);
}

TEST_F(ModuleTableTest, HasModuleMakesNoEmptySet) {
  ProcessModules modules;
  EXPECT_FALSE(modules.hasModule("Nobody.dll"));
  EXPECT_TRUE(entryIsNull(modules, "nobody.dll"));
  EXPECT_TRUE(modules.hasModule("KERNEL32.dll"));
  EXPECT_TRUE(modules.hasModule("velora.dll"));
  // A DLL nobody provides keeps the empty set findModule made for it, and
  // imports bound to it may fill it with missing functions: still no module.
  PeFunctionSet& missing = modules.findModule("nobody.dll");
  missing.insert(_Ptr<PeFunction>(new NotAvailablePeFunction(0, _string<char>("Lost"), -1, 0)));
  EXPECT_FALSE(modules.hasModule("NOBODY.DLL"));
  EXPECT_EQ(&modules.findModule("nobody.dll"), &missing);
  // Once the DLL is loaded, it is one.
  PeFunctionSet loaded;
  modules.addModule("nobody.dll", &loaded);
  EXPECT_TRUE(modules.hasModule("nobody.dll"));
  modules.addModule("nobody.dll", nullptr);
}

TEST_F(ModuleTableTest, AddingNullMakesTheNextLookupAskTheProvidersAgain) {
  ProcessModules modules;
  PeFunctionSet own;
  own.insert(_Ptr<PeFunction>(new PeFunction(0, _string<char>("Mine"), -1, 0x5000)));
  modules.addModule("Kernel32.DLL", &own);
  EXPECT_EQ(&modules.findModule("kernel32.dll"), &own) << "a loaded DLL comes before the emulated library";
  modules.addModule("kernel32.dll", nullptr);
  PeFunctionSet& again = modules.findModule("kernel32.dll");
  EXPECT_NE(&again, &own);
  EXPECT_TRUE(holds(again, "Sleep"));
  EXPECT_EQ(own.size(), 1) << "the loaded DLL's own set is the loader's, not the table's";
}

TEST_F(ModuleTableTest, AProviderThatExportsNothingIsAskedEveryTime) {
  EXPECT_TRUE(ExportProvider::exports(empty_).empty());
  EXPECT_TRUE(ExportProvider::exports(empty_).empty());
  EXPECT_EQ(empty_->registrations, 2);
  ExportProvider::exports(kernel32_);
  ExportProvider::exports(kernel32_);
  EXPECT_EQ(kernel32_->registrations, 1);
}

TEST_F(ModuleTableTest, WithoutProviderTablesOnlyLoadedDllsAreFound) {
  _interfaceDllTable = nullptr;
  _w32LibraryTable = nullptr;
  ProcessModules modules;
  EXPECT_FALSE(modules.hasModule("kernel32.dll"));
  EXPECT_TRUE(modules.findModule("velora.dll").empty());
}

TEST_F(ModuleTableTest, AddedDllIsBoundIntoEveryLoadedFileThatImportsIt) {
  ProcessModules modules;
  TestFile early({"later.dll", "kernel32.dll"});
  TestFile other({"kernel32.dll"});
  TestFile upper({"LATER.DLL"});
  modules.loadedFiles.insert(_string<char>("early.dll"), &early);
  modules.loadedFiles.insert(_string<char>("other.dll"), &other);
  modules.loadedFiles.insert(_string<char>("upper.dll"), &upper);

  // Before later.dll arrives its imports find an empty set.
  PeFunctionSet& placeholder = modules.findModule("later.dll");
  EXPECT_TRUE(placeholder.empty());
  EXPECT_TRUE(early.bindings.empty());

  PeFunctionSet exports;
  modules.addModule("Later.dll", &exports);
  ASSERT_EQ(early.bindings.size(), 1u);
  EXPECT_EQ(early.bindings[0].first, "later.dll");
  EXPECT_EQ(early.bindings[0].second, &exports);
  EXPECT_TRUE(other.bindings.empty());
  // Import records compare as the importing image writes them.
  EXPECT_TRUE(upper.bindings.empty());
  EXPECT_EQ(&modules.findModule("LATER.DLL"), &exports);

  // Removing the DLL binds nothing.
  modules.addModule("later.dll", nullptr);
  EXPECT_EQ(early.bindings.size(), 1u);
}

}  // namespace
}  // namespace QXC
