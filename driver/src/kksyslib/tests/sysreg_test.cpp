// Registry keys and values over the simulated registry, and the readers of
// the configuration values below SOFTWARE\Velora.
#include "cpl/errorreport.h"
#include "hw/sysreg.h"
#include "nt/registry.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace QXC {
namespace {

// Runs the registry classes and the configuration readers against a simulated registry that is
// created anew for each test. Values are planted through the simulation's own interface, read or
// changed through RegistryKey and RegistryValue, and then checked in the simulation again, so both
// directions are covered. The readers are expected to fall back to their defaults without creating
// keys. Bad shortcuts and indexes past the end are expected to raise a status.
constexpr char16_t kProduct[] = u"\\Registry\\Machine\\SOFTWARE\\Velora";
// The driver helpers reach this key by filling OrvaneDrv into the Drivers\%S pattern; the two
// spellings must agree.
constexpr char16_t kDriverKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv";

class SysRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windows_ = std::make_unique<nt::Windows>();
    // Error reports are global, and those of an earlier test would spoil the counts.
    ReportedErrors::clear();
  }
  void TearDown() override { windows_.reset(); }
  nt::Registry& registry() { return windows_->registry(); }

  std::unique_ptr<nt::Windows> windows_;
};

// The reader takes its default by address, so the helper passes its own parameter, which lives for
// the whole call.
int driverDword(const char* name, int fallback) {
  return _readProductDword(_string<char>("Drivers\\%S"), _string<char>("OrvaneDrv"), _string<char>(name), &fallback);
}
bool driverFlag(const char* name, bool fallback) {
  return _readProductFlag(_string<char>("Drivers\\%S"), _string<char>("OrvaneDrv"), _string<char>(name), &fallback);
}

