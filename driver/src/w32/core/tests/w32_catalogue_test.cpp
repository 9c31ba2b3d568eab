// The Win32 service of an activated driver offers the 75 emulated libraries
// of its catalogue: each library's set has its size, the versioned and
// aggregating libraries hold what they take in, and the exports with a
// fixed result answer it.
#include "krnl0lib/frame/tests/activation_fixture.h"

#include "krnl0lib/frame/moduletable.h"
#include "w32/core/w32svc.h"

#include <map>
#include <set>
#include <string>

namespace orvane_test {
namespace {

// Library file name -> its number of exports.
const std::map<std::string, size_t> kExportCounts = {
    {"advapi32.dll", 20},
    {"avicap32.dll", 0},
    {"avifil32.dll", 3},
    {"cfgmgr32.dll", 0},
    {"api-ms-win-core-console-l1-1-0.dll", 5},
    {"api-ms-win-core-datetime-l1-1-0.dll", 2},
    {"api-ms-win-core-datetime-l1-1-1.dll", 4},
    {"api-ms-win-core-debug-l1-1-0.dll", 3},
    {"api-ms-win-core-errorhandling-l1-1-0.dll", 6},
    {"api-ms-win-core-fibers-l1-1-0.dll", 4},
    {"api-ms-win-core-fibers-l1-1-1.dll", 5},
    {"api-ms-win-core-file-l1-1-0.dll", 38},
    {"api-ms-win-core-file-l2-1-0.dll", 42},
    {"api-ms-win-core-handle-l1-1-0.dll", 2},
    {"api-ms-win-core-heap-l1-1-0.dll", 9},
    {"api-ms-win-core-interlocked-l1-1-0.dll", 10},
    {"api-ms-win-core-io-l1-1-0.dll", 2},
    {"api-ms-win-core-libraryloader-l1-1-0.dll", 13},
    {"api-ms-win-core-localization-l1-1-0.dll", 13},
    {"api-ms-win-core-localization-l1-2-0.dll", 15},
    {"api-ms-win-core-localization-obsolete-l1-2-0.dll", 2},
    {"api-ms-win-core-localization-l1-2-1.dll", 16},
    {"api-ms-win-core-localregistry-l1-1-0.dll", 13},
    {"api-ms-win-core-memory-l1-1-0.dll", 7},
    {"api-ms-win-core-misc-l1-1-0.dll", 12},
    {"api-ms-win-core-processenvironment-l1-1-0.dll", 15},
    {"api-ms-win-core-processthreads-l1-1-0.dll", 29},
    {"api-ms-win-core-profile-l1-1-0.dll", 2},
    {"api-ms-win-core-rtlsupport-l1-1-0.dll", 2},
    {"api-ms-win-core-string-l1-1-0.dll", 5},
    {"api-ms-win-core-synch-l1-1-0.dll", 29},
    {"api-ms-win-core-synch-l1-2-0.dll", 39},
    {"api-ms-win-core-sysinfo-l1-1-0.dll", 17},
    {"api-ms-win-core-sysinfo-l1-2-0.dll", 19},
    {"api-ms-win-core-sysinfo-l1-2-1.dll", 19},
    {"api-ms-win-core-threadpool-l1-1-0.dll", 13},
    {"api-ms-win-core-util-l1-1-0.dll", 2},
    {"comctl32.dll", 2},
    {"comdlg32.dll", 0},
    {"crypt32.dll", 8},
    {"dbghelp.dll", 2},
    {"devobj.dll", 0},
    {"devrtl.dll", 0},
    {"dhcpcsvc.dll", 0},
    {"gdi32.dll", 54},
    {"hid.dll", 11},
    {"imm32.dll", 0},
    {"iphlpapi.dll", 6},
    {"kernel32.dll", 320},
    {"kernelbase.dll", 0},
    {"lpk.dll", 0},
    {"mscoree.dll", 1},
    {"msctf.dll", 0},
    {"msvfw32.dll", 0},
    {"netapi32.dll", 2},
    {"newdev.dll", 0},
    {"ntdll.dll", 10},
    {"ntmarta.dll", 0},
    {"ole32.dll", 3},
    {"oleaut32.dll", 0},
    {"psapi.dll", 0},
    {"rpcrt4.dll", 0},
    {"sechost.dll", 0},
    {"api-ms-win-security-base-l1-1-0.dll", 5},
    {"setupapi.dll", 9},
    {"shell32.dll", 5},
    {"shlwapi.dll", 1},
    {"user32.dll", 104},
    {"usp10.dll", 0},
    {"uxtheme.dll", 0},
    {"version.dll", 0},
    {"winmm.dll", 1},
    {"wintrust.dll", 1},
    {"wldap32.dll", 0},
    {"ws2_32.dll", 29},
};

// Each test starts from a service activated by the base fixture. The helpers build on one another:
// provider looks a name up in the registry, exportsOf fetches that provider's set, and find and
// names search or copy the set. The pointers they return belong to the service and its sets, so no
// test deletes them.
class W32Catalogue : public ActivationFixture {
 protected:
  void SetUp() override {
    ActivationFixture::SetUp();
    activatedByA();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests use service_
    // without checking it again.
    service_ = QXC::_SingleInstance<QXC::W32Svc>::instance();
    ASSERT_NE(service_, nullptr);
  }
  // An unknown name gives null and records no failure, so a test can also ask for a name that must
  // be absent. The name is looked up as given, without folding its case.
  QXC::ExportProvider* provider(const char* name) {
    auto it = service_->providers.find(QXC::_string<char>(name));
    return it != service_->providers.end() ? it->value : nullptr;
  }
  // For names that are in the catalogue only. A function that returns a reference cannot use
  // ASSERT, so a missing provider is recorded as a failure but does not stop the call.
  QXC::PeFunctionSet& exportsOf(const char* name) {
    QXC::ExportProvider* p = provider(name);
    EXPECT_NE(p, nullptr) << name;
    return QXC::ExportProvider::exports(p);
  }
  // The set is searched with a record, not with a string, so a throwaway record carries the name.
  // Its other fields are fillers and do not take part in the match: the probe for accept has
  // ordinal 0, yet it has to find the record with ordinal 1. Null means that the library has no
  // such export.
  QXC::PeFunction* find(const char* library, const char* name) {
    QXC::_Ptr<QXC::PeFunction> probe(new QXC::PeFunction(0, QXC::_string<char>(name), -1, 0));
    QXC::PeFunctionSet& set = exportsOf(library);
    auto it = set.find(probe);
    return it != set.end() ? it->get() : nullptr;
  }
  // Copies the names into ordinary strings, so that the sets of two libraries can be compared
  // although their records are separate objects. A name held twice would count once.
  std::set<std::string> names(const char* library) {
    std::set<std::string> all;
    for (const auto& record : exportsOf(library)) all.insert(record->name.c_str());
    return all;
  }
  QXC::W32Svc* service_ = nullptr;
};

TEST_F(W32Catalogue, EveryLibraryHasItsProviderAndItsNumberOfExports) {
  // The table has 75 rows. With the same number of providers, and every row found below, there is
  // no room for a provider that the table does not list.
  ASSERT_EQ(service_->providers.size(), 75u);
  size_t records = 0;
  std::set<std::string> distinct;
  for (const auto& [library, count] : kExportCounts) {
    QXC::ExportProvider* p = provider(library.c_str());
    // Fatal, because the next line dereferences the provider.
    ASSERT_NE(p, nullptr) << library;
    EXPECT_STREQ(p->dllName(), library.c_str());
    EXPECT_EQ(QXC::ExportProvider::exports(p).size(), count) << library;
    records += QXC::ExportProvider::exports(p).size();
    for (const auto& record : QXC::ExportProvider::exports(p)) distinct.insert(record->name.c_str());
  }
  // The sum of the table's counts, so a changed row needs a changed total here.
  EXPECT_EQ(records, 1011u);
  // 592 different names among 1011 records: the other 419 repeat a name already seen, mostly
  // because one function is offered by several libraries.
  EXPECT_EQ(distinct.size(), 592u);
  // Read again: registered once.
  EXPECT_EQ(exportsOf("kernel32.dll").size(), 320u);
  EXPECT_EQ(provider("KERNEL32.DLL"), nullptr) << "the registry holds the lower-case names only";
}

TEST_F(W32Catalogue, VersionedSetsHoldTheirPreviousVersionAndAggregatesTheirSets) {
  // Both versions have 19 exports, so here the names must be equal and not merely included.
  EXPECT_EQ(names("api-ms-win-core-sysinfo-l1-2-1.dll"), names("api-ms-win-core-sysinfo-l1-2-0.dll"));
  // Inclusion only: the newer set has 39 names against 29, so ten of its own are expected.
  for (const std::string& older : names("api-ms-win-core-synch-l1-1-0.dll")) {
    EXPECT_EQ(names("api-ms-win-core-synch-l1-2-0.dll").count(older), 1u) << older;
  }
  const std::set<std::string> kernel32 = names("kernel32.dll");
  // These sets have 42, 16, 13 and 2 exports, and each of those names must be among the 320 of
  // kernel32.dll.
  for (const char* set : {"api-ms-win-core-file-l2-1-0.dll", "api-ms-win-core-localization-l1-2-1.dll",
                          "api-ms-win-core-libraryloader-l1-1-0.dll", "api-ms-win-core-util-l1-1-0.dll"}) {
    for (const std::string& name : names(set)) EXPECT_EQ(kernel32.count(name), 1u) << set << " " << name;
  }
  // Aggregation copies the record; the copy names the same function.
  QXC::PeFunction* own = find("kernel32.dll", "Sleep");
  QXC::PeFunction* fromSet = find("api-ms-win-core-misc-l1-1-0.dll", "Sleep");
  ASSERT_NE(own, nullptr);
  ASSERT_NE(fromSet, nullptr);
  EXPECT_NE(own, fromSet);
  EXPECT_EQ(own->function, fromSet->function) << "the misc set came first";
  EXPECT_EQ(own->argumentCount, 1);
  // The same check for the registry functions: advapi32.dll and the localregistry set must lead to
  // one address. Whether the two records are separate objects is not compared here.
  QXC::PeFunction* advapi = find("advapi32.dll", "RegCloseKey");
  QXC::PeFunction* registry = find("api-ms-win-core-localregistry-l1-1-0.dll", "RegCloseKey");
  ASSERT_NE(advapi, nullptr);
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(advapi->function, registry->function);
  EXPECT_EQ(find("kernel32.dll", "sleep"), nullptr) << "names compare exactly";
}

TEST_F(W32Catalogue, RecordsCarryTheirParameterCountsAndWinsockOrdinals) {
  // The argument count covers declared parameters only, so wsprintfA has 2, its variable arguments
  // left out. The ordinal matters for Winsock, whose functions PE images may import by number; the
  // rows of other libraries expect 0.
  struct Case {
    const char* library;
    const char* name;
    int32_t arguments;
    int32_t ordinal;
  };
  const Case cases[] = {
      {"user32.dll", "wsprintfA", 2, 0},          {"comctl32.dll", "CreateToolbarEx", 13, 0},
      {"kernel32.dll", "GetProcAddress", 2, 0},   {"kernel32.dll", "LoadLibraryA", 1, 0},
      {"advapi32.dll", "RegQueryInfoKeyW", 12, 0}, {"ws2_32.dll", "htonl", 1, 8},
      {"ws2_32.dll", "accept", 3, 1},              {"ws2_32.dll", "WSACleanup", 0, 116},
      {"ws2_32.dll", "socket", 3, 23},             {"kernel32.dll", "Sleep", 1, 0},
  };
  for (const Case& c : cases) {
    QXC::PeFunction* record = find(c.library, c.name);
    // Ends the whole test at the first missing record, so the rows after it are then not checked.
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->argumentCount, c.arguments) << c.name;
    EXPECT_EQ(record->ordinal, c.ordinal) << c.name;
    // The address depends on where the code was loaded, so only its presence can be tested.
    EXPECT_NE(record->function, 0u) << c.name;
  }
}

// The exports whose result is fixed, called as PE code calls them.
TEST_F(W32Catalogue, FixedResultsAnswerTheirValue) {
  using Call0 = uint64_t(__attribute__((ms_abi)) *)();
  using Call1 = uint64_t(__attribute__((ms_abi)) *)(uint64_t);
  using Call3 = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t);
  using Call4 = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t);
  // The record keeps the function's address as an integer. The cast must name the Microsoft
  // calling convention, or arguments and result would travel by the rules of the host compiler.
  // The result of find is used unchecked, so the name must exist.
  auto call0 = [&](const char* library, const char* name) {
    return reinterpret_cast<Call0>(find(library, name)->function)();
  };
  EXPECT_EQ(call0("kernel32.dll", "IsDebuggerPresent"), 0u);
  EXPECT_EQ(call0("kernel32.dll", "IsThreadAFiber"), 1u);
  EXPECT_EQ(call0("ntdll.dll", "GetActiveProcessorGroupCount"), 1u);
  // The value needs more than 32 bits: an implementation that cut the pointer to its low half
  // would answer 0x34567890 and fail.
  EXPECT_EQ(reinterpret_cast<Call1>(find("kernel32.dll", "EncodePointer")->function)(0x1234567890ull),
            0x1234567890ull);
  EXPECT_EQ(reinterpret_cast<Call1>(find("kernel32.dll", "DecodePointer")->function)(77), 77u);
  EXPECT_EQ(reinterpret_cast<Call1>(find("kernel32.dll", "SetDefaultDllDirectories")->function)(0x1000), 1u);
  // accept returns a socket, which is 64 bits wide, so all 64 bits must be set.
  EXPECT_EQ(reinterpret_cast<Call3>(find("ws2_32.dll", "accept")->function)(1, 0, 0), ~0ull);
  // bind returns a 32-bit int, and the convention leaves the upper half of the result register
  // undefined. The cast drops that half before the comparison, as it does in the next two checks.
  EXPECT_EQ(int32_t(reinterpret_cast<Call3>(find("ws2_32.dll", "bind")->function)(1, 0, 0)), -1);
  EXPECT_NE(int32_t(reinterpret_cast<Call3>(find("wintrust.dll", "WinVerifyTrust")->function)(0, 0, 0)), 0);
  EXPECT_EQ(uint32_t(reinterpret_cast<Call4>(find("avifil32.dll", "AVIFileOpenA")->function)(0, 0, 0, 0)),
            0x80044066u);
  EXPECT_EQ(reinterpret_cast<Call3>(find("kernel32.dll", "HeapValidate")->function)(0, 0, 0), 1u);
  // 0xDEAD is no module that the test loaded: the answer is 1 whatever the argument.
  EXPECT_EQ(reinterpret_cast<Call1>(find("kernel32.dll", "FreeLibrary")->function)(0xDEAD), 1u);
}

