// The string and locale exports at task level against an application whose
// kernel32 counts the calls that reach it: what the per-thread caches and
// the ASCII fast paths answer without a round trip, what they forward, and
// input that must reach the application unread (bad counts, null buffers).
#include "w32_task_fixture.h"

#include "w32/system/localeexports.h"
#include "w32/system/stringexports.h"

#include "win32/code_pages.h"
#include "win32/locales.h"
#include "win32/modules.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace orvane_test {
namespace {

using QXC::W32::LocaleExports;
using QXC::W32::StringExports;

// Caching is checked by counting: wrappers registered as the application's kernel32.dll add to a
// named counter and pass the call on, while the tests call StringExports and LocaleExports on a
// task. A counter that does not move shows that the answer was made on the driver's side. The
// counts add up through a test, so each expected number depends on the calls before it. This value
// is put in the last error beforehand; finding it afterwards shows that the call left the error
// alone, as it equals none of the error codes expected here.
constexpr uint32_t kErrorSentinel = 0x4321;

// The wrappers are lambdas without captures, turned into plain function pointers, so they cannot
// carry a counter and share this map instead. Looking up a name with [] creates its entry, at 0.
std::map<std::string, int>& calls() {
  static std::map<std::string, int> counts;
  return counts;
}

// The application's kernel32, counting.
win32::ModuleExports countingKernel32() {
  // These first four go straight to the application's functions and are not counted, so connecting
  // does not disturb the expected numbers.
  return {
      // What the connection itself asks of the application.
      {"LoadLibraryA", reinterpret_cast<void*>(&LoadLibraryA)},
      {"GetProcAddress", reinterpret_cast<void*>(&GetProcAddress)},
      {"FreeLibrary", reinterpret_cast<void*>(&FreeLibrary)},
      {"GetCurrentThreadId", reinterpret_cast<void*>(&GetCurrentThreadId)},
      {"MultiByteToWideChar",
       reinterpret_cast<void*>(+[](uint32_t cp, DWORD f, const char* in, int32_t n, WCHAR* out, int32_t m) {
         ++calls()["MultiByteToWideChar"];
         return ::MultiByteToWideChar(cp, f, in, n, out, m);
       })},
      {"WideCharToMultiByte", reinterpret_cast<void*>(+[](uint32_t cp, DWORD f, const WCHAR* in, int32_t n, char* out,
                                                          int32_t m, const char* d, BOOL* used) {
         ++calls()["WideCharToMultiByte"];
         return ::WideCharToMultiByte(cp, f, in, n, out, m, d, used);
       })},
      {"GetStringTypeW", reinterpret_cast<void*>(+[](DWORD type, const WCHAR* in, int32_t n, WORD* types) {
         // A CT_CTYPE1 request for exactly 0x4000 units is the one that fills the table for U+0000
         // to U+3FFF. It has a counter of its own, so that "GetStringTypeW" counts just the calls
         // forwarded for a caller.
         ++calls()[type == CT_CTYPE1 && n == 0x4000 ? "GetStringTypeW.fill" : "GetStringTypeW"];
         return ::GetStringTypeW(type, in, n, types);
       })},
      {"GetCPInfo", reinterpret_cast<void*>(+[](uint32_t cp, void* info) {
         ++calls()["GetCPInfo"];
         return ::GetCPInfo(cp, info);
       })},
      {"LCMapStringW", reinterpret_cast<void*>(+[](LCID l, DWORD f, const WCHAR* in, int32_t n, WCHAR* out, int32_t m) {
         ++calls()["LCMapStringW"];
         return ::LCMapStringW(l, f, in, n, out, m);
       })},
      {"LocaleNameToLCID", reinterpret_cast<void*>(+[](const WCHAR* name, DWORD f) {
         ++calls()["LocaleNameToLCID"];
         return ::LocaleNameToLCID(name, f);
       })},
      {"LCIDToLocaleName", reinterpret_cast<void*>(+[](LCID l, WCHAR* name, int32_t n, DWORD f) {
         ++calls()["LCIDToLocaleName"];
         return ::LCIDToLocaleName(l, name, n, f);
       })},
      {"GetACP", reinterpret_cast<void*>(+[]() {
         ++calls()["GetACP"];
         return ::GetACP();
       })},
  };
}

// Puts the counting kernel32 in place for one test and offers the helpers for running on a task,
// reading a counter and presetting the last error.
class W32LocaleCaches : public W32TaskFixture {
 protected:
  void SetUp() override {
    W32TaskFixture::SetUp();
    // The process's Win32 state is made (with what it asks of the whole
    // kernel32) before the counting one stands in.
    onTaskOfA([] {
      char16_t unit;
      StringExports::MultiByteToWideChar(1252, 0, "a", 1, &unit, 1);
    });
    // The map is static and outlives a test, so counts left by the previous one are dropped before
    // the wrappers are registered.
    calls().clear();
    win32::registerModule("kernel32.dll", countingKernel32());
  }
  void TearDown() override {
    if (!IsSkipped()) win32::unregisterModule("kernel32.dll");
    W32TaskFixture::TearDown();
  }
  // Runs body at task level on a thread of client a.
  void onTaskOfA(std::function<void()> body) {
    // The caches belong to the thread, so calls that are meant to share one must stay within a
    // single body.
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*a_);
    ASSERT_TRUE(onTask(body));
  }
  // Reading a counter that was never raised adds an entry of 0 to the map, so a test that checks
  // the size of calls() must not use this first.
  static int count(const char* name) { return calls()[name]; }
  // Writes the field of the current task directly, without going through an export, and so works
  // only inside a body run on a task.
  static void sentinel() { QXC::Task::current()->lastError = kErrorSentinel; }
};

