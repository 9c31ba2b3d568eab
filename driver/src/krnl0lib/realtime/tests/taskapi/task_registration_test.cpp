// The task module's registration: every row of the task API table has its
// dispatch entry and, with an ordinal, its record in the registry of the
// driver's library under both names; and the registry itself (providers
// by library name in any case, lookup by ordinal and by name, the first
// record of a name kept, the process module tables bound to it).
#include "krnl0lib/frame/tests/client_fixture.h"

#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/moduletable.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "krnl0lib/realtime/taskmodule.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

using QXC::CustomDriverDll;
using QXC::PeFunction;
using QXC::RuvPlusSvc;

// Ordinal 0 replaces the word "none" of the data file, and the first test uses it to expect no
// registry record for that row.
struct Row {
  std::string name;
  int ordinal;  // 0: none
  int arguments;
  int code;
};

// Strips spaces and backticks from both ends, so " `none` " becomes "none". A cell made up of
// nothing else has no first character to keep and gives an empty string, because substr would
// throw on npos.
std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" `");
  size_t last = text.find_last_not_of(" `");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The table rows of the data file: "| `name` | ordinal | arguments | code |".
std::vector<Row> readTable() {
  // A file that cannot be opened gives no lines and so an empty vector; the row count checked by
  // the caller is what reports it.
  std::ifstream file(TASK_API_TABLE);
  std::vector<Row> rows;
  std::string line;
  while (std::getline(file, line)) {
    // Headings, the separator row and running text do not start with a backticked QX_ name and are
    // skipped here.
    if (line.rfind("| `QX_", 0) != 0) continue;
    std::vector<std::string> cells;
    // Dropping the leading bar makes the name cells[0]; otherwise the split would begin with an
    // empty cell and shift the columns by one.
    std::stringstream stream(line.substr(1));
    std::string cell;
    while (std::getline(stream, cell, '|')) cells.push_back(trimmed(cell));
    if (cells.size() < 4) continue;
    // A row reading none, 3, 919 after its name becomes ordinal 0, three arguments and code 919.
    // std::stoi throws on a cell without a number, so a malformed row fails the test instead of
    // being dropped.
    rows.push_back(Row{cells[0], cells[1] == "none" ? 0 : std::stoi(cells[1]), std::stoi(cells[2]),
                       std::stoi(cells[3])});
  }
  return rows;
}

// The function a dispatch entry calls: an entry is two words, the virtual
// table and the function (the layout the dispatch header fixes).
uint64_t functionOf(QXC::DispatchEntry* entry) {
  // The copy starts one pointer past the start of the entry, behind the virtual table word. A
  // change in the layout of the entry must be followed here, as the compiler cannot notice it.
  uint64_t function = 0;
  std::memcpy(&function, reinterpret_cast<const char*>(entry) + sizeof(void*), sizeof function);
  return function;
}

class TaskRegistration : public ClientFixture {
 protected:
  // The modules are loaded after the base fixture is up, and the tests depend on the entries and
  // records this leaves behind. A fatal failure in SetUp makes the test framework skip the test
  // body.
  void SetUp() override {
    ClientFixture::SetUp();
    open(*a_);
    ASSERT_EQ(QXC::_kernel()->loadModules(), 0);
  }
  static CustomDriverDll* provider(const char* name) { return RuvPlusSvc::instance()->findProvider(name); }
};

// Starts from the data file and looks each row up by code, by name and by ordinal, so a row that
// was never registered is found; a registration that has no row is not looked for.
TEST_F(TaskRegistration, EveryRowOfTheTableIsRegisteredByCodeAndOrdinal) {
  const std::vector<Row> rows = readTable();
  // Without the exact count an empty or shortened table would let the loop below pass while
  // checking little or nothing.
  ASSERT_EQ(rows.size(), 49u) << "the data file holds the whole table";
  QXC::Kernel* kernel = QXC::_kernel();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QXC::DispatchEntry* entry = kernel->entryOf(row.code);
    ASSERT_NE(entry, nullptr);
    for (const char* library : {"orvanedrv.dll", "velora.dll"}) {
      CustomDriverDll* dll = provider(library);
      ASSERT_NE(dll, nullptr) << library;
      PeFunction* record = dll->findName(row.name.c_str());
      // A row without an ordinal still needs its dispatch entry, checked above, but must have no
      // record in either library.
      if (row.ordinal == 0) {
        EXPECT_EQ(record, nullptr) << "reachable through the call block only";
        continue;
      }
      ASSERT_NE(record, nullptr) << library;
      EXPECT_EQ(record->ordinal, row.ordinal);
      EXPECT_EQ(record->argumentCount, row.arguments);
      // The pointers are compared, not the contents: name and ordinal must lead to the same record
      // within one provider.
      EXPECT_EQ(dll->findOrdinal(uint32_t(row.ordinal)), record);
      EXPECT_EQ(record->function, functionOf(entry)) << "the ordinal and the code reach one function";
    }
  }
}

