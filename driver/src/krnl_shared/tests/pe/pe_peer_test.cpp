// The image reader against binutils: DLLs built by mingw-w64 for x86-64 and
// i686 are read by the model and by objdump, and every answer must agree:
// header fields, sections, exports (ordinals, names, addresses, forwarders,
// nameless entries), imports by name and by ordinal, and the relocation
// sites, which must be the only bytes that differ between two load bases.
#include "krnl_shared/pefile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace QXC;

// Gives back what the command writes to standard output. The exit status is dropped, so a command
// that cannot run shows up as empty or partial text; compareWithObjdump asserts on sections and
// exports to stop there.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A file that cannot be opened gives an empty vector, not an error, so both tests assert that the
// bytes are not empty before they use them.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What objdump says of one image.
struct ObjdumpView {
  uint64_t imageBase = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sectionAlignment = 0;
  bool dynamicBase = false;
  // Doubles as a "not seen yet" mark: while it is 0, the parser takes a matching address table
  // line as the count.
  uint32_t exportAddressCount = 0;
  std::map<int32_t, uint32_t> exportRva;  // listed entries (objdump leaves out empty ones)
  std::map<int32_t, std::string> forwarders;
  // Keyed by full ordinal, base included, like the two maps above, so one ordinal looks up
  // address, name and forwarder alike. Nameless exports have no entry here.
  std::map<int32_t, std::string> exportName;
  struct Import {
    std::string name;  // empty: by ordinal
    int32_t ordinal = 0;
  };
  std::map<std::string, std::vector<Import>> imports;
  std::vector<std::pair<uint32_t, std::string>> relocations;  // site RVA, type
  struct Section {
    std::string name;
    uint32_t size;
    // Includes the image base, unlike the section header's virtualAddress, so the comparison adds
    // the base to the latter.
    uint64_t vma;
    uint32_t fileOffset;
  };
  std::vector<Section> sections;
};