TEST_F(W32LocaleCaches, AsciiInTheLatinCodePagesConvertsWithoutARoundTrip) {
  onTaskOfA([] {
    char16_t wide[10] = {};
    EXPECT_EQ(StringExports::MultiByteToWideChar(1252, 0, "abc", 3, wide, 10), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
    char narrow[8] = {};
    // Starts at 7 so that the 0 expected below must have been written by the conversion.
    int32_t used = 7;
    EXPECT_EQ(StringExports::WideCharToMultiByte(437, 0, u"hi", 2, narrow, 8, nullptr, &used), 2);
    EXPECT_EQ(std::string(narrow), "hi");
    EXPECT_EQ(used, 0);
    EXPECT_EQ(count("MultiByteToWideChar") + count("WideCharToMultiByte"), 0);
  });
}

// What leaves the fast path for the application, and what it answers.
TEST_F(W32LocaleCaches, OtherInputIsTheApplicationsToAnswer) {
  // An error of kErrorSentinel means that the call is to leave the last error as it was.
  struct Case {
    const char* what;
    uint32_t codePage;
    uint32_t flags;
    const char* input;
    int32_t length;
    int32_t capacity;
    int32_t result;
    uint32_t error;
  };
  // Each row breaks a condition of the fast path. Length -1 includes the terminator, so "abc"
  // gives 4. Four letters into room for two give 0 with error 122, insufficient buffer; 87 is an
  // invalid parameter and 1004 invalid flags.
  const Case cases[] = {
      {"a byte above 0x7F", 1252, 0, "a\xe9", 2, 10, 2, kErrorSentinel},
      {"a destination shorter than the text", 437, 0, "abcd", 4, 2, 0, 122},
      {"a flag the code page refuses", 1252, 0x100, "abc", 3, 10, 0, 1004},
      {"glyphs for control bytes", 437, 0x4, "ab", 2, 10, 2, kErrorSentinel},
      {"UTF-8", 65001, 0, "abc", 3, 10, 3, kErrorSentinel},
      {"a terminated text", 1252, 0, "abc", -1, 10, 4, kErrorSentinel},
      {"a negative length other than -1", 1252, 0, "abc", -5, 10, 0, 87},
      {"no input with a length", 1252, 0, nullptr, 3, 10, 0, 87},
  };
  onTaskOfA([&] {
    int forwarded = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      char16_t wide[10] = {};
      sentinel();
      EXPECT_EQ(StringExports::MultiByteToWideChar(c.codePage, c.flags, c.input, c.length, wide, c.capacity),
                c.result);
      EXPECT_EQ(lastError(), c.error);
      // The rows differ in their arguments, so none is answered from the cache and each must raise
      // the counter by exactly one.
      EXPECT_EQ(count("MultiByteToWideChar"), ++forwarded);
    }
  });
}

