// The producer log: the level flags' severities, the level taken from
// VELORATL_LOG_LEVEL by GCInitLib, and silence after GCCloseLib.
#include "GenTLLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// What the library writes to standard output for one start, a failing
// GCGetInfo (an error line) and a close.
std::string runWithLevel(const char* level) {
  if (level != nullptr) {
    setenv("VELORATL_LOG_LEVEL", level, 1);
  } else {
    unsetenv("VELORATL_LOG_LEVEL");
  }
  GenTLLibrary library(QN_GENTL_CTI_PATH);
  testing::internal::CaptureStdout();
  library.GCInitLib();
  INFO_DATATYPE type = 0;
  size_t size = 0;
  library.GCGetInfo(99, &type, nullptr, &size);
  library.GCCloseLib();
  library.GCGetInfo(99, &type, nullptr, &size);  // after the close: dropped
  std::string out = testing::internal::GetCapturedStdout();
  unsetenv("VELORATL_LOG_LEVEL");
  return out;
}

TEST(ProducerLog, TheEnvironmentChoosesTheLevel) {
  struct Case {
    const char* level;
    bool banner;
    bool errors;
  };
  const Case cases[] = {
      {nullptr, false, true}, {"8", true, true},  {"1", false, false}, {"16", false, true},
      {"0", false, true},     {"32", false, true}, {"abc", false, true}, {" +9", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level != nullptr ? c.level : "(unset)");
    std::string out = runWithLevel(c.level);
    EXPECT_EQ(out.find("| qn_tl_gev_velora.cti Init!") != std::string::npos, c.banner) << out;
    EXPECT_EQ(out.find("QNGenTLGevVelora: GenTL::GCGetInfo Failed:-1003") != std::string::npos, c.errors) << out;
    EXPECT_EQ(out.find("Entry"), std::string::npos) << "entry lines are debug lines, never written";
    EXPECT_EQ(out.find("GC_ERR_NOT_INITIALIZED"), std::string::npos) << "the call after the close writes nothing";
  }
}

}  // namespace
