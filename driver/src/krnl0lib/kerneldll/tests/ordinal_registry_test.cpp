// The ordinal registry against the export table of the interface library
// (userlib/OrvaneDrv.def, from which the import library of kernel DLLs is
// made): every function the driver's modules register has the ordinal and
// the argument count that the .def gives it, every function of the .def is
// registered, and no ordinal is given twice.
#include "krnl0lib/frame/tests/client_fixture.h"

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/kernelcomposition.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace orvane_test {
namespace {

struct DefEntry {
  int ordinal = 0;  // 0: imported by name
  int arguments = -1;
};

// "QX_name @ordinal NONAME ; arguments N" or "QX_name ; arguments N".
std::map<std::string, DefEntry> readDef(std::multiset<int>* ordinals) {
  std::ifstream file(ORVANEDRV_DEF);
  std::map<std::string, DefEntry> entries;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("QX_", 0) != 0) continue;
    std::istringstream words(line);
    std::string name, word;
    words >> name;
    DefEntry entry;
    while (words >> word) {
      if (word[0] == '@') entry.ordinal = std::stoi(word.substr(1));
      if (word == "arguments") words >> entry.arguments;
    }
    if (entry.ordinal != 0) ordinals->insert(entry.ordinal);
    entries[name] = entry;
  }
  return entries;
}

class OrdinalRegistry : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    // What loading the driver and activating it register.
    ASSERT_EQ(QXC::_kernel()->loadModules(), 0);
    const QXC::KernelComposition* composition = QXC::_kernelComposition();
    ASSERT_NE(composition, nullptr);
    composition->registerKernelExports();
  }
};

TEST_F(OrdinalRegistry, EveryRegisteredFunctionHasTheOrdinalAndArgumentCountOfTheDefFile) {
  std::multiset<int> ordinals;
  const std::map<std::string, DefEntry> def = readDef(&ordinals);
  ASSERT_GT(def.size(), 100u) << "the .def holds the whole interface";
  for (int ordinal : ordinals) EXPECT_EQ(ordinals.count(ordinal), 1u) << "ordinal " << ordinal << " given twice";

  std::string missingFromDef;
  for (const char* library : {"orvanedrv.dll", "velora.dll"}) {
    SCOPED_TRACE(library);
    QXC::CustomDriverDll* provider = QXC::RuvPlusSvc::instance()->findProvider(library);
    ASSERT_NE(provider, nullptr);
    std::set<std::string> registered;
    for (const auto& record : provider->exportSet) {
      const std::string name = record->name.c_str();
      registered.insert(name);
      auto it = def.find(name);
      if (it == def.end()) {
        if (std::string(library) == "orvanedrv.dll") {
          missingFromDef += name + (record->ordinal != 0 ? " @" + std::to_string(record->ordinal) + " NONAME" : "") +
                            " ; arguments " + std::to_string(record->argumentCount) + "\n";
        }
        continue;
      }
      EXPECT_EQ(record->ordinal, it->second.ordinal) << name;
      EXPECT_EQ(record->argumentCount, it->second.arguments) << name;
    }
    for (const auto& [name, entry] : def) EXPECT_TRUE(registered.count(name) != 0) << name << " is not registered";
  }
  EXPECT_EQ(missingFromDef, "") << "registered, but not in the .def";
}

}  // namespace
}  // namespace orvane_test