// Parses objdump's text line by line. The -p output gives headers, exports, imports and
// relocations, the -h output the sections. The branches form one else-if chain, so their order
// decides which pattern claims a line that several could match.
ObjdumpView readObjdump(const std::string& path, bool pe64) {
  ObjdumpView v;
  const std::string p = run(std::string(PE_OBJDUMP) + " -p '" + path + "'");
  const std::string h = run(std::string(PE_OBJDUMP) + " -h '" + path + "'");
  std::istringstream lines(p);
  std::string line;
  const std::regex field(R"(^(ImageBase|SizeOfImage|SectionAlignment)\s+([0-9a-fA-F]+)\s*$)");
  // Groups: table index, full ordinal, RVA, kind, and the forwarder's target, which is optional
  // because plain exports lack it.
  const std::regex eat(R"(^\s*\[\s*(\d+)\] \+base\[\s*(\d+)\] ([0-9a-f]+) (Export|Forwarder) RVA(?: -- (\S+))?)");
  const std::regex eatCount(R"(^\s*Export Address Table\s+([0-9a-fA-F]+)\s*$)");
  const std::regex name(R"(^\s*\[\s*(\d+)\] (\S+)\s*$)");
  const std::regex dll(R"(DLL Name: (\S+))");
  const std::regex member(R"(^\s+([0-9a-f]+)\s+([0-9a-f]+)\s+(\S+))");
  const std::regex reloc(R"(reloc\s+\d+ offset\s+[0-9a-f]+ \[([0-9a-f]+)\] (\S+))");
  // Name rows and import rows are too plain to recognise by themselves, so they count only after
  // their heading has set the state; a blank line resets it.
  enum { NONE, NAMES, MEMBERS } state = NONE;
  int32_t ordinalBase = 0;
  std::string currentDll;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find("DYNAMIC_BASE") != std::string::npos) v.dynamicBase = true;
    if (std::regex_match(line, m, field)) {
      uint64_t value = std::stoull(m[2], nullptr, 16);
      if (m[1] == "ImageBase") v.imageBase = value;
      if (m[1] == "SizeOfImage") v.sizeOfImage = static_cast<uint32_t>(value);
      if (m[1] == "SectionAlignment") v.sectionAlignment = static_cast<uint32_t>(value);
    } else if (v.exportAddressCount == 0 && std::regex_match(line, m, eatCount)) {
      // the first such line is the count, a later one the table's address
      v.exportAddressCount = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    } else if (std::regex_search(line, m, eat)) {
      const int32_t ordinal = std::stoi(m[2]);
      // Name rows carry the table index alone, so the base is recovered here: index 2 with ordinal
      // 7 gives base 5, and a later name row [2] is filed under 7. This relies on the address rows
      // coming before the name rows.
      ordinalBase = ordinal - std::stoi(m[1]);
      v.exportRva[ordinal] = static_cast<uint32_t>(std::stoul(m[3], nullptr, 16));
      if (m[4] == "Forwarder") v.forwarders[ordinal] = m[5];
    } else if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
      state = NAMES;
    } else if (std::regex_search(line, m, dll)) {
      currentDll = m[1];
      // Creates the entry even if no function row follows, so the number of DLLs still compares
      // correctly.
      v.imports[currentDll];
      state = MEMBERS;
    } else if (std::regex_search(line, m, reloc)) {
      v.relocations.emplace_back(static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)), m[2]);
    } else if (line.empty()) {
      state = NONE;
    } else if (state == NAMES && std::regex_match(line, m, name)) {
      v.exportName[ordinalBase + std::stoi(m[1])] = m[2];
    } else if (state == MEMBERS && std::regex_search(line, m, member) && line.find("vma:") == std::string::npos) {
      const uint64_t entry = std::stoull(m[1], nullptr, 16);
      // The top bit of an import entry, bit 63 or bit 31 by format, marks an import by ordinal,
      // and the low 16 bits hold it: 0x80000005 in a 32-bit image is ordinal 5. Without the bit
      // the row's name is used and ordinal stays 0.
      const uint64_t flag = pe64 ? 0x8000000000000000ull : 0x80000000ull;
      ObjdumpView::Import import;
      if (entry & flag) {
        import.ordinal = static_cast<int32_t>(entry & 0xFFFF);
      } else {
        import.name = m[3];
      }
      v.imports[currentDll].push_back(import);
    }
  }
  // Captures name, size, VMA and file offset; the column between the last two, the load address,
  // is matched but not kept.
  const std::regex section(R"(^\s+\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s)");
  std::istringstream hlines(h);
  while (std::getline(hlines, line)) {
    if (std::regex_search(line, m, section)) {
      v.sections.push_back({m[1], static_cast<uint32_t>(std::stoul(m[2], nullptr, 16)),
                            std::stoull(m[3], nullptr, 16), static_cast<uint32_t>(std::stoul(m[4], nullptr, 16))});
    }
  }
  return v;
}

struct Image {
  const char* file;
  bool pe64;
};

class PePeer : public ::testing::TestWithParam<Image> {};