TEST_F(W32LocaleCaches, AConversionRepeatedOnTheThreadIsReplayedIntoTheNewBuffer) {
  onTaskOfA([] {
    char16_t first[10] = {}, second[10] = {};
    EXPECT_EQ(StringExports::MultiByteToWideChar(1252, 0, "abc", -1, first, 10), 4);
    // The first call was forwarded, because a length of -1 is not on the fast path. The value set
    // here must survive the second call, which fills another buffer from the cache without
    // touching the last error.
    sentinel();
    EXPECT_EQ(StringExports::MultiByteToWideChar(1252, 0, "abc", -1, second, 10), 4);
    EXPECT_EQ(std::u16string(second), u"abc");
    EXPECT_EQ(lastError(), kErrorSentinel);
    // A size query is kept like any other call.
    EXPECT_EQ(StringExports::MultiByteToWideChar(65001, 0, "\xc3\xa9", 2, nullptr, 0), 1);
    // The two UTF-8 bytes make one UTF-16 unit, hence 1. The counter then stands at 2: one call
    // for "abc" and one for the first size query.
    EXPECT_EQ(StringExports::MultiByteToWideChar(65001, 0, "\xc3\xa9", 2, nullptr, 0), 1);
    EXPECT_EQ(count("MultiByteToWideChar"), 2);
    // Other threads have caches of their own.
  });
  onTaskOfA([] {});
}

TEST_F(W32LocaleCaches, TheFifthConversionReplacesTheLeastRecentlyUsed) {
  onTaskOfA([] {
    // The byte 0xE9 keeps these texts off the ASCII fast path. The literals are split because a
    // digit right after \xe9 would be read as part of the escape.
    const char* texts[] = {"\xe9" "1", "\xe9" "2", "\xe9" "3", "\xe9" "4", "\xe9" "5"};
    char16_t wide[4];
    // Four entries are kept. After this loop they are, from oldest to newest use, texts 2, 3, 4
    // and 5.
    for (const char* text : texts) StringExports::MultiByteToWideChar(1252, 0, text, 2, wide, 4);
    EXPECT_EQ(count("MultiByteToWideChar"), 5);
    // The first was replaced by the fifth; the second is still there.
    StringExports::MultiByteToWideChar(1252, 0, texts[1], 2, wide, 4);
    EXPECT_EQ(count("MultiByteToWideChar"), 5);
    // The hit on the second text made the order 3, 4, 5, 2, so this miss evicts the third and
    // leaves 4, 5, 2, 1.
    StringExports::MultiByteToWideChar(1252, 0, texts[0], 2, wide, 4);
    EXPECT_EQ(count("MultiByteToWideChar"), 6);  // it took the third's place
    StringExports::MultiByteToWideChar(1252, 0, texts[3], 2, wide, 4);
    StringExports::MultiByteToWideChar(1252, 0, texts[1], 2, wide, 4);
    EXPECT_EQ(count("MultiByteToWideChar"), 6);
    // The two hits just before show that the fourth and second texts survived; the third was
    // evicted and has to be asked for again.
    StringExports::MultiByteToWideChar(1252, 0, texts[2], 2, wide, 4);
    EXPECT_EQ(count("MultiByteToWideChar"), 7);
  });
}

TEST_F(W32LocaleCaches, TheDefaultCharacterIsComparedOnlyWhenGiven) {
  onTaskOfA([] {
    // U+4E00 has no equivalent in code page 1252, so the default character takes its place. The
    // result of 3 is the letter, the replacement and the terminator.
    const char16_t text[] = {u'a', 0x4E00, 0};
    char out[8] = {};
    int32_t used = 0;
    EXPECT_EQ(StringExports::WideCharToMultiByte(1252, 0, text, -1, out, 8, "*", &used), 3);
    EXPECT_EQ(std::string(out), "a*");
    EXPECT_EQ(used, 1);
    used = 0;
    // Both outputs are reset so that the replay has to write them again.
    std::memset(out, 0, sizeof out);
    // With no default character given, the stored one is not compared. The earlier entry matches,
    // and its "*" comes back without a second call to the application.
    EXPECT_EQ(StringExports::WideCharToMultiByte(1252, 0, text, -1, out, 8, nullptr, &used), 3);
    EXPECT_EQ(std::string(out), "a*");
    EXPECT_EQ(used, 1);
    EXPECT_EQ(count("WideCharToMultiByte"), 1);
    // A default character that is given has to match the stored one; "#" differs from "*", so this
    // call is forwarded.
    EXPECT_EQ(StringExports::WideCharToMultiByte(1252, 0, text, -1, out, 8, "#", &used), 3);
    EXPECT_EQ(std::string(out), "a#");
    EXPECT_EQ(count("WideCharToMultiByte"), 2);
  });
}