TEST_F(SysRegTest, ConfigurationValuesReadWithTheirTypesAndDefaults) {
  // Read as a dword these bytes would give 1, so a false flag proves that the type was refused and
  // not the content.
  uint8_t blob[4] = {1, 0, 0, 0};
  registry().setDword(kDriverKey, u"MessageRingSize", 0x20000);
  registry().setDword(kDriverKey, u"BugCheckOnException", 1);
  registry().setDword(kDriverKey, u"ProofMode", 0);
  // The text is 1, so the 0 expected below can only come from the type.
  registry().setString(kDriverKey, u"CheckMode", u"1");
  registry().setValue(kDriverKey, u"DisableNuma", REG_BINARY, blob, sizeof blob);
  registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock", u"DisablePmTimer", 7);
  registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Dedicated", u"BeepOnCpuBoot", 0);

  struct Case {
    const char* module;  // null: the driver's key
    const char* value;
    bool asFlag;
    int fallback;
    int expected;
  };
  // Where a value is present, the default differs from the expected result, so a reader that
  // ignored the registry would fail.
  const Case cases[] = {
      {nullptr, "MessageRingSize", false, 0x100000, 0x20000},
      {nullptr, "BugCheckOnException", true, 0, 1},
      {nullptr, "ProofMode", false, 5, 0},
      {nullptr, "CheckMode", false, 9, 0},       // REG_SZ reads as 0
      {nullptr, "DisableNuma", true, 1, 0},      // another type reads as false
      {nullptr, "BugCheckOnDoubleFree", true, 1, 1},  // missing value: the default
      {nullptr, "EnableDizazororo", true, 0, 0},
      {"Clock", "DisablePmTimer", false, 0, 7},
      {"Clock", "DisableTscMaster", false, 3, 3},
      {"Dedicated", "BeepOnCpuBoot", true, 1, 0},
      {"RealTime", "DisableRealTime", false, 11, 11},  // missing module key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int got;
    // A null module selects the driver's own key; the other rows go through the readers for
    // Modules.
    if (c.module == nullptr) {
      got = c.asFlag ? int(driverFlag(c.value, c.fallback != 0)) : driverDword(c.value, c.fallback);
    } else if (c.asFlag) {
      bool fallback = c.fallback != 0;
      got = int(_readModuleFlag(_string<char>(c.module), _string<char>(c.value), &fallback));
    } else {
      got = _readModuleDword(_string<char>(c.module), _string<char>(c.value), &c.fallback);
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_FALSE(registry().keyExists(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\RealTime"))
      << "a reader creates nothing";
}

TEST_F(SysRegTest, WithoutTheDriverKeyEveryValueTakesItsDefaultAndNoKeyIsCreated) {
  for (const char* name : {"BugCheckOnException", "CheckMode", "MessageRingSize", "DisableNuma"}) {
    EXPECT_EQ(driverDword(name, 0x1234), 0x1234) << name;
    // Asked with both defaults, so a reader with a fixed answer cannot pass.
    EXPECT_TRUE(driverFlag(name, true)) << name;
    EXPECT_FALSE(driverFlag(name, false)) << name;
  }
  EXPECT_FALSE(registry().keyExists(kProduct));
  // A missing key is an ordinary case for the readers and must not be reported as an error.
  EXPECT_EQ(ReportedErrors::count(), 0);
}

TEST_F(SysRegTest, StringsKeepOnlyTheLowByteOfEachUnit) {
  // U+0142 is cut to 0x42 and U+00E9 to 0xE9; a conversion to a code page would give other bytes.
  registry().setString(kDriverKey, u"Name", u"A\u0142\u00e9Z", REG_SZ);
  registry().setMultiString(kDriverKey, u"List", {u"ab", u"c"});
  RegistryKey* product = RegistryKey::fromShortcut(0);
  RegistryKey key(product, _string<char>("Drivers\\OrvaneDrv"), true);
  RegistryValue name(&key, _string<char>("Name"));
  name.read();
  ASSERT_TRUE(name.flags & RegistryValue::kLoaded);
  EXPECT_EQ(name.type, REG_SZ);
  ASSERT_EQ(name.length, 5u) << "four characters and the terminator, in units";
  // Holds six bytes, one more than the length, so a zero just after the counted data is checked as
  // well.
  const uint8_t expected[] = {'A', 0x42, 0xE9, 'Z', 0, 0};
  EXPECT_EQ(std::memcmp(name.data, expected, sizeof expected), 0);
  RegistryValue list(&key, _string<char>("List"));
  list.read();
  EXPECT_EQ(list.type, REG_MULTI_SZ);
  // Built with an explicit length, because the embedded zeros would otherwise end the string after
  // ab.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list.data), list.length), std::string("ab\0c\0\0", 6));
}

TEST_F(SysRegTest, AChangedValueIsWrittenBackWhenTheCursorMovesOn) {
  registry().setDword(kDriverKey, u"First", 1);
  registry().setString(kDriverKey, u"Second", u"x");
  RegistryKey* product = RegistryKey::fromShortcut(0);
  RegistryKey key(product, _string<char>("Drivers\\OrvaneDrv"), true);
  key.queryInfo();
  EXPECT_EQ(key.valueCount, 2u);
  RegistryValueRef cursor(&key);
  RegistryValue* first = key.enumValue(cursor);
  EXPECT_STREQ(first->name.c_str(), "First");
  EXPECT_EQ(key.enumValue(cursor), first) << "cached until released";
  // Releasing drops the cached value and moves the cursor to the next index.
  RegistryValueRef::release(cursor);
  RegistryValue* second = key.enumValue(cursor);
  EXPECT_STREQ(second->name.c_str(), "Second");
  // The literal's own terminator supplies the second closing zero of the list, so sizeof gives 9
  // bytes.
  const char multi[] = "one\0two\0";
  second->set(REG_MULTI_SZ, multi, sizeof multi);
  // The change is in memory until this release, which writes it to the registry.
  RegistryValueRef::release(cursor);
  nt::Registry::Value stored;
  ASSERT_TRUE(registry().getValue(kDriverKey, u"Second", &stored));
  EXPECT_EQ(stored.type, REG_MULTI_SZ);
  std::u16string units(reinterpret_cast<const char16_t*>(stored.data.data()), stored.data.size() / 2);
  EXPECT_EQ(units, std::u16string(u"one\0two\0\0", 9)) << "embedded NULs kept";
  // Past the last value the index is refused with the enumeration code.
  try {
    // The cursor now stands at index 2, while the key has values 0 and 1.
    key.enumValue(cursor);
    ADD_FAILURE() << "no value at index 2";
  } catch (const nt::RaisedStatus& raised) {
    // The mask drops the two severity bits and the low 12 bits, where the Windows status is folded
    // in.
    EXPECT_EQ(uint32_t(raised.status) & 0x3FFFF000u, 0x10138000u);
  }
}

TEST_F(SysRegTest, ShortcutsNameTheirKeysAndABadOneRaises) {
  registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Classes\\K", u"v", 5);
  // The two codes differ in the low four bits only and must lead to the same key.
  for (int code : {0x10, 0x1F}) {
    std::unique_ptr<RegistryKey> classes(RegistryKey::fromShortcut(code));
    // release ends the smart pointer's ownership, since the new key is built on the raw parent
    // pointer.
    RegistryKey k(classes.release(), _string<char>("K"), true);
    RegistryValue v(&k, _string<char>("v"));
    v.read();
    EXPECT_EQ(v.dword(), 5u) << code;
  }
  for (int code : {0x40, 0x4F, 0x80}) {
    std::unique_ptr<RegistryKey> root(RegistryKey::fromShortcut(code));
    EXPECT_TRUE(root->flags & RegistryKey::kRoot);
    EXPECT_STREQ(root->name.c_str(), code < 0x80 ? "\\Registry\\Machine" : "\\Registry\\User");
  }
  for (int code : {0x30, 0x50, 0xC0, -1}) {
    SCOPED_TRACE(code);
    // Cleared on each round, so the report checked below must come from this code.
    ReportedErrors::clear();
    try {
      // The delete matters only if the code is wrongly accepted; the key then does not leak.
      delete RegistryKey::fromShortcut(code);
      ADD_FAILURE() << "accepted";
    } catch (const nt::RaisedStatus& raised) {
      EXPECT_EQ(uint32_t(raised.status) & 0x3FFFFFFFu, 0x10130000u);
    }
    ASSERT_GE(ReportedErrors::count(), 1);
    EXPECT_NE(std::strstr(ReportedErrors::recent(0).text, "bad key shortcut"), nullptr);
  }
}

TEST_F(SysRegTest, TheRegistryIsReadyOnlyWithANonZeroDwordInstallDate) {
  constexpr char16_t kVersion[] = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  EXPECT_TRUE(_isRegistryReady()) << "the hive of a started Windows";
  // Removes the key that the simulated Windows starts with; the setDword below brings it back with
  // a single value.
  ASSERT_EQ(registry().remove(registry().find(nullptr, kVersion)), STATUS_SUCCESS);
  EXPECT_FALSE(_isRegistryReady()) << "no key";
  registry().setDword(kVersion, u"InstallDate", 0);
  EXPECT_FALSE(_isRegistryReady()) << "0";
  // The text is a plausible nonzero date, so the refusal must come from its type.
  registry().setString(kVersion, u"InstallDate", u"1700000000");
  EXPECT_FALSE(_isRegistryReady()) << "REG_SZ";
  registry().setDword(kVersion, u"InstallDate", 1700000000);
  EXPECT_TRUE(_isRegistryReady());
}

TEST_F(SysRegTest, AKeyOpenedWithCreateIsCreatedAlongItsChain) {
  RegistryKey* product = RegistryKey::fromShortcut(0);
  RegistryKey key(product, _string<char>("Modules\\Test"), true);
  // Asking without create must give null first; this shows that the key is really absent before
  // the next line makes it.
  EXPECT_EQ(key.handle(false), nullptr);
  ASSERT_NE(key.handle(true), nullptr);
  EXPECT_TRUE(key.flags & RegistryKey::kCreated);
  RegistryValue v(&key, _string<char>("Level"));
  uint32_t three = 3;
  v.set(REG_DWORD, &three, 4);
  // set changes the value in memory only; here it is written out explicitly instead of through a
  // cursor.
  v.write();
  nt::Registry::Value stored;
  ASSERT_TRUE(registry().getValue(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Test", u"Level", &stored));
  EXPECT_EQ(stored.type, REG_DWORD);
  // The dword 3 is stored with its low byte first.
  EXPECT_EQ(stored.data, std::vector<uint8_t>({3, 0, 0, 0}));
}

}  // namespace
}  // namespace QXC
