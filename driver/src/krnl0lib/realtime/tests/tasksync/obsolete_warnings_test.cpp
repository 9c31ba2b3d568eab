// The warnings of the obsolete functions: the "is obsolete" line only in
// calls that are not quiet, the "Do not use obsolete function" line in every
// call that gets past the checks, before the handle is looked up.
#include "krnl0lib/realtime/tasksyncapi.h"
#include "krnl0lib/frame/tests/log/logfixture.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <functional>
#include <string>

namespace QXC {
namespace {

constexpr int32_t kQuiet = 0x40000000;

class ObsoleteWarnings : public LogFixture {
 protected:
  // The log's records name the calling process and thread.
  machine::Machine machine_{machine::MachineConfig::standard(1, 0)};
  nt::Windows windows_;

  // How many log records carry text.
  int count(const std::string& text) {
    int found = 0;
    for (const std::vector<uint8_t>& record : records()) {
      if (std::string(record.begin(), record.end()).find(text) != std::string::npos) ++found;
    }
    return found;
  }
};

TEST_F(ObsoleteWarnings, NamedOnceUnlessQuietAndAlwaysRefused) {
  // No handle table: every lookup fails after the warnings.
  const struct {
    const char* name;
    std::function<int32_t(bool quiet)> call;
    int32_t code;
  } cases[] = {
      {"QX_removeSemaphore", [](bool quiet) { return QX_removeSemaphore(5 | (quiet ? kQuiet : 0)); }, 0x10111000},
      {"QX_requestSemaphore", [](bool quiet) { return QX_requestSemaphore(5 | (quiet ? kQuiet : 0), 0); },
       0x10111000},
      {"QX_releaseSemaphore", [](bool quiet) { return QX_releaseSemaphore(5 | (quiet ? kQuiet : 0)); }, 0x10111000},
      {"QX_createSpeedLoopTimer", [](bool quiet) { return QX_createSpeedLoopTimer(0, 5, 100, quiet ? kQuiet : 0); },
       0x10112000},
  };
  for (const auto& c : cases) {
    for (bool quiet : {false, true}) {
      TearDown();
      SetUp();
      EXPECT_EQ(c.call(quiet), c.code) << c.name << quiet;
      EXPECT_EQ(count(std::string(c.name) + " is obsolete, do not use it anymore"), quiet ? 0 : 1)
          << c.name << quiet;
      EXPECT_EQ(count(std::string("Do not use obsolete function '") + c.name + "'!"), 1) << c.name << quiet;
    }
  }
}

TEST_F(ObsoleteWarnings, AFailedCheckEndsTheCallBeforeTheSecondWarning) {
  int32_t h = 7;
  EXPECT_EQ(QX_createSemaphore(&h, 0, 0, 0), 0x10062000);
  EXPECT_EQ(count("QX_createSemaphore is obsolete, do not use it anymore"), 1);
  EXPECT_EQ(count("Do not use obsolete function 'QX_createSemaphore'!"), 0);
  EXPECT_EQ(h, 0);
  // Quiet: the check is skipped, the warning given, and no semaphore without
  // units is made.
  h = 7;
  EXPECT_EQ(QX_createSemaphore(&h, 0, 0, kQuiet), 0x10062000);
  EXPECT_EQ(count("Do not use obsolete function 'QX_createSemaphore'!"), 1);
  EXPECT_EQ(h, 0);
}

}  // namespace
}  // namespace QXC