// SetUp has already loaded the modules, so registerApi(true) is a repeated call here. Both calls
// must answer 0 and leave the dispatch entry and the number of records as they were.
TEST_F(TaskRegistration, RegistersOnceAndNotWhenAskedToUnregister) {
  auto* module = QXC::TaskModule::instance();
  ASSERT_NE(module, nullptr);
  QXC::Kernel* kernel = QXC::_kernel();
  // Taken before the calls, since a replaced entry shows up as a different pointer.
  QXC::DispatchEntry* before = kernel->entryOf(919);
  const int32_t records = provider("velora.dll")->exportSet.size();
  EXPECT_EQ(module->registerApi(true), 0);
  EXPECT_EQ(module->registerApi(false), 0);
  EXPECT_EQ(kernel->entryOf(919), before) << "a second registration would replace the entry";
  EXPECT_EQ(provider("velora.dll")->exportSet.size(), records);
}

TEST_F(TaskRegistration, ProvidersAreFoundWhateverTheCaseOfTheLibraryName) {
  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"orvanedrv.dll", true}, {"OrvaneDrv.dll", true}, {"VELORA.DLL", true},
      {"velora.dll", true},    {"orvanedrv", false},    {"kernel32.dll", false},
  };
  // Case is ignored but the extension is not: "OrvaneDrv.dll" is found and "orvanedrv" is not.
  for (const auto& c : cases) EXPECT_EQ(provider(c.name) != nullptr, c.found) << c.name;
}

// One registerExport call reaches both providers. The second probe repeats the name with another
// ordinal, argument count and function, so any mixing of the two records would be visible.
TEST_F(TaskRegistration, FirstRecordOfANameStaysInBothProviders) {
  RuvPlusSvc* service = RuvPlusSvc::instance();
  int first = 0, second = 0;
  service->registerExport(4001, "QX_registryProbe", 2, &first);
  service->registerExport(4002, "QX_registryProbe", 3, &second);
  // Ordinal 0 means that the export has no ordinal, so the record must be found by name while
  // findOrdinal(0) finds nothing.
  service->registerExport(0, "QX_byNameOnly", 1, &second);
  for (const char* library : {"orvanedrv.dll", "velora.dll"}) {
    SCOPED_TRACE(library);
    CustomDriverDll* dll = provider(library);
    PeFunction* record = dll->findName("QX_registryProbe");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->ordinal, 4001);
    EXPECT_EQ(record->argumentCount, 2);
    EXPECT_EQ(record->function, uint64_t(reinterpret_cast<uintptr_t>(&first)));
    // The repeated registration is dropped as a whole; its ordinal 4002 must not reach a record
    // either.
    EXPECT_EQ(dll->findOrdinal(4002), nullptr);
    ASSERT_NE(dll->findName("QX_byNameOnly"), nullptr) << "ordinal 0 is imported by name";
    EXPECT_EQ(dll->findOrdinal(0), nullptr);
  }
}

TEST_F(TaskRegistration, OrdinalsAreStoredAsSixteenBitValues) {
  // 0xFFFE has its top bit set: read as a signed 16-bit value it would be -2, while the record
  // must hold 65534.
  RuvPlusSvc::instance()->registerExport(uint16_t(0xFFFE), "QX_highOrdinal", 0, nullptr);
  PeFunction* record = provider("velora.dll")->findName("QX_highOrdinal");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ordinal, 0xFFFE) << "zero-extended, never negative";
}

TEST_F(TaskRegistration, ProcessModuleTablesBindAgainstTheRegistry) {
  QXC::ProcessModules modules;
  for (const char* library : {"OrvaneDrv.dll", "velora.dll"}) {
    SCOPED_TRACE(library);
    // The module must be known before findModule is used, as that returns a reference and has no
    // null to signal a missing one.
    ASSERT_TRUE(modules.hasModule(library));
    QXC::PeFunctionSet& set = modules.findModule(library);
    bool found = false;
    for (const auto& record : set) {
      // The name alone is not enough: found becomes true only if the record carries ordinal 280.
      // Should the name occur twice, the last record decides.
      if (std::strcmp(record->name.c_str(), "QX_createTask") == 0) found = record->ordinal == 280;
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace orvane_test
