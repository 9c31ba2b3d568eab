// The process environment and the console of kernel DLLs at task level: the
// command lines and environment blocks from kernel copies, the variables,
// directory and standard handles of the application through forwarded
// calls, and its console through the wrapped standard handles.
#include "w32_task_fixture.h"

#include "w32/core/consoleexports.h"
#include "w32/core/environmentexports.h"
#include "w32/core/processthreadsexports.h"
#include "win32/environment.h"

#include <string>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreConsole;
using QXC::W32::ApiCoreProcessEnvironment;
using QXC::W32::ApiCoreProcessThreads;
using W32Environment = W32TaskFixture;

// The strings of a double-terminated block.
std::string entriesOf(const char* block) {
  std::string all;
  // Steps over each string and its terminator and stops at an empty string, which marks the end of
  // the block. The entries A=1 and B=2 become "A=1;B=2;", so a search for "ORVANE_PROBE=on;"
  // matches the value to its end and would not accept "one".
  for (const char* at = block; *at != 0; at += std::strlen(at) + 1) all += std::string(at) + ";";
  return all;
}

// Follows the blocks through their life: one is shared until a variable changes, the next call
// makes a new one, and each is released by as many frees as there were calls that returned it.
TEST_F(W32Environment, CommandLinesAndBlocksAreKernelCopiesCachedUntilAVariableChanges) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  // The exports run on a task, inside the lambda. An ASSERT in there leaves only the lambda, so
  // the outer one checks the run itself.
  ASSERT_TRUE(onTask([&] {
    char* line = ApiCoreProcessEnvironment::GetCommandLineA();
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "application.exe");
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCommandLineA(), line) << "the same copy on every call";
    ASSERT_NE(ApiCoreProcessEnvironment::GetCommandLineW(), nullptr);
    // Only the first character is compared, enough to show that the wide line starts as the narrow
    // one does.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCommandLineW()[0], u'a');

    char* first = ApiCoreProcessEnvironment::GetEnvironmentStrings();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(entriesOf(first).find("SystemRoot=C:\\Windows;"), std::string::npos) << entriesOf(first);
    // This call counts as a second user of the block, which is why first has to be freed twice
    // below.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetEnvironmentStrings(), first) << "cached";
    EXPECT_EQ(ApiCoreProcessEnvironment::SetEnvironmentVariableA("ORVANE_PROBE", "on"), 1);
    char* second = ApiCoreProcessEnvironment::GetEnvironmentStrings();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_NE(entriesOf(second).find("ORVANE_PROBE=on;"), std::string::npos);
    // Has to be read before the frees below, while first still has its two users.
    EXPECT_EQ(entriesOf(first).find("ORVANE_PROBE"), std::string::npos) << "a block handed out stays as it was";
    char16_t* wide = ApiCoreProcessEnvironment::GetEnvironmentStringsW();
    ASSERT_NE(wide, nullptr);
    // The first entry starts with O, which fits ORVANE_PROBE standing ahead of SystemRoot although
    // it was set later.
    EXPECT_EQ(wide[0], u'O');

    // Two calls returned this block, so its users go from 2 to 1 to 0, and the third free finds
    // nothing to release. The block in second was returned once and takes one free.
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsA(first), 1);
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsA(first), 1) << "its second user";
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsA(first), 0) << "released";
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsA(second), 1);
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsW(wide), 1);
    EXPECT_EQ(ApiCoreProcessEnvironment::FreeEnvironmentStringsA(line), 0) << "not a block";
  }));
}