// T chooses the reader's header layout while pe64 chooses the bases and the import flag, so the
// two must describe the same format. The function returns void because the ASSERT macros leave it
// with a plain return.
template <typename T>
void compareWithObjdump(const std::string& path, bool pe64) {
  const std::vector<uint8_t> bytes = readFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  const ObjdumpView want = readObjdump(path, pe64);
  ASSERT_FALSE(want.sections.empty()) << "objdump gave no sections";
  ASSERT_FALSE(want.exportRva.empty()) << "objdump gave no exports";

  _PeFile<T> reader(bytes.data(), bytes.size());
  ASSERT_EQ(reader.check(), 0);
  EXPECT_EQ(reader.imageBase(), want.imageBase);
  EXPECT_EQ(reader.sizeOfImage(), want.sizeOfImage);
  EXPECT_EQ(reader.sectionAlignment(), want.sectionAlignment);
  EXPECT_EQ(reader.isRelocatable(), want.dynamicBase);

  // Sections.
  ASSERT_EQ(reader.numberOfSections(), want.sections.size());
  for (size_t i = 0; i < want.sections.size(); ++i) {
    SCOPED_TRACE(want.sections[i].name);
    const PeSectionHeader* s = reader.sectionHeader(static_cast<int>(i));
    // Compares pointers, not contents: the lookup by name must land on the very header that the
    // index gives.
    EXPECT_EQ(reader.findSection(_string<char>(want.sections[i].name.c_str())), s);
    EXPECT_EQ(s->virtualSize, want.sections[i].size);
    EXPECT_EQ(want.imageBase + s->virtualAddress, want.sections[i].vma);
    // A section without raw data, such as one of uninitialised data, has no bytes in the file, so
    // its file offset is not compared.
    if (s->sizeOfRawData != 0) {
      EXPECT_EQ(s->pointerToRawData, want.sections[i].fileOffset);
    }
  }

  // Two loads at different bases.
  const uint64_t baseA = pe64 ? 0x7FF612340000ull : 0x20000000ull;
  // In the 64-bit case baseB is below baseA and both lie above 4 GiB, so the difference wraps and
  // the upper halves change too. A relocation that patched just the low 32 bits would be noticed.
  const uint64_t baseB = pe64 ? 0x0000123456780000ull : 0x61230000ull;
  std::vector<uint8_t> memA(reader.sizeOfImage(), 0), memB(reader.sizeOfImage(), 0);
  PeFunctionSet exportsA, exportsB;
  PeImportSet importsA, importsB;
  // The base passed in is a pretended address, separate from where the buffer lies. Exports and
  // relocated values are expressed in it, so reading through one means subtracting baseA and
  // adding memA.data().
  ASSERT_TRUE(reader.load(memA.data(), baseA, exportsA, importsA)) << std::hex << reader.error;
  ASSERT_TRUE(reader.load(memB.data(), baseB, exportsB, importsB)) << std::hex << reader.error;

  // Exports: one record per function table entry.
  EXPECT_EQ(static_cast<uint32_t>(exportsA.size()), want.exportAddressCount);
  std::set<int32_t> seen;
  for (const _Ptr<PeFunction>& f : exportsA) {
    SCOPED_TRACE(f->ordinal);
    seen.insert(f->ordinal);
    auto rva = want.exportRva.find(f->ordinal);
    // An ordinal that objdump left out is an empty entry with RVA 0, so its record must hold the
    // bare base.
    EXPECT_EQ(f->function, baseA + (rva == want.exportRva.end() ? 0 : rva->second));
    auto named = want.exportName.find(f->ordinal);
    EXPECT_STREQ(f->name.c_str(), named == want.exportName.end() ? "" : named->second.c_str());
    if (named != want.exportName.end()) {
      EXPECT_EQ(reader.findExport(memA.data(), baseA, named->second.c_str()), f->function);
    }
    auto forward = want.forwarders.find(f->ordinal);
    if (forward != want.forwarders.end()) {
      // A forwarder's address leads to text inside the image instead of code. With function equal
      // to baseA + 0x5040, the string is read at memA.data() + 0x5040.
      EXPECT_STREQ(reinterpret_cast<const char*>(memA.data() + (f->function - baseA)), forward->second.c_str());
    }
  }
  // The loop above checks each record the reader gave; this is the other direction, finding listed
  // ordinals that got no record.
  for (const auto& [ordinal, rva] : want.exportRva) EXPECT_TRUE(seen.count(ordinal)) << ordinal;

  // Imports.
  ASSERT_EQ(static_cast<size_t>(importsA.size()), want.imports.size());
  for (const auto& [dll, functions] : want.imports) {
    SCOPED_TRACE(dll);
    PeImport* record = importsA.findDll(_string<char>(dll.c_str()));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(static_cast<size_t>(record->count), functions.size());
    for (size_t k = 0; k < functions.size(); ++k) {
      // Functions are paired by position, so the reader must keep the order of the import table.
      const PeFunction* f = record->functions[static_cast<int32_t>(k)].get();
      EXPECT_STREQ(f->name.c_str(), functions[k].name.c_str());
      EXPECT_EQ(f->ordinal, functions[k].ordinal);
      // Unlike an export, an import's function is a real address within the memA buffer, not one
      // based on baseA.
      EXPECT_GE(f->function, reinterpret_cast<uint64_t>(memA.data()));
      EXPECT_LT(f->function, reinterpret_cast<uint64_t>(memA.data()) + memA.size());
    }
  }

  // Relocation sites: each moves by the difference of the bases, and no
  // other byte of the two loaded images differs.
  std::vector<bool> site(memA.size(), false);
  int sites = 0;
  for (const auto& [rva, type] : want.relocations) {
    // ABSOLUTE entries are padding in the relocation blocks and change no bytes, so they must not
    // be marked as sites.
    if (type == "ABSOLUTE") continue;
    ASSERT_TRUE(type == "DIR64" || type == "HIGHLOW") << type;
    const int width = type == "DIR64" ? 8 : 4;
    // Zeroed first because a HIGHLOW site fills just four of the eight bytes.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, &memA[rva], width);
    std::memcpy(&b, &memB[rva], width);
    const uint64_t mask = width == 8 ? ~0ull : 0xFFFFFFFFull;
    EXPECT_EQ((b - a) & mask, (baseB - baseA) & mask) << std::hex << rva;
    // Taking the load shift off again must give the value in the file. With a preferred base of
    // 0x10000000 and baseA 0x20000000, a stored 0x10001000 loads as 0x20001000 and comes back to
    // 0x10001000.
    EXPECT_EQ((a - (baseA - want.imageBase)) & mask,
              [&] {
                uint64_t original = 0;
                // the file holds the value for the preferred base
                for (int i = 0; i < reader.numberOfSections(); ++i) {
                  const PeSectionHeader* s = reader.sectionHeader(i);
                  // The whole value must lie in the section's raw data. RVA 0x3010 in a section at
                  // 0x3000 with raw data at 0x1800 is read from file offset 0x1810. If no section
                  // holds it, original stays 0.
                  if (rva >= s->virtualAddress && rva + width <= s->virtualAddress + s->sizeOfRawData)
                    std::memcpy(&original, &bytes[s->pointerToRawData + (rva - s->virtualAddress)], width);
                }
                return original;
              }())
        << std::hex << rva;
    // Marks the full width, including bytes that happen to be equal in both loads.
    for (int i = 0; i < width; ++i) site[rva + i] = true;
    ++sites;
  }
  // Without a single site the checks above would pass without having tested anything.
  EXPECT_GT(sites, 0);
  size_t stray = 0;
  for (size_t i = 0; i < memA.size(); ++i) {
    if (!site[i] && memA[i] != memB[i]) ++stray;
  }
  EXPECT_EQ(stray, 0u) << "bytes outside the relocation sites differ";
}

