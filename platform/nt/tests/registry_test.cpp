/*
 * Checks the registry at two levels: the text form that a Registry saves and loads, and the Zw
 * routines that reach keys through handles. The text tests write values, save them, load the
 * result into a second Registry and compare, and one of them sends the file through the start of a
 * Windows instance. The Zw tests share a fixture that owns the Windows instance and the strings
 * that key and value names point to. Handles opened by a test are closed by that test.
 */
#include "nt/object.h"
#include "nt/registry.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <cstring>
#include <unistd.h>

namespace {

using nt::Registry;

// Spells out raw value data. Registry numbers are stored low byte first, so {1, 0, 0, 0} is the
// DWORD 1.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Copies the UTF-16 units as they are and adds no terminator. A case that wants one must include
// it in the text, which lets other cases leave it out.
std::vector<uint8_t> wide(std::u16string_view text) {
  std::vector<uint8_t> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// One value to store and read back. The data is raw bytes and need not suit the type.
struct RoundTripCase {
  const char* what;
  std::u16string name;
  ULONG type;
  std::vector<uint8_t> data;
};

// Every value must read back byte for byte, whatever its type and however
// odd its data.
TEST(RegistryText, EveryValueRoundTripsExactly) {
  const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv";
  // Texts with NULs are built with an explicit length, since construction from a bare literal
  // would stop at the first one: u"a\0b\0" with length 4 keeps both. Several rows break the usual
  // form of their type, such as a DWORD of 3 bytes or a string of 3 bytes, and must come back
  // unrepaired.
  const RoundTripCase cases[] = {
      {"dword", u"CheckMode", REG_DWORD, bytes({1, 0, 0, 0})},
      {"dword of 3 bytes", u"Short", REG_DWORD, bytes({1, 2, 3})},
      {"qword", u"Big", REG_QWORD, bytes({1, 2, 3, 4, 5, 6, 7, 0x88})},
      {"sz", u"Name", REG_SZ, wide(std::u16string(u"text \"quoted\" \\ back\0", 22))},
      {"sz above U+00FF", u"Wide", REG_SZ, wide(std::u16string(u"\u00e9\u4e2d\0", 3))},
      {"sz without terminator", u"Open", REG_SZ, wide(u"abc")},
      {"sz with embedded NUL", u"Split", REG_SZ, wide(std::u16string(u"a\0b\0", 4))},
      {"sz of odd length", u"Odd", REG_SZ, bytes({0x41, 0, 0x42})},
      {"expand_sz", u"Path", REG_EXPAND_SZ, wide(std::u16string(u"%SystemRoot%\\x\0", 15))},
      {"multi_sz", u"List", REG_MULTI_SZ, wide(std::u16string(u"first\0second\0\0", 14))},
      {"empty multi_sz", u"None", REG_MULTI_SZ, wide(std::u16string(u"\0", 1))},
      {"multi_sz with empty inner string", u"Gap", REG_MULTI_SZ, wide(std::u16string(u"a\0\0b\0\0", 6))},
      {"binary", u"Blob", REG_BINARY, bytes({0, 1, 0xFF})},
      {"empty binary", u"Empty", REG_BINARY, {}},
      {"other type", u"Link", 6, bytes({0x5C, 0})},
      {"default value", u"", REG_SZ, wide(std::u16string(u"default\0", 8))},
      {"name with control character", u"Tab\tName", REG_DWORD, bytes({9, 0, 0, 0})},
  };
  Registry registry;
  for (const auto& c : cases) registry.setValue(key, c.name, c.type, c.data.data(), c.data.size());
  // Brackets and percent signs also have a meaning in the key lines of the text form, so this name
  // checks that they are escaped. The key is written through the HKU short form and looked up
  // below by its full path.
  registry.setValue(u"HKU\\S-1-5-18\\Key[1]%", u"x", REG_DWORD, "\1\0\0\0", 4);

  std::string text = registry.saveText();
  // Loading into a separate, empty Registry ensures that what is read back came from the text
  // alone.
  Registry loaded;
  std::string error;
  ASSERT_TRUE(loaded.loadText(text, &error)) << error << "\n" << text;
  for (const auto& c : cases) {
    Registry::Value value;
    ASSERT_TRUE(loaded.getValue(key, c.name, &value)) << c.what;
    EXPECT_EQ(value.type, c.type) << c.what;
    EXPECT_EQ(value.data, c.data) << c.what;
  }
  // A null value pointer asks only whether the value exists.
  EXPECT_TRUE(loaded.getValue(u"\\Registry\\User\\S-1-5-18\\Key[1]%", u"x", nullptr));
  // Saving the loaded tree must give the same text, which also catches keys, values or an ordering
  // that the single lookups above would not notice.
  EXPECT_EQ(loaded.saveText(), text);
}

TEST(RegistryText, KeysWithoutValuesSurvive) {
  Registry registry;
  // Setting a value creates the keys along its path, so Modules exists here as a key that has a
  // subkey but no value.
  registry.setValue(u"HKLM\\SOFTWARE\\Velora\\Modules\\Clock", u"v", REG_DWORD, "\0\0\0\0", 4);
  registry.setValue(u"HKLM\\SOFTWARE\\Velora\\Empty\\Leaf", u"v", REG_DWORD, "\0\0\0\0", 4);
  Registry::KeyRef leaf = registry.find(nullptr, u"\\Registry\\Machine\\SOFTWARE\\Velora\\Empty\\Leaf");
  ASSERT_TRUE(leaf);
  // Emptying the value list on the node itself leaves a key with neither values nor subkeys. Only
  // a line of its own in the text can preserve such a key.
  leaf->values.clear();
  Registry loaded;
  // The error pointer is optional, so null is passed where the message is not needed.
  ASSERT_TRUE(loaded.loadText(registry.saveText(), nullptr));
  EXPECT_TRUE(loaded.keyExists(u"HKLM\\SOFTWARE\\Velora\\Empty\\Leaf"));
  // The different spelling checks that key lookup ignores case after a load as well.
  EXPECT_TRUE(loaded.keyExists(u"HKLM\\software\\VELORA\\modules\\clock"));
}

TEST(RegistryText, BadInputIsRefusedWithItsLineAndLeavesTheTree) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"\"v\"=dword:1\n", "line 1: value before the first key"},
      {"[\\Registry\\Machine\\A]\n\"v\"=dword:0000001\n", "line 2: bad number"},
      {"[\\Registry\\Machine\\A]\n\"v\"=dword:0000000g\n", "line 2: bad number"},
      {"[\\Registry\\Machine\\A]\n\"v\"=qword:00000001\n", "line 2: bad number"},
      {"[\\Registry\\Machine\\A]\n\"v\"=sz:\"open\n", "line 2: bad string"},
      {"[\\Registry\\Machine\\A]\n\"v\"=sz:\"bad \\q escape\"\n", "line 2: bad string"},
      {"[\\Registry\\Machine\\A]\n\"v\"=sz:\"\\u12\"\n", "line 2: bad string"},
      {"[\\Registry\\Machine\\A]\n\"v\"=multi_sz:\"a\",\n", "line 2: bad string list"},
      {"[\\Registry\\Machine\\A]\n\"v\"=multi_sz:\"\"\n", "line 2: bad string list"},
      {"[\\Registry\\Machine\\A]\n\"v\"=hex:1,02\n", "line 2: bad hex bytes"},
      {"[\\Registry\\Machine\\A]\n\"v\"=hex:01,\n", "line 2: bad hex bytes"},
      {"[\\Registry\\Machine\\A]\n\"v\"=hex(x):01\n", "line 2: bad type number"},
      {"[\\Registry\\Machine\\A]\n\"v\"=word:01\n", "line 2: unknown type"},
      {"[\\Registry\\Machine\\A]\n\"v\"dword:00000001\n", "line 2: '=' expected"},
      {"[\\Registry\\Machine\\A]\n\"v\"=00000001\n", "line 2: type expected"},
      {"[\\Registry\\Machine\\A]\nv=dword:00000001\n", "line 2: bad value name"},
      {"[\\Registry\\Machine\\A]\n\"v\"=dword:00000001\n\"V\"=dword:00000002\n", "line 3: value given twice"},
      {"[\\Registry]\n", "line 1: key outside \\Registry\\Machine or \\Registry\\User"},
      {"[\\Other\\Key]\n", "line 1: key outside \\Registry\\Machine or \\Registry\\User"},
      {"[\\Registry\\Machine\\A%00]\n", "line 1: bad key line"},
      {"[\\Registry\\Machine\\\\A]\n", "line 1: key outside \\Registry\\Machine or \\Registry\\User"},
  };
  for (const auto& c : cases) {
    Registry registry;
    // Gives the tree something to lose. A load that cleared it before finding the error would fail
    // the last check of the loop.
    registry.setDword(u"HKLM\\Keep", u"v", 7);
    std::string error;
    EXPECT_FALSE(registry.loadText(c.text, &error)) << c.text;
    // The whole message is compared, so its wording and line number are part of what this test
    // fixes.
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_TRUE(registry.getValue(u"HKLM\\Keep", u"v", nullptr)) << c.text;
  }
}

