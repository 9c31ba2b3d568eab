// The name texts of the application's file functions, case by case.
#include "win32/path_text.h"

#include <gtest/gtest.h>

namespace {

// Each row resolves its name against its own current directory. "..\..\..\x" from C:\work\sub
// climbs three levels where there are two folders, so the surplus climb is dropped at the root and
// C:\x is left.
TEST(PathText, FullPathsFoldDotsAndStopAtTheRoot) {
  struct Case {
    const char* name;
    const char* current;
    const char* full;
  };
  for (const Case& c : {Case{"C:\\a\\b\\..\\c.txt", "C:\\", "C:\\a\\c.txt"},
                        Case{"c:/a/./b/", "C:\\", "C:\\a\\b\\"},
                        Case{"..\\..\\..\\x", "C:\\work\\sub", "C:\\x"},
                        Case{"x", "C:\\work", "C:\\work\\x"},
                        Case{"\\x", "C:\\work", "C:\\x"},
                        Case{"d:x", "C:\\", "D:\\x"},
                        Case{"\\\\server\\share\\..\\x", "C:\\", "\\\\server\\share\\..\\x"}}) {
    // The name is streamed so that a failing row of the loop can be told from the others.
    EXPECT_EQ(win32::fullPathOf(c.name, c.current), c.full) << c.name;
  }
}

TEST(PathText, PatternsMatchAsWindowsSearchesDo) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  // "*.*" has to match a name without a dot, and "*.TXT" has to match b.txt, so case is ignored.
  for (const Case& c : {Case{"*", ".", true}, Case{"*.*", "noext", true}, Case{"*.TXT", "b.txt", true},
                        Case{"*.txt", "b.txt.bak", false}, Case{"?.bin", "a.bin", true}, Case{"?.bin", "ab.bin", false},
                        Case{"a*b*c", "aXbYbZc", true}, Case{"a*b*c", "aXbYbZ", false},
                        // A star is a wildcard even where the name holds one.
                        Case{"*", "*x", true}, Case{"a*", "a*", true}}) {
    EXPECT_EQ(win32::matchesPattern(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

TEST(PathText, WideNamesTravelAsUtf8AndBack) {
  std::string narrow;
  // U+1F600 takes two UTF-16 units and four UTF-8 bytes, so the pair must be joined before it is
  // encoded.
  ASSERT_TRUE(win32::utf16ToUtf8(u"a\u00e9\U0001F600", &narrow));
  EXPECT_EQ(narrow, "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(win32::utf8ToUtf16(narrow), u"a\u00e9\U0001F600");
  const char16_t lone[] = {u'a', char16_t(0xD800), u'b', 0};
  EXPECT_FALSE(win32::utf16ToUtf8(lone, &narrow)) << "a lone surrogate names nothing";
}

}  // namespace