TEST_F(W32Environment, VariablesAndTheDirectoryAreTheApplications) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // Taken inside the lambda, because the last error belongs to the task that makes the calls and
    // not to the test's thread.
    QXC::Task* task = QXC::Task::current();
    EXPECT_EQ(ApiCoreProcessEnvironment::SetEnvironmentVariableA("ORVANE_DIR", "C:\\Data"), 1);
    // The value has 7 characters. A query for the size counts the terminator and answers 8, while
    // a successful read leaves it out and answers 7.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetEnvironmentVariableA("ORVANE_DIR", nullptr, 0), 8u) << "the size needed";
    char value[16] = {};
    EXPECT_EQ(ApiCoreProcessEnvironment::GetEnvironmentVariableA("ORVANE_DIR", value, sizeof value), 7u);
    EXPECT_STREQ(value, "C:\\Data");
    char16_t wide[16] = {};
    // The size is given in characters: 16, where sizeof would give 32.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetEnvironmentVariableW(u"ORVANE_DIR", wide, 16), 7u);
    EXPECT_EQ(std::u16string(wide), u"C:\\Data");
    EXPECT_EQ(ApiCoreProcessEnvironment::SetEnvironmentVariableW(u"ORVANE_DIR", nullptr), 1) << "deletes it";
    // Cleared first, so that the 203 below, Windows' code for a variable that was not found, can
    // only come from the failed read.
    task->lastError = 0;
    EXPECT_EQ(ApiCoreProcessEnvironment::GetEnvironmentVariableA("ORVANE_DIR", value, sizeof value), 0u);
    EXPECT_EQ(task->lastError, 203u) << "the application's last error comes back";

    char16_t directory[8] = {};
    // Read before the directory is changed below. Size comes before buffer here, the reverse of
    // the variable calls.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCurrentDirectoryW(8, directory), 3u);
    EXPECT_EQ(std::u16string(directory), u"C:\\");
    EXPECT_EQ(ApiCoreProcessEnvironment::SetCurrentDirectoryA("C:\\Temp"), 1);
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four characters cannot hold the 7 of C:\Temp and a terminator. An answer larger than the
    // size passed in is how the caller recognises this.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCurrentDirectoryA(4, small), 8u) << "too small: the size needed";
    char narrow[16] = {};
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCurrentDirectoryA(16, narrow), 7u);
    EXPECT_STREQ(narrow, "C:\\Temp");
    // With no buffer the stated size of 5000 has no effect, and the answer is again the 8
    // characters needed.
    EXPECT_EQ(ApiCoreProcessEnvironment::GetCurrentDirectoryA(5000, nullptr), 8u) << "a null buffer passes NULL";
  }));
}

TEST_F(W32Environment, TheConsoleIsReachedThroughWrappedStandardHandles) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // Two calls give two handles for one console. Both are written through below, and their text
    // must arrive in one stream.
    const uint64_t out = ApiCoreProcessEnvironment::GetStdHandle(STD_OUTPUT_HANDLE);
    const uint64_t again = ApiCoreProcessEnvironment::GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(out, 0u);
    EXPECT_NE(out, again) << "a wrapper per call";
    EXPECT_EQ(ApiCoreProcessEnvironment::GetStdHandle(5), ~0ull) << "INVALID_HANDLE_VALUE unchanged";
    uint32_t written = 0;
    EXPECT_EQ(ApiCoreConsole::WriteConsoleA(out, "hello ", 6, &written, nullptr), 1);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(ApiCoreConsole::WriteConsoleA(again, "again ", 6, nullptr, nullptr), 1) << "no count wanted";
    const char16_t wide[] = u"wide";
    // The array also holds a terminator, which the length of 4 leaves out. The count that comes
    // back is in characters, not in the 8 bytes they occupy.
    EXPECT_EQ(ApiCoreConsole::WriteConsoleW(out, wide, 4, &written, nullptr), 1);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(ApiCoreConsole::WriteConsoleA(uint64_t(-1), "x", 1, &written, nullptr), 0);
    // A valid handle of the wrong kind, so that refusing it is tested apart from refusing the
    // pseudo handle above and the unknown number below.
    const uint64_t thread = ApiCoreProcessThreads::OpenThread(0, 0, ApiCoreProcessThreads::GetCurrentThreadId());
    EXPECT_EQ(ApiCoreConsole::WriteConsoleA(thread, "x", 1, &written, nullptr), 0) << "not a console handle";
    EXPECT_EQ(ApiCoreConsole::WriteConsoleA(0x1234, "x", 1, &written, nullptr), 0) << "no handle";
    uint32_t mode = 0;
    EXPECT_EQ(ApiCoreConsole::GetConsoleMode(out, &mode), 1);
    EXPECT_EQ(mode, 3u);
    EXPECT_EQ(ApiCoreConsole::GetConsoleMode(thread, &mode), 0);
    EXPECT_EQ(ApiCoreConsole::GetConsoleMode(uint64_t(-2), &mode), 0);
    EXPECT_EQ(ApiCoreConsole::GetConsoleCP(), 437u);
    EXPECT_EQ(ApiCoreConsole::GetConsoleOutputCP(), 437u);
  }));
  // Checked once the task is done. The three accepted writes appear in call order, and no x from
  // the refused ones is among them.
  EXPECT_EQ(win32::consoleOutput(), "hello again wide");
}

}  // namespace
}  // namespace orvane_test