TEST(RegistryText, FileRoundTripThroughWindowsStart) {
  // mkstemp replaces the X characters in place, so the path must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/orvane-registry-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, as the registry opens the file by path itself.
  close(fd);
  {
    // This Registry is gone before Windows starts, so the values can reach it only through the
    // file.
    Registry registry;
    registry.setDword(u"HKLM\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv", u"BugCheckOnException", 1);
    registry.setString(u"HKLM\\SOFTWARE\\Velora\\Modules\\RealTime", u"AllowedForDriverWithName", u"OrvaneDrv");
    ASSERT_TRUE(registry.saveFile(path));
  }
  nt::WindowsConfig config;
  // The path must be set before Windows is constructed, because the values are expected to be
  // there as soon as the constructor returns.
  config.registryFile = path;
  nt::Windows windows(config);
  Registry::Value value;
  ASSERT_TRUE(windows.registry().getValue(u"HKLM\\SOFTWARE\\Velora\\Drivers\\OrvaneDrv",
                                          u"BugCheckOnException", &value));
  EXPECT_EQ(value.type, REG_DWORD);
  EXPECT_EQ(value.data, bytes({1, 0, 0, 0}));
  // Saves the registry of the running instance over the same file, including anything its start
  // may have added. The reloaded copy is compared with that live registry, not with the two values
  // written at first.
  ASSERT_TRUE(windows.registry().saveFile(path));
  Registry again;
  std::string error;
  ASSERT_TRUE(again.loadFile(path, &error)) << error;
  EXPECT_EQ(again.saveText(), windows.registry().saveText());
  std::remove(path);
}

