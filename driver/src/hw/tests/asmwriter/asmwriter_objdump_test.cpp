// Reads the code writer's bytes back with GNU objdump: every row of the
// instruction table must disassemble, instruction by instruction and with the
// same lengths, to what the row says it means.
#include "asm_cases.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace QXC {
namespace {

using asmtest::AsmCase;

// One instruction as objdump printed it. The offset counts from the start of the temporary file,
// and the length includes bytes that objdump moved to continuation lines.
struct Line {
  long offset;
  int length;
  std::string text;
};

const char* architecture(int mode) {
  switch (mode) {
    case 16: return "i8086";
    case 32: return "i386";
    default: return "i386:x86-64";
  }
}

// Returns what the command prints and drops its exit status, so callers judge success by the text.
// If the pipe can't be opened the result is empty, the same as for a command that prints nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  return out;
}

// "mov    ebx,0x1   # comment" -> "mov ebx,0x1"
std::string normalise(const std::string& text) {
  std::string s = text.substr(0, text.find('#'));
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next visible character, which collapses
      // runs to one space and drops leading and trailing blanks.
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Counts runs of lower-case hex digits, so "b8 01 00" gives 3 and padding after the last byte adds
// nothing.
int countBytes(const std::string& hexField) {
  int n = 0;
  bool inByte = false;
  for (char c : hexField) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (digit && !inByte) ++n;
    inByte = digit;
  }
  return n;
}

// objdump's lines "  off:\tbytes\ttext"; a long instruction continues on lines
// "  off:\tbytes" without text.
std::vector<Line> disassemble(const std::string& file, int mode, long start, long stop) {
  // -z makes objdump print runs of zero bytes it would otherwise skip, which would break the
  // offset checks. Error messages join the output through 2>&1 and are left out by the parsing
  // below.
  const std::string command = std::string("objdump -D -z -b binary -M intel -m ") + architecture(mode) +
                              " --start-address=" + std::to_string(start) +
                              " --stop-address=" + std::to_string(stop) + " " + file + " 2>&1";
  const std::string output = run(command);
  std::vector<Line> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    char* parsedEnd = nullptr;
    const long offset = std::strtol(line.c_str(), &parsedEnd, 16);
    // The text before the colon must be one hex number up to its last character; other lines that
    // happen to hold a colon and a tab are passed over.
    if (parsedEnd != line.c_str() + colon) continue;
    const std::string rest = line.substr(colon + 2);
    const size_t tab = rest.find('\t');
    if (tab == std::string::npos) {
      // A long instruction split as 7 and 3 bytes ends up as one Line of length 10.
      if (!lines.empty()) lines.back().length += countBytes(rest);
      continue;
    }
    lines.push_back({offset, countBytes(rest.substr(0, tab)), normalise(rest.substr(tab + 1))});
  }
  return lines;
}

class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/asmwriter-XXXXXX";
    // mkstemp fills in the X characters inside path_ itself, so path_ then holds the real name for
    // objdump and for unlink.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
      return;
    }
    // A short write counts as failure: the file is removed and the empty path tells the caller.
    const bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    if (!written) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool isDirective(const std::string& entry) {
  return startsWith(entry, "data ") || startsWith(entry, "at ") || startsWith(entry, "mode ");
}

void checkListing(const AsmCase& c) {
  const std::vector<uint8_t> bytes = asmtest::assembleCase(c);
  ASSERT_FALSE(bytes.empty());
  TempFile file(bytes);
  ASSERT_FALSE(file.path().empty()) << "cannot write a temporary file";
  const long size = static_cast<long>(bytes.size());
  int mode = c.mode;
  long position = 0;
  size_t i = 0;
  while (i < c.listing.size()) {
    const std::string& entry = c.listing[i];
    if (isDirective(entry)) {
      // Base 0 accepts both decimal and 0x numbers in a directive.
      const long value = std::strtol(entry.c_str() + entry.find(' ') + 1, nullptr, 0);
      if (startsWith(entry, "data ")) position += value;
      if (startsWith(entry, "at ")) position = value;
      if (startsWith(entry, "mode ")) mode = static_cast<int>(value);
      ++i;
      continue;
    }
    // A run of instructions up to the next directive, read in one go.
    const std::vector<Line> lines = disassemble(file.path(), mode, position, size);
    size_t k = 0;
    for (; i < c.listing.size() && !isDirective(c.listing[i]); ++i, ++k) {
      ASSERT_LT(k, lines.size()) << "objdump ends before \"" << c.listing[i] << "\" at offset " << position;
      // A wrong boundary ends the row, because later lines would no longer match up with their
      // entries; a wrong text alone does not, and the walk goes on.
      ASSERT_EQ(lines[k].offset, position) << "instruction boundary before \"" << c.listing[i] << "\"";
      EXPECT_EQ(lines[k].text, c.listing[i]) << "at offset 0x" << std::hex << position;
      position += lines[k].length;
    }
  }
  EXPECT_EQ(position, size) << "the listing covers every byte";
}

TEST(AsmWriterObjdump, EveryRowDisassemblesToItsListing) {
  ASSERT_NE(run("objdump --version 2>&1").find("GNU objdump"), std::string::npos)
      << "GNU objdump (binutils) is needed";
  for (const AsmCase& c : asmtest::asmCases()) {
    // The assertions inside checkListing return from that function only, so a broken row is named
    // by this trace and the loop goes on to the next.
    SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(c.mode));
    checkListing(c);
  }
}

}  // namespace
}  // namespace QXC