TEST_P(PePeer, EveryAnswerMatchesObjdump) {
  const Image& image = GetParam();
  const std::string path = std::string(PE_PEER_DIR) + "/" + image.file;
  if (image.pe64) {
    compareWithObjdump<Image64PeTypes>(path, true);
  } else {
    compareWithObjdump<Image32PeTypes>(path, false);
  }
}

TEST_P(PePeer, OnlyX86_64ImagesPassTheKernelDllChecks) {
  const Image& image = GetParam();
  const std::vector<uint8_t> bytes = readFile(std::string(PE_PEER_DIR) + "/" + image.file);
  ASSERT_FALSE(bytes.empty());
  // The expected refusal is a general error code combined by OR with the particular defect, so the
  // comparison fails if the i686 image is refused for another reason.
  EXPECT_EQ(_checkKernelDllImage(bytes.data(), bytes.size()),
            image.pe64 ? 0 : (QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_WRONG_MACHINE));
}

INSTANTIATE_TEST_SUITE_P(MingwDlls, PePeer,
                         ::testing::Values(Image{"peerlib64.dll", true}, Image{"peerlib32.dll", false}),
                         [](const ::testing::TestParamInfo<Image>& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // suffixes, so the file name with its dot cannot serve.
                           return std::string(info.param.pe64 ? "pe32plus" : "pe32");
                         });

}  // namespace