// What a process's module lookup makes of library names: the file name alone,
// in lower case; another version suffix finds nothing.
TEST_F(W32Catalogue, TheModuleLookupFindsTheLibrariesByTheirFileName) {
  QXC::ProcessModules modules;
  // The directory is cut off and the rest lowered, which leaves kernel32.dll and its 320 exports.
  // The registry itself refuses the upper-case name, so the folding belongs to this lookup.
  EXPECT_EQ(modules.findModule("C:\\Windows\\System32\\KERNEL32.DLL").size(), 320u);
  EXPECT_TRUE(modules.hasModule("ws2_32.dll"));
  EXPECT_EQ(modules.findModule("api-ms-win-core-synch-l1-2-0.dll").size(), 39u);
  EXPECT_FALSE(modules.hasModule("api-ms-win-core-synch-l1-2-1.dll"));
  // An unknown library gives an empty set, just as version.dll does below, which is in the
  // catalogue with no exports. Only hasModule tells the two apart.
  EXPECT_EQ(modules.findModule("api-ms-win-core-synch-l1-2-1.dll").size(), 0u);
  EXPECT_EQ(modules.findModule("version.dll").size(), 0u);
}

// A repeated activation, with either flag, must neither replace a provider nor register its
// exports twice: the set stays at 320 and does not grow to 640.
TEST_F(W32Catalogue, ActivatingAgainKeepsTheProvidersAndTheirSets) {
  QXC::ExportProvider* before = provider("kernel32.dll");
  // Read before the second activation, so that the set is known to be complete when activate runs
  // again.
  ASSERT_EQ(exportsOf("kernel32.dll").size(), 320u);
  EXPECT_EQ(service_->activate(false), 0);
  EXPECT_EQ(service_->activate(true), 0);
  EXPECT_EQ(service_->providers.size(), 75u);
  EXPECT_EQ(provider("kernel32.dll"), before);
  // Looks at the stored set directly instead of going through exports, so the reading itself
  // cannot alter what is counted.
  EXPECT_EQ(before->exportSet.size(), 320u);
}

}  // namespace
}  // namespace orvane_test