// ---------------------------------------------------------------------------
// Zw routines.

class ZwRegistry : public ::testing::Test {
 protected:
  // The returned UNICODE_STRING only points at the characters, so the text is kept in strings_ for
  // the life of the fixture. Lengths are in bytes and leave out the terminator: "CheckMode" has 9
  // characters and gives 18. The fields are 16 bits wide, so a name must stay below 32768
  // characters.
  UNICODE_STRING counted(const std::u16string& text) {
    strings_.push_back(text);
    auto& s = strings_.back();
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2), s.data()};
  }
  // With a null root the path must be absolute, otherwise it is taken relative to the key behind
  // root. The attributes point at the local name, which is enough because they are used only
  // during the call.
  NTSTATUS open(const std::u16string& path, HANDLE root, ACCESS_MASK access, HANDLE* key) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(key, access, &attributes);
  }
  // Follows the same path rules as open. On success disposition tells whether the key was made by
  // this call or was there before.
  NTSTATUS create(const std::u16string& path, HANDLE root, ACCESS_MASK access, HANDLE* key,
                  ULONG* disposition) {
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(key, access, &attributes, 0, nullptr, 0, disposition);
  }

  nt::Windows windows_;
  // A list keeps its elements in place as it grows. In a vector, growth would move short strings
  // along with their inline characters and leave earlier UNICODE_STRINGs dangling.
  std::list<std::u16string> strings_;
};