TEST_F(W32LocaleCaches, CharacterTypesBelowU4000ComeFromTheTableFilledOnce) {
  onTaskOfA([] {
    uint16_t types[4] = {};
    // Length -1 covers the terminator too, so two types are written.
    EXPECT_EQ(StringExports::GetStringTypeW(1, u"A", -1, types), 1);
    EXPECT_EQ(types[0], 0x381);  // upper, hex digit, alpha, defined
    EXPECT_EQ(types[1], 0x220);  // the terminator: a control character
    EXPECT_EQ(StringExports::GetStringTypeW(1, u"z5", 2, types), 1);
    // At most one, not exactly one: the count is 0 when the table was already filled before this
    // test began.
    EXPECT_LE(count("GetStringTypeW.fill"), 1);
    EXPECT_EQ(count("GetStringTypeW"), 0);
    // A count of 0 succeeds without writing to the output and, as the count of 2 below shows,
    // without being forwarded.
    uint16_t untouched[2] = {0xEEEE, 0xEEEE};
    EXPECT_EQ(StringExports::GetStringTypeW(1, u"A", 0, untouched), 1);
    EXPECT_EQ(untouched[0], 0xEEEE);
    const char16_t han[] = {u'a', 0x4E00, 0};
    // A single unit at or above U+4000 sends the whole call to the application, although the table
    // could answer for the 'a'. 0x300 is alpha and defined.
    EXPECT_EQ(StringExports::GetStringTypeW(1, han, 2, types), 1);
    EXPECT_EQ(types[1], 0x300);
    EXPECT_EQ(StringExports::GetStringTypeW(2, u"A", 1, types), 0);  // the application has CT_CTYPE1 only
    EXPECT_EQ(count("GetStringTypeW"), 2);
    // The null source must not be searched for units above the table's range before the call is
    // passed on.
    EXPECT_EQ(StringExports::GetStringTypeW(1, nullptr, 3, types), 0);  // forwarded, not read
    EXPECT_EQ(count("GetStringTypeW"), 3);
  });
}

TEST_F(W32LocaleCaches, CodePageDescriptionsAreKeptPerThreadFailuresIncluded) {
  onTaskOfA([] {
    uint8_t info[20] = {}, again[20] = {};
    EXPECT_EQ(LocaleExports::GetCPInfo(932, info), 1);
    EXPECT_EQ(LocaleExports::GetCPInfo(932, again), 1);
    // The second buffer is filled from the cache and must match the application's answer in all 20
    // bytes.
    EXPECT_EQ(std::memcmp(info, again, 20), 0);
    EXPECT_EQ(again[0], 2);  // MaxCharSize
    EXPECT_EQ(count("GetCPInfo"), 1);
    EXPECT_EQ(LocaleExports::GetCPInfo(12345, info), 0);
    EXPECT_EQ(lastError(), 87u);
    sentinel();
    // The refusal itself is kept: the replay returns 0 again but leaves the sentinel, whereas the
    // first call set 87.
    EXPECT_EQ(LocaleExports::GetCPInfo(12345, info), 0);
    EXPECT_EQ(lastError(), kErrorSentinel);
    EXPECT_EQ(count("GetCPInfo"), 2);
    // Code page 0 on a fresh entry is asked: an unfilled entry matches nothing.
    EXPECT_EQ(LocaleExports::GetCPInfo(0, info), 1);
    EXPECT_EQ(count("GetCPInfo"), 3);
    // Identifiers without a cache are asked every time.
    LocaleExports::GetACP();
    LocaleExports::GetACP();
    EXPECT_EQ(count("GetACP"), 2);
  });
}

TEST_F(W32LocaleCaches, LocaleNamesAndIdentifiersAreKeptByTheirWholeKey) {
  onTaskOfA([] {
    EXPECT_EQ(LocaleExports::LocaleNameToLCID(u"", 0), 0x7Fu);
    EXPECT_EQ(LocaleExports::LocaleNameToLCID(nullptr, 0), 0x409u);  // null: the user's locale
    // Repeats the first call after the null one. A null name is a key of its own, so both entries
    // are held and only two calls arrive.
    EXPECT_EQ(LocaleExports::LocaleNameToLCID(u"", 0), 0x7Fu);
    EXPECT_EQ(count("LocaleNameToLCID"), 2);
    char16_t name[10];
    // Filled with 0xEE so that the zeros checked below can come only from the call. It is filled
    // again before the second call, so the text must be written by the replay.
    std::memset(name, 0xEE, sizeof name);
    EXPECT_EQ(LocaleExports::LCIDToLocaleName(0x407, name, 10, 0), 6);
    std::memset(name, 0xEE, sizeof name);
    // The result is 6, five characters and the terminator, so the units from 6 to 9 are the rest
    // of the ten that the caller offered.
    EXPECT_EQ(LocaleExports::LCIDToLocaleName(0x407, name, 10, 0), 6);
    EXPECT_EQ(std::u16string(name), u"de-DE");
    for (int i = 6; i < 10; ++i) EXPECT_EQ(name[i], 0) << "a hit writes zeros up to the count";
    EXPECT_EQ(count("LCIDToLocaleName"), 1);
    // A size query is its own key.
    EXPECT_EQ(LocaleExports::LCIDToLocaleName(0x407, nullptr, 0, 0), 6);
    EXPECT_EQ(count("LCIDToLocaleName"), 2);
  });
}

