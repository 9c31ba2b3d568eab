// Archives made by Python's zipfile and zip's encryption, some damaged on
// purpose: our reader's verdict on each agrees with unzip -t's.
#include "krnl0lib/camera/ziparchive.h"

#include "net/command_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace QXC {
namespace {

using net::runAndRead;

// Ours: the first accepted entry extracts (as a camera command would use it).
bool ourVerdict(const std::vector<uint8_t>& zip) {
  ZipArchive a;
  a.open(zip.data(), zip.data() + zip.size());
  if (a.entries().empty()) return false;
  std::vector<uint8_t> out(ZipArchive::uncompressedSize(a.entries()[0]) + 1);
  return a.extract(a.entries()[0], out.data());
}

TEST(ZipTablePeer, VerdictsAgreeWithUnzip) {
  if (access("/usr/bin/unzip", X_OK) != 0 || access("/usr/bin/zip", X_OK) != 0) GTEST_SKIP() << "zip tools missing";
  char folder[] = "/tmp/orvane_zip_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string names = runAndRead(std::string("python3 " ORVANE_ZIP_TABLE_SCRIPT " ") + folder);
  std::istringstream lines(names);
  int archives = 0;
  for (std::string name; std::getline(lines, name);) {
    std::ifstream file(std::string(folder) + "/" + name, std::ios::binary);
    const std::vector<uint8_t> zip((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(zip.empty()) << name;
    const bool unzipOk =
        std::system(("unzip -qq -t -P pw " + std::string(folder) + "/" + name + " >/dev/null 2>&1").c_str()) == 0;
    EXPECT_EQ(ourVerdict(zip), unzipOk) << name;
    ++archives;
  }
  EXPECT_EQ(archives, 9) << names;
  std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
}  // namespace QXC