TEST_F(ZwRegistry, CreateOpensExistingAndRefusesMissingParents) {
  HANDLE key;
  ULONG disposition = 0;
  ASSERT_EQ(create(u"\\Registry\\Machine\\SOFTWARE\\Velora", nullptr, KEY_ALL_ACCESS, &key, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HANDLE again;
  // The same path in other letter case must reach the existing key, so the disposition changes
  // while the call still succeeds.
  ASSERT_EQ(create(u"\\REGISTRY\\MACHINE\\software\\velora", nullptr, KEY_ALL_ACCESS, &again, &disposition),
            STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  HANDLE child;
  // Only the last component of a path is created. Missing does not exist, so Child has no parent
  // to go under.
  EXPECT_EQ(create(u"Missing\\Child", key, KEY_ALL_ACCESS, &child, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
  // A leading backslash contradicts a root handle, and a relative name without a root has nothing
  // to start from, so both are syntax errors and not failed lookups.
  EXPECT_EQ(create(u"\\Absolute", key, KEY_ALL_ACCESS, &child, &disposition), STATUS_OBJECT_PATH_SYNTAX_BAD);
  EXPECT_EQ(create(u"Relative", nullptr, KEY_ALL_ACCESS, &child, &disposition), STATUS_OBJECT_PATH_SYNTAX_BAD);
  ASSERT_EQ(create(u"Drivers", key, KEY_ALL_ACCESS, &child, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HANDLE opened;
  EXPECT_EQ(open(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Drivers", nullptr, KEY_READ, &opened), STATUS_SUCCESS);
  // The failed open must leave child as it was, since it still holds the handle to Drivers that
  // the loop below closes.
  EXPECT_EQ(open(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Nothing", nullptr, KEY_READ, &child),
            STATUS_OBJECT_NAME_NOT_FOUND);
  for (HANDLE h : {key, again, child, opened}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  // The handle was closed in the loop, so a second close has to be rejected.
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
  // A count of zero shows that the failed calls above did not leave handles behind either.
  EXPECT_EQ(windows_.objects().handleCount(), 0u);
}

TEST_F(ZwRegistry, ValueQueriesFollowTheBufferRules) {
  HANDLE key;
  ULONG disposition;
  ASSERT_EQ(create(u"\\Registry\\Machine\\Test", nullptr, KEY_ALL_ACCESS, &key, &disposition), STATUS_SUCCESS);
  UNICODE_STRING name = counted(u"CheckMode");
  ULONG value = 0x12345678;
  ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);

  struct Case {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    ULONG length;
    NTSTATUS status;
    ULONG resultLength;
  };
  // These are the full sizes a query needs. The partial form is a 12-byte header plus 4 data
  // bytes, 16 in all. The basic form is 12 bytes plus the 18-byte name, 30 in all.
  const ULONG partial = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4;
  const ULONG basic = offsetof(KEY_VALUE_BASIC_INFORMATION, Name) + 18;
  // The data follows the name at the next multiple of 4: 20 header bytes and 18 name bytes make
  // 38, rounded up to 40, and 4 data bytes bring it to 44.
  const ULONG full = ((offsetof(KEY_VALUE_FULL_INFORMATION, Name) + 18 + 3) & ~3u) + 4;
  // A buffer that cannot hold the fixed header is too small, as with 11 of 12 bytes or 19 of 20.
  // One that holds the header but not everything after it gives an overflow, as with 15 of 16. The
  // needed size is reported in each case, so a caller can allocate it and try again.
  const Case cases[] = {
      {KeyValuePartialInformation, 1024, STATUS_SUCCESS, partial},
      {KeyValuePartialInformation, partial, STATUS_SUCCESS, partial},
      {KeyValuePartialInformation, partial - 1, STATUS_BUFFER_OVERFLOW, partial},
      {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, partial},
      {KeyValueBasicInformation, 1024, STATUS_SUCCESS, basic},
      {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, basic},
      {KeyValueFullInformation, 1024, STATUS_SUCCESS, full},
      {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, full},
  };
  for (const auto& c : cases) {
    alignas(8) uint8_t buffer[1024];
    // The filler makes bytes the query did not write stand out, where leftover zeros could pass
    // for real fields.
    std::memset(buffer, 0xEE, sizeof(buffer));
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, c.infoClass, buffer, c.length, &result), c.status)
        << c.infoClass << " " << c.length;
    EXPECT_EQ(result, c.resultLength) << c.infoClass << " " << c.length;
    if (c.status == STATUS_SUCCESS && c.infoClass == KeyValuePartialInformation) {
      auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
      EXPECT_EQ(info->Type, REG_DWORD);
      EXPECT_EQ(info->DataLength, 4u);
      ULONG read;
      std::memcpy(&read, info->Data, 4);
      EXPECT_EQ(read, 0x12345678u);
    }
    if (c.status == STATUS_SUCCESS && c.infoClass == KeyValueFullInformation) {
      auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
      ULONG read;
      // DataOffset counts from the start of the structure, so the data is found through it and not
      // by assuming it directly follows the name.
      std::memcpy(&read, buffer + info->DataOffset, 4);
      EXPECT_EQ(read, 0x12345678u);
      // NameLength is in bytes and the name has no terminator, so the string is built from half
      // that count.
      EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"CheckMode");
    }
  }
  UNICODE_STRING missing = counted(u"Absent");
  uint8_t buffer[64];
  ULONG result;
  EXPECT_EQ(ZwQueryValueKey(key, &missing, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ZwClose(key);
}

TEST_F(ZwRegistry, AccessOfTheHandleIsEnforced) {
  HANDLE key;
  ULONG disposition;
  ASSERT_EQ(create(u"\\Registry\\Machine\\Test", nullptr, KEY_ALL_ACCESS, &key, &disposition), STATUS_SUCCESS);
  HANDLE readOnly;
  // A second handle to the same key, opened with fewer rights. Rights belong to the handle, so the
  // same write fails through this one and succeeds through the other.
  ASSERT_EQ(open(u"\\Registry\\Machine\\Test", nullptr, KEY_READ, &readOnly), STATUS_SUCCESS);
  UNICODE_STRING name = counted(u"v");
  ULONG value = 1;
  EXPECT_EQ(ZwSetValueKey(readOnly, &name, 0, REG_DWORD, &value, 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, 4), STATUS_SUCCESS);
  // KEY_READ does not include the right to delete. The refusal also has to leave the key in place.
  EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
  ZwClose(readOnly);
  ZwClose(key);
}

TEST_F(ZwRegistry, EnumerationAndDeletion) {
  HANDLE parent, child;
  ULONG disposition;
  ASSERT_EQ(create(u"\\Registry\\Machine\\Enum", nullptr, KEY_ALL_ACCESS, &parent, &disposition), STATUS_SUCCESS);
  // Created out of alphabetical order, so that creation order and name order give different
  // results.
  for (auto v : {u"b", u"a", u"c"}) {
    UNICODE_STRING name = counted(v);
    ULONG data = 0;
    ZwSetValueKey(parent, &name, 0, REG_DWORD, &data, 4);
  }
  ASSERT_EQ(create(u"Zeta", parent, KEY_ALL_ACCESS, &child, &disposition), STATUS_SUCCESS);
  HANDLE other;
  // Alpha is created after Zeta for the opposite check: subkeys must come back sorted, not in the
  // order they were made.
  ASSERT_EQ(create(u"Alpha", parent, KEY_ALL_ACCESS, &other, &disposition), STATUS_SUCCESS);

  // Values come in creation order, subkeys in name order.
  std::vector<std::u16string> values;
  // Aligned because the information structures are read straight out of this buffer.
  alignas(8) uint8_t buffer[256];
  ULONG result;
  for (ULONG i = 0; ZwEnumerateValueKey(parent, i, KeyValueBasicInformation, buffer, sizeof(buffer), &result) ==
                    STATUS_SUCCESS;
       ++i) {
    auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
    values.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"b", u"a", u"c"}));
  // The loop stops on any failure. Asking for index 3, the first past the three values, shows that
  // it ended because the entries ran out.
  EXPECT_EQ(ZwEnumerateValueKey(parent, 3, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
            STATUS_NO_MORE_ENTRIES);
  std::vector<std::u16string> keys;
  for (ULONG i = 0; ZwEnumerateKey(parent, i, KeyBasicInformation, buffer, sizeof(buffer), &result) ==
                    STATUS_SUCCESS;
       ++i) {
    auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
    keys.emplace_back(info->Name, info->NameLength / 2);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"Zeta"}));
  ASSERT_EQ(ZwQueryKey(parent, KeyFullInformation, buffer, sizeof(buffer), &result), STATUS_SUCCESS);
  auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
  EXPECT_EQ(full->SubKeys, 2u);
  EXPECT_EQ(full->Values, 3u);

  EXPECT_EQ(ZwDeleteKey(parent), STATUS_ACCESS_DENIED);  // still has subkeys
  // Zeta has no subkeys, so it can go. The handle stays open but now refers to a deleted key,
  // which is why the write below reports that and not an invalid handle.
  EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
  UNICODE_STRING name = counted(u"v");
  ULONG data = 0;
  EXPECT_EQ(ZwSetValueKey(child, &name, 0, REG_DWORD, &data, 4), STATUS_KEY_DELETED);
  // The value was created as "a", so removing it as "A" shows that deletion ignores case too. The
  // second attempt finds nothing left to delete.
  UNICODE_STRING a = counted(u"A");
  EXPECT_EQ(ZwDeleteValueKey(parent, &a), STATUS_SUCCESS);
  EXPECT_EQ(ZwDeleteValueKey(parent, &a), STATUS_OBJECT_NAME_NOT_FOUND);
  // The handle to the deleted key is closed like the others, because deleting a key does not close
  // its handles.
  for (HANDLE h : {parent, child, other}) ZwClose(h);
}

}  // namespace