TEST_F(W32LocaleCaches, MappingsAreKeptWithTheSourceTheyRead) {
  onTaskOfA([] {
    char16_t out[10];
    EXPECT_EQ(LocaleExports::LCMapStringW(0x409, 0x200, u"abcdef", 3, out, 10), 3);
    std::memset(out, 0xEE, sizeof out);
    // Only the first three units belong to the source, and they match the call before; what
    // follows them must not be part of the key.
    EXPECT_EQ(LocaleExports::LCMapStringW(0x409, 0x200, u"abcxyz", 3, out, 10), 3);
    EXPECT_EQ(std::u16string(out, 3), u"ABC");
    // Three units were produced, and the hit clears the rest of the ten that the caller allowed.
    EXPECT_EQ(out[9], 0);
    EXPECT_EQ(count("LCMapStringW"), 1);
    // Differs within the three units counted, so this is a new key and goes to the application.
    EXPECT_EQ(LocaleExports::LCMapStringW(0x409, 0x200, u"abd", 3, out, 10), 3);
    EXPECT_EQ(count("LCMapStringW"), 2);
    // A negative count other than -1 sizes nothing: the application refuses it.
    sentinel();
    EXPECT_EQ(LocaleExports::LCMapStringW(0x409, 0x200, u"abc", -7, out, -3), 0);
    EXPECT_EQ(lastError(), 87u);
  });
}

TEST_F(W32LocaleCaches, VersionInformationForAMappingIsRefusedAtOnce) {
  onTaskOfA([] {
    char16_t out[4];
    uint8_t version[32] = {};
    EXPECT_EQ(LocaleExports::LCMapStringEx(u"en-US", 0x200, u"a", -1, out, 4, version, nullptr, 0), 0);
    EXPECT_EQ(lastError(), 87u);
    // The map is still empty, so no wrapper was reached. This holds only because nothing in this
    // test has called count().
    EXPECT_EQ(calls().size(), 0u);
  });
}

// Buffers that are null where their count says there is room are never
// read or written here: the application refuses the call, and the cache
// replays that refusal.
TEST_F(W32LocaleCaches, NullBuffersWithRoomAreTheApplicationsToRefuse) {
  // The call is held as a function so that it can be made twice with identical arguments, first
  // forwarded and then replayed.
  struct Case {
    const char* what;
    std::function<int32_t()> call;
  };
  // Most rows promise room behind a null output, while the row without a source passes a null
  // input with a length of 4. The text for GetStringTypeW lies within the table's range, so the
  // null output has to be noticed before the table is used.
  const Case cases[] = {
      {"GetCPInfo", [] { return LocaleExports::GetCPInfo(1252, nullptr); }},
      {"LCIDToLocaleName", [] { return LocaleExports::LCIDToLocaleName(0x409, nullptr, 10, 0); }},
      {"LCMapStringW", [] { return LocaleExports::LCMapStringW(0x409, 0x200, u"abc", -1, nullptr, 10); }},
      {"LCMapStringW of no source", [] { return LocaleExports::LCMapStringW(0x409, 0x200, nullptr, 4, nullptr, 0); }},
      {"MultiByteToWideChar", [] { return StringExports::MultiByteToWideChar(1252, 0, "abc", 3, nullptr, 10); }},
      {"WideCharToMultiByte",
       [] { return StringExports::WideCharToMultiByte(1252, 0, u"abc", 3, nullptr, 10, nullptr, nullptr); }},
      {"GetStringTypeW", [] { return StringExports::GetStringTypeW(1, u"abc", 3, nullptr); }},
  };
  onTaskOfA([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      sentinel();
      EXPECT_EQ(c.call(), 0);
      // Error 87 replaces the sentinel on the first call. After the second only the result is
      // compared, since a replay does not set the last error.
      EXPECT_EQ(lastError(), 87u);
      EXPECT_EQ(c.call(), 0);
    }
  });
}

}  // namespace
}  // namespace orvane_test
