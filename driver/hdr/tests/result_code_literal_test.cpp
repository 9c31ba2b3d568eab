// Result codes are numbers in one place only: qxerror.h names every family, and
// the driver's sources use those names, with the helpers for the sub-coded and
// per-parameter forms. The scan below reads the driver's own sources, comments
// included, for anything written in the shape of a code. Tests are left out:
// they spell the wire values on purpose.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kDriverDir = ORVANE_DRIVER_DIR;
const fs::path kErrorHeader = kDriverDir / "hdr" / "qxerror.h";

bool _hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool _identifier(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The hexadecimal literals in text that have the shape of a result code, as
// their eight digits: 0x1XXXXXXX (error numbers 0x1000 to 0x1FFF) or
// 0x3FXXXXXX (processor exceptions), digit separators and suffixes allowed.
// 0x10000000 alone is bit 28 of flag words and limits; no code is that value.
std::vector<std::string> _codeLiterals(const std::string& text) {
  std::vector<std::string> found;
  const size_t n = text.size();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (text[i] != '0' || (text[i + 1] != 'x' && text[i + 1] != 'X')) continue;
    if (i > 0 && (_identifier(text[i - 1]) || text[i - 1] == '\'')) continue;
    std::string digits;
    size_t j = i + 2;
    while (j < n && (_hex(text[j]) || (text[j] == '\'' && !digits.empty() && j + 1 < n && _hex(text[j + 1])))) {
      if (text[j] != '\'') digits += char(std::toupper(static_cast<unsigned char>(text[j])));
      ++j;
    }
    i = j - 1;
    if (digits.size() != 8 || digits == "10000000") continue;
    if (digits[0] == '1' || digits.compare(0, 2, "3F") == 0) found.push_back(digits);
  }
  return found;
}

std::string _read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool _inTests(const fs::path& relative) {
  for (const fs::path& part : relative)
    if (part == "tests") return true;
  return false;
}

struct ScanCase {
  const char* text;
  std::vector<std::string> expected;
};

TEST(ResultCodeLiterals, ScannerFindsCodesInEveryShapeAndNothingElse) {
  const ScanCase cases[] = {
      {"return 0x10062000;", {"10062000"}},
      {"_reportError(0x3F0E0000u, text);", {"3F0E0000"}},
      {"constexpr int32_t kBadLevel = 0x1006'2000;", {"10062000"}},
      {"code = 0X1011a000 | detail;", {"1011A000"}},
      {"// answers 0x10230000 on a time-out", {"10230000"}},
      {"(0x10061000, 0x104D6000)", {"10061000", "104D6000"}},
      {"flags = 0x10000000;", {}},        // bit 28
      {"mask = 0x0FFF3FFF;", {}},         // leading zero: not a code
      {"limit = 0x100000000ull;", {}},    // nine digits
      {"number = 0x1006;", {}},           // an error number, not a code
      {"status = 0xC0000005;", {}},       // a Windows status
      {"name_0x10062000 = 1;", {}},       // part of an identifier
  };
  for (const ScanCase& c : cases) EXPECT_EQ(_codeLiterals(c.text), c.expected) << c.text;
}

TEST(ResultCodeLiterals, DriverSourcesNameEveryCode) {
  ASSERT_TRUE(fs::is_regular_file(kErrorHeader)) << kErrorHeader;
  // The header itself is where the numbers live: the scan must see them there,
  // or it proves nothing about the other files.
  EXPECT_FALSE(_codeLiterals(_read(kErrorHeader)).empty());

  const std::set<std::string> kExtensions = {".h", ".hpp", ".c", ".cpp", ".S", ".s", ".inc"};
  size_t scanned = 0;
  std::ostringstream offenders;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kDriverDir)) {
    if (!entry.is_regular_file() || kExtensions.count(entry.path().extension().string()) == 0) continue;
    const fs::path relative = fs::relative(entry.path(), kDriverDir);
    if (_inTests(relative) || fs::equivalent(entry.path(), kErrorHeader)) continue;
    ++scanned;
    std::istringstream lines(_read(entry.path()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number)
      for (const std::string& digits : _codeLiterals(line))
        offenders << relative.string() << ":" << number << ": 0x" << digits << "\n";
  }
  EXPECT_GT(scanned, 100u) << "the driver's sources were not found under " << kDriverDir;
  EXPECT_EQ(offenders.str(), "") << "result codes written as numbers; use the names in hdr/qxerror.h "
                                    "and qxErrorCode for sub-coded and per-parameter forms";
}

TEST(ResultCodeLiterals, FamiliesAreDefinedOnceInNumericOrder) {
  const std::regex family(R"(constexpr QXError (QXERROR_\w+) = (0x[0-9A-F]+);)");
  const std::string header = _read(kErrorHeader);
  std::vector<std::pair<std::string, uint32_t>> families;
  for (std::sregex_iterator m(header.begin(), header.end(), family), end; m != end; ++m)
    families.emplace_back((*m)[1].str(), uint32_t(std::stoul((*m)[2].str(), nullptr, 16)));
  ASSERT_GT(families.size(), 40u);
  for (size_t i = 0; i < families.size(); ++i) {
    const auto& [name, value] = families[i];
    EXPECT_EQ(value & 0xFFFFu, 0u) << name << " is a family's plain code: sub-code and detail 0";
    if (i > 0) {
      EXPECT_GT(value, families[i - 1].second) << name << " follows " << families[i - 1].first;
    }
  }
}

}  // namespace
