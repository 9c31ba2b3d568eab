// The image reader on images built byte by byte: header fields of both kinds,
// section lookup, every relocation type, exports and imports with their odd
// cases, and the refusal of broken images with the code of their defect.
#include "krnl_shared/pefile.h"
#include "pe_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace QXC;
using petest::PeBuilder;

// The image loaded into a zero-filled buffer of SizeOfImage bytes.
template <typename T>
struct Loaded {
  // The reader is given the bytes of the member, not of the parameter, so that they live as long
  // as the reader does and a caller may pass a temporary such as b.build(). The default load
  // address differs from the builder's default base 0x10000000, so a plain load is also a move.
  explicit Loaded(const std::vector<uint8_t>& file, uint64_t loadAddress = 0x50000000)
      : file(file), reader(this->file.data(), this->file.size()) {
    // Only an image that passes check() has a SizeOfImage worth allocating. Any other gets an
    // empty buffer, and load() is still called so that ok and reader.error tell the outcome.
    memory.assign(reader.check() == 0 ? reader.sizeOfImage() : 0, 0);
    ok = reader.load(memory.data(), loadAddress, exports, imports);
  }
  // Must stay declared before reader: members are initialised in declaration order, and the
  // reader's initialiser takes this vector's pointer and size.
  std::vector<uint8_t> file;
  _PeFile<T> reader;
  std::vector<uint8_t> memory;
  PeFunctionSet exports;
  PeImportSet imports;
  bool ok = false;

  template <typename V>
  V at(uint32_t rva) const {
    V v;
    std::memcpy(&v, &memory[rva], sizeof v);
    return v;
  }
  // Lists the records in the set's own iteration order so that a test can index them. The pointers
  // are borrowed and hold only while exports keeps its records.
  std::vector<PeFunction*> exportList() const {
    std::vector<PeFunction*> list;
    for (const _Ptr<PeFunction>& f : exports) list.push_back(f.get());
    return list;
  }
};

// Fixture that turns every test into a leak check: it notes the number of live blocks before the
// body and expects the same number after it. Objects local to the body are already destroyed when
// TearDown runs, so a record that a set or reader failed to release shows up as a difference.
class PeModel : public ::testing::Test {
 protected:
  void SetUp() override { liveBefore_ = BlockAllocTesting::liveBlocks(); }
  void TearDown() override { EXPECT_EQ(BlockAllocTesting::liveBlocks(), liveBefore_) << "leaked blocks"; }

 private:
  long liveBefore_ = 0;
};

TEST_F(PeModel, HeaderFieldsSitWhereEachKindKeepsThem) {
  for (bool pe64 : {false, true}) {
    SCOPED_TRACE(pe64 ? "PE32+" : "PE32");
    PeBuilder b(pe64);
    // Differs from the builder's default of 0x1000, so a reader that answered with a constant
    // would be caught.
    b.sectionAlignment = 0x2000;
    // 36 bytes are three entries of 12 bytes, the count expected at the end of the loop.
    uint32_t pdata = b.alloc(36);
    b.directory(PE_DIRECTORY_EXCEPTION, pdata, 36);
    b.extraSections = {".text"};
    std::vector<uint8_t> file = b.build();
    // Holding either kind through the base class lets one set of expectations serve both. The
    // deleter hands the reader to _freeBlock instead of using delete.
    std::unique_ptr<_PeFileBase, void (*)(_PeFileBase*)> reader(
        pe64 ? static_cast<_PeFileBase*>(new _PeFile<Image64PeTypes>(file.data(), file.size()))
             : static_cast<_PeFileBase*>(new _PeFile<Image32PeTypes>(file.data(), file.size())),
        [](_PeFileBase* r) { _freeBlock(r); });
    const uint8_t* nt = file.data() + PeBuilder::kNtOffset;
    // The 0x1024 bytes of data are padded to a file of 0x1200 bytes, which rounds up to a
    // SizeOfImage of 0x2000.
    EXPECT_EQ(reader->sizeOfImage(), (file.size() + 0xFFF) & ~0xFFFu);
    EXPECT_EQ(reader->sectionAlignment(), 0x2000u);
    EXPECT_TRUE(reader->isRelocatable());
    // The directories start 24 + 112 = 136 bytes behind the NT headers' start in PE32+ and 24 + 96
    // = 120 in PE32. Each slot takes 8 bytes, so slot 5 is 40 further on.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(reader->dataDirectory(5)), nt + (pe64 ? 136 : 120) + 40);
    // The section table follows the optional header: 24 + 240 = 264 or 24 + 224 = 248. A section
    // header is 40 bytes long, so index 1 is the ".text" behind ".data".
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(reader->sectionHeader(1)), nt + (pe64 ? 264 : 248) + 40);
    // The table is expected inside the file, not in a loaded image. The RVA can be added to the
    // file's start only because the builder gives ".data" equal RVA and file offset.
    EXPECT_EQ(reader->exceptionTable(), file.data() + pdata);
    EXPECT_EQ(reader->exceptionEntryCount(), 3u);
  }
  PeBuilder fixed(true);
  // Sets a bit other than 0x0040 and leaves the image without relocations, so a field that is
  // merely nonzero must not count as relocatable.
  fixed.dllCharacteristics = 0x0100;
  std::vector<uint8_t> file = fixed.build();
  _PeFile<Image64PeTypes> reader(file.data(), file.size());
  EXPECT_FALSE(reader.isRelocatable());
}

TEST_F(PeModel, FindSectionComparesTheWholeName) {
  PeBuilder b(true);
  // "LONGNAME" fills all 8 bytes of the header's name field and so has no terminating zero there.
  // The comparison must stop at 8 bytes by itself.
  b.extraSections = {".text", ".rdata", "LONGNAME", ".tls"};
  std::vector<uint8_t> file = b.build();
  _PeFile<Image64PeTypes> reader(file.data(), file.size());
  ASSERT_EQ(reader.check(), 0);
  struct Case {
    const char* name;
    int index;  // -1: none
  } cases[] = {{".data", 0}, {".text", 1}, {".rdata", 2}, {"LONGNAME", 3}, {".tls", 4},
               {"LONGNAM", -1}, {"LONGNAMEX", -1}, {".tex", -1}, {"", -1}, {".TEXT", -1}};
  // The near misses cover a search name that is a prefix of a stored one, one that goes on past
  // the 8 stored bytes, an empty one and one in other case. The builder writes ".data" first, so
  // the extra sections count from index 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeSectionHeader* found = reader.findSection(_string<char>(c.name));
    EXPECT_EQ(found, c.index < 0 ? nullptr : reader.sectionHeader(c.index));
  }
}

TEST_F(PeModel, RelocationsAddTheDeltaByType) {
  // width is the number of bytes of original that are planted at the site and compared afterwards.
  // A 2-byte case thus uses just the low half-word.
  struct Case {
    const char* what;
    bool pe64;
    int type;
    uint64_t original;
    int width;
  };
  // At load address 0x20340000 the delta is 0x10340000: HIGHLOW turns 0x10001234 into 0x20341234,
  // and HIGH adds 0x1034 to 0x1000 and gives 0x2034. ABSOLUTE and the unknown type 5 must load
  // without error and change nothing.
  const Case cases[] = {
      {"PE32 highlow", false, PE_RELOCATION_HIGHLOW, 0x10001234, 4},
      {"PE32 absolute", false, PE_RELOCATION_ABSOLUTE, 0x10001234, 4},
      {"PE32 high", false, PE_RELOCATION_HIGH, 0x1000, 2},
      {"PE32 low", false, PE_RELOCATION_LOW, 0xFFF0, 2},
      {"PE32+ dir64", true, PE_RELOCATION_DIR64, 0x10002000, 8},
      {"PE32+ unknown type", true, 5, 0x10002000, 8},
      {"PE32+ high", true, PE_RELOCATION_HIGH, 0x0001, 2},
  };
  const uint64_t base = 0x10000000;
  for (const Case& c : cases) {
    // One address above the base, one below it, so that the delta is negative, and one beyond 4
    // GiB, where a delta cut to 32 bits would give a wrong DIR64 result.
    for (uint64_t loadAddress : {uint64_t(0x20340000), uint64_t(0x0FFF0000), uint64_t(0x7FF612345000)}) {
      // A PE32 image holds 32-bit addresses and cannot live above 4 GiB.
      if (!c.pe64 && loadAddress > 0xFFFFFFFF) continue;
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(loadAddress));
      PeBuilder b(c.pe64, base);
      uint32_t site = b.alloc(16);
      // Holds the same value as the site but gets no relocation entry, which shows that the reader
      // goes by the table and not by what looks like an address.
      uint32_t untouched = b.alloc(16);
      std::memcpy(&b.data[site], &c.original, c.width);
      std::memcpy(&b.data[untouched], &c.original, c.width);
      uint32_t page = site & ~0xFFFu;
      // An entry keeps the type in its upper 4 bits and the offset within the page in the lower
      // 12. The site is at RVA 0x1000, so page is 0x1000, the offset is 0 and a DIR64 entry reads
      // 0xA000.
      b.relocations({{page, {static_cast<uint16_t>((c.type << 12) | (site - page))}}});
      // The two kinds are different types, so each has its own pointer and one of them stays null.
      // The loaded bytes are copied to mem, and the checks below need not know the kind.
      Loaded<Image64PeTypes>* l64 = nullptr;
      Loaded<Image32PeTypes>* l32 = nullptr;
      std::vector<uint8_t> mem;
      if (c.pe64) {
        l64 = new Loaded<Image64PeTypes>(b.build(), loadAddress);
        ASSERT_TRUE(l64->ok) << std::hex << l64->reader.error;
        mem = l64->memory;
      } else {
        l32 = new Loaded<Image32PeTypes>(b.build(), loadAddress);
        ASSERT_TRUE(l32->ok) << std::hex << l32->reader.error;
        mem = l32->memory;
      }
      // Unsigned on purpose: for 0x0FFF0000 it wraps to 0xFFFFFFFFFFFF0000, and adding that
      // subtracts 0x10000. HIGHLOW then gives 0x0FFF1234 after the cut to 32 bits.
      const uint64_t delta = loadAddress - base;
      uint64_t expected = c.original;
      switch (c.type) {
        case PE_RELOCATION_HIGHLOW: expected = uint32_t(c.original + delta); break;
        case PE_RELOCATION_DIR64: expected = c.original + delta; break;
        // Just the upper half of the 32-bit delta counts, and the sum wraps at 16 bits. At
        // 0x7FF612345000 the shifted delta is 0x7FF60234, so 0x0001 becomes 0x0235.
        case PE_RELOCATION_HIGH: expected = uint16_t(c.original + (delta >> 16)); break;
        case PE_RELOCATION_LOW: expected = uint16_t(c.original + delta); break;
        default: break;
      }
      uint64_t got = 0, other = 0;
      std::memcpy(&got, &mem[site], c.width);
      std::memcpy(&other, &mem[untouched], c.width);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(other, c.original) << "a word without a relocation entry changed";
      // The bytes behind the target stay as they were.
      for (int i = c.width; i < 16; ++i) EXPECT_EQ(mem[site + i], 0) << i;
      // Deleting the null one does nothing. The other must go before the fixture counts blocks
      // again.
      delete l64;
      delete l32;
    }
  }
}

TEST_F(PeModel, ExportsGiveOneRecordPerFunctionTableEntry) {
  PeBuilder b(true);
  // Entry i of the function table has ordinal 10 + i. The names are deliberately not in
  // alphabetical order, "alpha" and "second" share entry 1, entries 2 and 3 have no name, and
  // "stray" refers to entry 9 of a table of five.
  b.exports(10, {0x1100, 0x1200, 0x1300, 0, 0x1500},
            {{"zeta", 0}, {"alpha", 1}, {"second", 1}, {"beta", 4}, {"stray", 9}});
  Loaded<Image64PeTypes> l(b.build(), 0x40000000);
  ASSERT_TRUE(l.ok) << std::hex << l.reader.error;
  // The expected order is the set's, not the table's. Ordinals are base plus index, such as 10 + 2
  // = 12, and addresses are load address plus RVA, such as 0x40000000 + 0x1300.
  struct Want {
    const char* name;
    int32_t ordinal;
    uint64_t function;
  } want[] = {
      // nameless records first, by ordinal
      {"", 12, 0x40001300},
      {"", 13, 0x40000000},  // an empty table entry still gives a record
      {"alpha", 11, 0x40001200},  // the first of its two names
      {"beta", 14, 0x40001500},
      {"zeta", 10, 0x40001100},
  };
  std::vector<PeFunction*> got = l.exportList();
  // Five entries give five records: the second name of entry 1 adds none, and neither does
  // "stray".
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(got[i]->name.c_str(), want[i].name);
    EXPECT_EQ(got[i]->ordinal, want[i].ordinal);
    EXPECT_EQ(got[i]->function, want[i].function);
    // An export table says nothing about arguments, so a loaded record carries -1.
    EXPECT_EQ(got[i]->argumentCount, -1);
    EXPECT_EQ(got[i]->getName(), &got[i]->name);
  }

  // A lookup by name must reach every name in the image, also "second", which no record carries.
  // It must find them in an unsorted table, and it answers 0 when the name is absent or leads to
  // no function.
  struct Lookup {
    const char* name;
    uint64_t address;
  } lookups[] = {{"alpha", 0x40001200}, {"second", 0x40001200}, {"beta", 0x40001500}, {"zeta", 0x40001100},
                 {"stray", 0},  // its index lies past the function table
                 {"alph", 0},   {"alphaa", 0}, {"", 0}};
  for (const Lookup& q : lookups) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(l.reader.findExport(l.memory.data(), 0x40000000, q.name), q.address);
  }
}

TEST_F(PeModel, ImagesWithoutDirectoriesHaveNoExportsOrImports) {
  for (bool pe64 : {false, true}) {
    PeBuilder b(pe64);
    std::vector<uint8_t> file = b.build();
    if (pe64) {
      // The load address is not the image's base, yet the load succeeds: a relocation slot that is
      // declared but empty is no defect. Compare the test where the header does not declare the
      // slot.
      Loaded<Image64PeTypes> l(file);
      EXPECT_TRUE(l.ok);
      EXPECT_TRUE(l.exports.empty());
      EXPECT_TRUE(l.imports.empty());
      EXPECT_EQ(l.reader.findExport(l.memory.data(), 0, "x"), 0u);
    } else {
      Loaded<Image32PeTypes> l(file);
      EXPECT_TRUE(l.ok);
      EXPECT_TRUE(l.exports.empty());
      EXPECT_TRUE(l.imports.empty());
    }
  }
}

// Shared body for both kinds. The assertions that end a function leave just this helper, so the
// caller still goes on to the other kind, and its trace tells which one failed.
template <typename T>
void checkImports(bool pe64) {
  PeBuilder b(pe64);
  // Three descriptors for two DLLs. The one without a lookup table forces the reader to take the
  // entries from the IAT, which holds the same values before binding.
  auto layout = b.imports({
      {"KERNEL32.dll", {{"Sleep", 0}, {"", 5}, {"GetTickCount", 0}}},
      {"velora.dll", {{"", 7}}, /*withLookupTable=*/false},
      {"KERNEL32.dll", {{"ExitProcess", 0}}},
  });
  Loaded<T> l(b.build());
  ASSERT_TRUE(l.ok) << std::hex << l.reader.error;
  const uint64_t width = pe64 ? 8 : 4;
  ASSERT_EQ(l.imports.size(), 2);
  PeImport* k32 = l.imports.findDll(_string<char>("KERNEL32.dll"));
  PeImport* velora = l.imports.findDll(_string<char>("velora.dll"));
  ASSERT_NE(k32, nullptr);
  ASSERT_NE(velora, nullptr);
  EXPECT_EQ(l.imports.findDll(_string<char>("kernel32.dll")), nullptr) << "names are matched byte for byte";
  // 'K' (0x4B) sorts before 'v' (0x76).
  EXPECT_EQ(*l.imports.begin(), k32) << "ordered by name as signed bytes";

  struct Want {
    const char* name;
    int32_t ordinal;
    uint64_t slotRva;
  };
  // Slots of one descriptor lie width bytes apart, so "GetTickCount" is at +16 in PE32+ and at +8
  // in PE32. The joined "ExitProcess" keeps its slot in the third descriptor's own IAT, which is
  // why slots cannot be computed from the record's first one.
  const Want k32want[] = {{"Sleep", 0, layout.firstThunks[0]},
                          {"", 5, layout.firstThunks[0] + width},
                          {"GetTickCount", 0, layout.firstThunks[0] + 2 * width},
                          // the second descriptor of the same DLL joins the first record
                          {"ExitProcess", 0, layout.firstThunks[2]}};
  ASSERT_EQ(k32->count, 4);
  ASSERT_EQ(k32->functions.size(), 4);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    PeFunction* f = k32->functions[i].get();
    EXPECT_STREQ(f->name.c_str(), k32want[i].name);
    EXPECT_EQ(f->ordinal, k32want[i].ordinal);
    EXPECT_EQ(f->argumentCount, -1);
    // For an import, function is the address of the IAT slot inside the local buffer, where the
    // resolved address is to be written. It is not relative to loadAddress, unlike the function of
    // an export.
    EXPECT_EQ(f->function, reinterpret_cast<uint64_t>(l.memory.data() + k32want[i].slotRva));
  }
  ASSERT_EQ(velora->count, 1);
  EXPECT_EQ(velora->functions[0]->ordinal, 7);
  EXPECT_TRUE(velora->functions[0]->name.isEmpty());
  EXPECT_EQ(velora->functions[0]->function, reinterpret_cast<uint64_t>(l.memory.data() + layout.firstThunks[1]));
}

TEST_F(PeModel, ImportsByNameAndByOrdinalPointAtTheirSlots) {
  {
    // The braces end each trace with its own call, so a PE32+ failure is not also labelled PE32.
    SCOPED_TRACE("PE32");
    checkImports<Image32PeTypes>(false);
  }
  {
    SCOPED_TRACE("PE32+");
    checkImports<Image64PeTypes>(true);
  }
}

TEST_F(PeModel, FunctionSetsKeepNamedAndNamelessRecordsApart) {
  PeFunctionSet set;
  struct Rec {
    int32_t ordinal;
    const char* name;
  } recs[] = {{9, ""}, {1, "b"}, {3, ""}, {20, "a"}, {9, ""}, {2, "b"}, {-4, ""}};
  // A named record is identified by its name alone and a nameless one by its ordinal. The second
  // nameless 9 and the "b" with ordinal 2 are therefore duplicates: the first comer stays, and the
  // rejected record must be freed or the fixture reports it.
  for (const Rec& r : recs) set.insert(_Ptr<PeFunction>(new PeFunction(r.ordinal, _string<char>(r.name), -1, 0)));
  std::vector<std::string> order;
  for (const _Ptr<PeFunction>& f : set) order.push_back(std::string(f->name.c_str()) + "#" + std::to_string(f->ordinal));
  // Nameless records come first in signed order of their ordinals, hence -4 before 3, and named
  // ones follow by name, whatever their ordinals.
  EXPECT_EQ(order, (std::vector<std::string>{"#-4", "#3", "#9", "a#20", "b#1"}));
  PeFunctionSet copy(set);
  EXPECT_EQ(copy.size(), set.size());
  EXPECT_EQ(copy.begin()->get(), set.begin()->get()) << "a copy shares the records";
  // One reference for each set. The temporary pointer used for the insertion has already given up
  // its own.
  EXPECT_EQ(set.begin()->get()->refCount, 2);
}

// Broken images: each must be refused with the code of its defect.
struct Defect {
  // spoil edits the finished file. It also gets the builder, whose directories tell where the
  // tables are, and since RVA and file offset are equal in ".data", those values index the file
  // directly. code is the error class combined with the precise defect.
  const char* what;
  void (*spoil)(PeBuilder& b, std::vector<uint8_t>& file);
  QXError code;
};

// These take absolute file offsets and overwrite in place, so the file keeps its size and just the
// one field differs.
void w32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
void w16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(&f[at], &v, 2); }
// Offsets for PE32+ only, the kind that intactImage builds: the optional header at 0x98, the
// directories at 0x108 and the section table at 0x188. Directory i has its RVA at kDirs + 8 * i
// and its size 4 bytes later.
constexpr uint32_t kOpt = PeBuilder::kNtOffset + 24;
constexpr uint32_t kDirs = kOpt + 112;
constexpr uint32_t kSec = kOpt + 240;

// The entries with QXERROR_PE_NOT_A_PE_FILE must already fail check(). Those with
// QXERROR_PE_LOAD_FAILED have sound headers and fail only once load() follows the tables. A new
// entry should break one thing, or the expected code depends on the order of the reader's checks.
const Defect kDefects[] = {
    {"empty", [](PeBuilder&, std::vector<uint8_t>& f) { f.clear(); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_TRUNCATED_DOS_HEADER},
    {"63 bytes", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(63); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_TRUNCATED_DOS_HEADER},
    {"no MZ", [](PeBuilder&, std::vector<uint8_t>& f) { f[0] = 'Z'; },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_NO_MZ_SIGNATURE},
    {"negative NT offset", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, 0x3C, 0xFFFFFFF0); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_NT_HEADERS_OUTSIDE},
    {"NT offset past the end", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, 0x3C, uint32_t(f.size()) - 8); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_NT_HEADERS_OUTSIDE},
    {"cut inside the file header", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(PeBuilder::kNtOffset + 20); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_NT_HEADERS_OUTSIDE},
    {"no PE signature", [](PeBuilder&, std::vector<uint8_t>& f) { f[PeBuilder::kNtOffset + 1] = 'X'; },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_NO_PE_SIGNATURE},
    {"cut inside the optional header", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(kOpt + 100); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_TRUNCATED_OPTIONAL_HEADER},
    {"PE32 magic", [](PeBuilder&, std::vector<uint8_t>& f) { w16(f, kOpt, 0x010B); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_WRONG_OPTIONAL_MAGIC},
    {"longer optional header", [](PeBuilder&, std::vector<uint8_t>& f) { w16(f, PeBuilder::kNtOffset + 20, 256); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_OPTIONAL_HEADER_SIZE},
    {"cut inside the section table", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(kSec + 30); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_SECTION_TABLE_OUTSIDE},
    {"too many sections", [](PeBuilder&, std::vector<uint8_t>& f) { w16(f, PeBuilder::kNtOffset + 6, 0xFFFF); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_SECTION_TABLE_OUTSIDE},
    {"headers past the file", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kOpt + 60, uint32_t(f.size()) + 1); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_HEADERS_OUTSIDE},
    {"section alignment 0", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kOpt + 32, 0); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_BAD_SECTION_ALIGNMENT},
    {"section alignment 0x1800", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kOpt + 32, 0x1800); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_BAD_SECTION_ALIGNMENT},
    {"file cut inside section data", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(f.size() - 1); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_SECTION_DATA_OUTSIDE_FILE},
    {"raw data offset wraps", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kSec + 20, 0xFFFFFF00); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_SECTION_DATA_OUTSIDE_FILE},
    {"section past SizeOfImage", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kSec + 12, 0x7FFFF000); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_SECTION_OUTSIDE_IMAGE},
    {"export directory outside", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kDirs + 0, 0x00F00000); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    {"import directory too long", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kDirs + 12, 0x00F00000); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    {"relocation directory outside", [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kDirs + 40, 0xFFFFFFF8); },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    {"exception directory at 0 with a huge size",
     [](PeBuilder&, std::vector<uint8_t>& f) {
       // An address of 0 does not excuse the size: the pair is still measured against the image.
       w32(f, kDirs + 24, 0);
       w32(f, kDirs + 28, 0x7FFFFFF8);
     },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    {"debug directory outside",
     [](PeBuilder&, std::vector<uint8_t>& f) {
       // Slot 6, at 6 * 8 = 48. The size is small and plausible, so the address alone is at fault.
       w32(f, kDirs + 48, 0x00F00000);
       w32(f, kDirs + 52, 0x1C);
     },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    {"last directory wraps",
     [](PeBuilder&, std::vector<uint8_t>& f) {
       // Slot 15, the last one. In 32 bits 0x1000 + 0xFFFFF800 wraps to 0x800, which would look
       // like an end inside the image, so the bounds check must not rely on that sum.
       w32(f, kDirs + 120, 0x1000);
       w32(f, kDirs + 124, 0xFFFFF800);
     },
     QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE},
    // The relocations exist but the header declares fewer directories than
    // their slot: the image cannot be moved, and the load address differs.
    {"relocations beyond NumberOfRvaAndSizes",
     [](PeBuilder&, std::vector<uint8_t>& f) { w32(f, kOpt + 108, 5); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATIONS_UNREADABLE},
    {"relocation block of size 0",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[5][0] + 4, 0); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL},
    {"relocation block of size 6",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[5][0] + 4, 6); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL},
    {"relocation directory shorter than a block",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       // The first block is whole and is read normally. The 4 bytes left over cannot hold the
       // 8-byte header of another block.
       w32(f, kDirs + 44, 10 + 4);  // the first block (10 bytes) and half a header
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL},
    {"relocation target past the image",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[5][0], 0x7FFFF000); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATION_TARGET_OUTSIDE},
    {"relocation target straddles the end",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       const uint32_t sizeOfImage = (uint32_t(f.size()) + 0xFFF) & ~0xFFFu;
       // The block now covers the last page of the image. With offset 0xFFC the target starts 4
       // bytes before the end, and the 8 bytes of a DIR64 reach 4 bytes beyond it, so checking the
       // start alone is not enough.
       w32(f, b.directories[5][0], sizeOfImage - 0x1000);
       w16(f, b.directories[5][0] + 8, 0xAFFC);  // DIR64 at the last 4 bytes
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATION_TARGET_OUTSIDE},
    {"export function table outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[0][0] + 20, 0x40000000); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_EXPORT_TABLE_OUTSIDE},
    {"export name table outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[0][0] + 32, 0xFFFFFFFE); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_EXPORT_TABLE_OUTSIDE},
    {"export name outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       uint32_t names;
       // Offset 32 of the export directory holds the RVA of the name table. Its first slot is then
       // overwritten, so the table itself is in bounds and the name it points to is not.
       std::memcpy(&names, &f[b.directories[0][0] + 32], 4);
       w32(f, names, 0x7FFFFFFF);
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_EXPORT_NAME_OUTSIDE},
    {"export name without end",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       uint32_t names;
       std::memcpy(&names, &f[b.directories[0][0] + 32], 4);
       const uint32_t sizeOfImage = (uint32_t(f.size()) + 0xFFF) & ~0xFFFu;
       // the last bytes of the file are the last bytes of the image
       ASSERT_EQ(sizeOfImage, f.size());
       // The name starts inside the image but has no zero before the end, so the scan for its
       // length must stop at the image's limit.
       std::memset(&f[f.size() - 4], 'x', 4);
       w32(f, names, sizeOfImage - 4);
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_EXPORT_NAME_OUTSIDE},
    {"import lookup table outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[1][0], 0x7FFFFFF0); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_TABLE_OUTSIDE},
    {"import DLL name outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) { w32(f, b.directories[1][0] + 12, 0x7FFFFFF0); },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_NAME_OUTSIDE},
    {"import hint/name outside",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       uint32_t lookup;
       std::memcpy(&lookup, &f[b.directories[1][0]], 4);
       // Bit 63 is clear, so the entry counts as a name reference and not as an ordinal.
       uint64_t far = 0x7FFFFFFFFFFFull;
       std::memcpy(&f[lookup], &far, 8);
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_NAME_OUTSIDE},
    {"import descriptors run off the image",
     [](PeBuilder& b, std::vector<uint8_t>& f) {
       // a descriptor table with no terminating entry before the image ends
       const uint32_t sizeOfImage = (uint32_t(f.size()) + 0xFFF) & ~0xFFFu;
       ASSERT_EQ(sizeOfImage, f.size());
       // The copied descriptor is valid and fits exactly, and the directory entry with its size of
       // 20 passes the header check. The missing terminator is noticed only when the next
       // descriptor would start at SizeOfImage.
       const uint32_t at = sizeOfImage - 20;
       std::memcpy(&f[at], &f[b.directories[1][0]], 20);
       w32(f, kDirs + 8, at);
       w32(f, kDirs + 12, 20);
     },
     QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_TABLE_OUTSIDE},
};

// The image that each defect spoils: exports, an import and a relocation.
PeBuilder intactImage() {
  PeBuilder b(true);
  b.exports(1, {0x1000, 0x1004}, {{"one", 0}, {"two", 1}});
  b.imports({{"kernel32.dll", {{"Sleep", 0}}}});
  uint32_t site = b.alloc(8);
  // The type 0xA is DIR64 and the site lies in ".data". The block has one entry and is 8 + 2 = 10
  // bytes long, a size that the entry for the short relocation directory counts on.
  b.relocations({{site & ~0xFFFu, {static_cast<uint16_t>(0xA000 | (site & 0xFFF))}}});
  return b;
}

TEST_F(PeModel, BrokenImagesAreRefusedWithTheirDefect) {
  for (const Defect& d : kDefects) {
    SCOPED_TRACE(d.what);
    // Built anew for each defect, so that no damage carries over to the next.
    PeBuilder b = intactImage();
    // Pad so that SizeOfImage is exactly the file size, with room behind the tables.
    size_t padded = (b.data.size() + 0xFFF) & ~size_t(0xFFF);
    // Some defects write into the tail: 4 bytes for the endless name and 20 for the moved
    // descriptor. With fewer than 32 spare bytes they could overwrite the tables, so another page
    // is added.
    if (padded - b.data.size() < 32) padded += 0x1000;
    b.data.resize(padded);
    std::vector<uint8_t> file = b.build();
    d.spoil(b, file);
    // An exact-size copy, so that a read past the end is a sanitizer error.
    std::vector<uint8_t> exact(file.begin(), file.end());
    _PeFile<Image64PeTypes> reader(exact.data(), exact.size());
    const QXError checked = reader.check();
    // The low 12 bits hold the defect and the rest the error class. For a load defect check() has
    // to pass, otherwise the entry would not test what it claims to.
    if ((d.code & 0xFFFFF000) == QXERROR_PE_NOT_A_PE_FILE) {
      EXPECT_EQ(checked, d.code) << std::hex << checked;
    } else {
      ASSERT_EQ(checked, 0) << std::hex << checked;
    }
    // After a failed check there is no usable size. One byte gives load() a real address, and a
    // write beyond it would be a sanitizer error.
    std::vector<uint8_t> memory(checked == 0 ? reader.sizeOfImage() : 1, 0);
    PeFunctionSet exports;
    PeImportSet imports;
    // load() is called even after a failed check and must refuse with the same code. The address
    // differs from the image's base, so the relocation entries are really read.
    EXPECT_FALSE(reader.load(memory.data(), 0x7000000000, exports, imports));
    EXPECT_EQ(reader.error, d.code) << std::hex << reader.error;
    EXPECT_TRUE(imports.empty()) << "a refused image hands out no import records";
    EXPECT_TRUE(exports.empty()) << "a refused image hands out no export records";
  }
}

// A failed load leaves the caller's sets as they were, records it held before included.
TEST_F(PeModel, AFailedLoadChangesNeitherSetOfTheCaller) {
  PeBuilder b = intactImage();
  std::vector<uint8_t> file = b.build();
  uint32_t fake = 0x7FFFFFF0;
  // The two exports stay readable. A reader that filled the caller's set as it went would leave
  // "one" and "two" behind when the import fails.
  std::memcpy(&file[b.directories[1][0] + 12], &fake, 4);  // the DLL name of the import, outside
  _PeFile<Image64PeTypes> reader(file.data(), file.size());
  ASSERT_EQ(reader.check(), 0);
  std::vector<uint8_t> memory(reader.sizeOfImage(), 0);
  PeFunctionSet exports;
  exports.insert(_Ptr<PeFunction>(new PeFunction(7, _string<char>("kept"), 2, 0x1234)));
  PeImportSet imports;
  // The set receives a bare pointer here, and the fixture's block count demands that the record is
  // released with it.
  imports.insert(new PeImport(_string<char>("kept.dll")));
  EXPECT_FALSE(reader.load(memory.data(), 0x7000000000, exports, imports));
  EXPECT_EQ(reader.error, QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_NAME_OUTSIDE);
  ASSERT_EQ(exports.size(), 1);
  EXPECT_STREQ((*exports.begin())->name.c_str(), "kept");
  ASSERT_EQ(imports.size(), 1);
  EXPECT_STREQ((*imports.begin())->dllName.c_str(), "kept.dll");
  EXPECT_TRUE((*imports.begin())->functions.empty());
}

// Names read from the image are bounded: one longer than the limit is a
// defect of its table, one of exactly the limit loads.
TEST_F(PeModel, NamesLongerThanTheLimitAreRefused) {
  const std::string longest(PE_MAX_NAME_LENGTH, 'n');
  const std::string tooLong(PE_MAX_NAME_LENGTH + 1, 'n');
  struct Case {
    const char* what;
    std::string exportName, importName, dllName;
    QXError code;
  } cases[] = {
      {"names of the limit", longest, longest, std::string(PE_MAX_NAME_LENGTH - 4, 'd') + ".dll", 0},
      {"export name", tooLong, "Sleep", "kernel32.dll", QXERROR_PE_LOAD_FAILED | PE_DEFECT_EXPORT_NAME_OUTSIDE},
      {"import name", "one", tooLong, "kernel32.dll", QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_NAME_OUTSIDE},
      {"DLL name", "one", "Sleep", tooLong, QXERROR_PE_LOAD_FAILED | PE_DEFECT_IMPORT_NAME_OUTSIDE},
  };
  // Each failing case makes a single name one character too long and keeps the others short, so
  // the code tells which table was refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b(true);
    b.exports(1, {0x1000}, {{c.exportName, 0}});
    b.imports({{c.dllName, {{c.importName, 0}}}});
    Loaded<Image64PeTypes> l(b.build());
    EXPECT_EQ(l.ok, c.code == 0);
    EXPECT_EQ(l.reader.error, c.code) << std::hex << l.reader.error;
    if (c.code == 0) {
      ASSERT_EQ(l.exports.size(), 1);
      // The full length shows that a name of the limit is kept whole and not cut.
      EXPECT_EQ((*l.exports.begin())->name.length(), int(PE_MAX_NAME_LENGTH));
      // With load address 0 the answer is the bare RVA from the function table.
      EXPECT_EQ(l.reader.findExport(l.memory.data(), 0, longest.c_str()), 0x1000u);
    }
  }
}

// Relocations that the header does not declare cannot move the image: it
// loads only at its own base, where nothing needs moving.
TEST_F(PeModel, AnImageWithoutARelocationSlotLoadsOnlyAtItsBase) {
  PeBuilder b = intactImage();
  // Declares slots 0 to 4. Exports and imports remain valid, while the relocation slot, number 5,
  // is still filled in the file but must not be used.
  b.numberOfRvaAndSizes = 5;
  std::vector<uint8_t> file = b.build();
  // The delta is 0 here, so the missing relocations do not matter.
  Loaded<Image64PeTypes> atBase(file, b.imageBase);
  EXPECT_TRUE(atBase.ok) << std::hex << atBase.reader.error;
  Loaded<Image64PeTypes> elsewhere(file, b.imageBase + 0x10000);
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_EQ(elsewhere.reader.error, QXERROR_PE_LOAD_FAILED | PE_DEFECT_RELOCATIONS_UNREADABLE);
  EXPECT_TRUE(elsewhere.exports.empty());
  EXPECT_TRUE(elsewhere.imports.empty());
}

// The exception table is read only where the header declares it and only
// when it has an address.
TEST_F(PeModel, ExceptionTableOnlyWhereDeclared) {
  struct Case {
    const char* what;
    uint32_t directories;
    bool atZero;
    bool present;
  } cases[] = {
      {"declared", 16, false, true},
      {"beyond NumberOfRvaAndSizes", 3, false, false},
      {"address 0", 16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b(true);
    uint32_t pdata = b.alloc(36);
    // With address 0 the 36 bytes lie inside the image, so the header check passes, and the table
    // must still count as absent.
    b.directory(PE_DIRECTORY_EXCEPTION, c.atZero ? 0 : pdata, 36);
    // The exception directory is slot 3, so a count of 3 declares slots 0 to 2 and just leaves it
    // out.
    b.numberOfRvaAndSizes = c.directories;
    std::vector<uint8_t> file = b.build();
    _PeFile<Image64PeTypes> reader(file.data(), file.size());
    ASSERT_EQ(reader.check(), 0) << std::hex << reader.check();
    EXPECT_EQ(reader.exceptionTable(), c.present ? file.data() + pdata : nullptr);
    EXPECT_EQ(reader.exceptionEntryCount(), c.present ? 3u : 0u);
  }
}

// SizeOfImage is refused before anything is allocated for it when it exceeds
// what the headers and sections need, rounded to the page-aligned section
// alignment, or when the image and its alignment exceed the limit of one image.
TEST_F(PeModel, ImageSizesBeyondWhatTheSectionsNeedAreRefused) {
  // The headers and the section end at 0x1200, which rounds to 0x2000 at an alignment of 0x1000
  // and to 0x10000 at 64 KiB. The large tail ends at 0x1000 + 0x1000000 = 0x1001000, just what the
  // header claims. In the last two cases SizeOfImage matches the need, so only the limit can
  // refuse them.
  struct Case {
    const char* what;
    uint32_t sectionAlignment;
    uint32_t sizeOfImage;  // 0: the builder's own
    uint32_t dataVirtualSize;
    QXError code;
  } cases[] = {
      {"exact", 0x1000, 0, 0, 0},
      {"rounded to a 64 KiB alignment", 0x10000, 0x10000, 0, 0},
      {"a page more than needed", 0x1000, 0x4000, 0, QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_IMAGE_SIZE},
      {"0xFFFFFFFF", 0x1000, 0xFFFFFFFFu, 0, QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_IMAGE_SIZE},
      {"a large uninitialised tail within the limit", 0x1000, 0x1001000, 0x1000000, 0},
      {"sections past the limit of one image", 0x1000, PE_MAX_IMAGE_SIZE + 0x1000, PE_MAX_IMAGE_SIZE,
       QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_IMAGE_SIZE},
      {"alignment past the limit", 0x80000000u, 0x80000000u, 0, QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_IMAGE_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b(true);
    b.alloc(0x100);
    b.sectionAlignment = c.sectionAlignment;
    b.sizeOfImageOverride = c.sizeOfImage;
    b.dataVirtualSize = c.dataVirtualSize;
    std::vector<uint8_t> file = b.build();
    // Guards the arithmetic behind the table: 0x1100 bytes of data padded to a multiple of 0x200.
    ASSERT_EQ(file.size(), 0x1200u);
    _PeFile<Image64PeTypes> reader(file.data(), file.size());
    EXPECT_EQ(reader.check(), c.code) << std::hex << reader.check();
    // The builder's default marks the image as dynamic base with the x86-64 machine, so the kernel
    // check has no other ground to refuse and must pass on the same code.
    EXPECT_EQ(_checkKernelDllImage(file.data(), file.size()), c.code);
  }
}

TEST_F(PeModel, TheIntactImageOfTheDefectTableLoads) {
  // The control for the defect table: if this image did not load, a refusal there would prove
  // nothing about the defect. It loads away from its base, so its relocation is applied too.
  Loaded<Image64PeTypes> l(intactImage().build());
  EXPECT_TRUE(l.ok) << std::hex << l.reader.error;
  EXPECT_EQ(l.reader.error, 0);
  EXPECT_EQ(l.exports.size(), 2);
  EXPECT_EQ(l.imports.size(), 1);
}

TEST_F(PeModel, KernelDllChecksRefuseOtherMachinesAndFixedImages) {
  // A machine of 0 lets the builder write the kind's own value. Being fixed is acceptable as long
  // as there are relocations, and only the lack of both is refused.
  struct Case {
    const char* what;
    bool pe64;
    uint16_t machine;
    uint16_t dllCharacteristics;
    bool relocations;
    QXError code;
  } cases[] = {
      {"x86-64 dynamic base", true, 0, 0x0040, false, 0},
      {"x86-64 fixed with relocations", true, 0, 0x0000, true, 0},
      {"x86-64 fixed without relocations", true, 0, 0x0000, false, QXERROR_PE_NOT_RELOCATABLE},
      {"PE32 i386", false, 0, 0x0040, true, QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_WRONG_MACHINE},
      {"PE32+ of another machine", true, 0xAA64, 0x0040, true, QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_WRONG_MACHINE},
      {"PE32 layout claiming x86-64", false, 0x8664, 0x0040, true,
       QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_WRONG_OPTIONAL_MAGIC},
  };
  // The i386 case is wrong in both machine and magic and must report the machine, so that is
  // looked at first. The magic is reported only when the machine field claims x86-64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b(c.pe64);
    b.machine = c.machine;
    b.dllCharacteristics = c.dllCharacteristics;
    if (c.relocations) {
      uint32_t site = b.alloc(8);
      b.relocations({{site & ~0xFFFu, {static_cast<uint16_t>(0xA000 | (site & 0xFFF))}}});
    }
    std::vector<uint8_t> file = b.build();
    EXPECT_EQ(_checkKernelDllImage(file.data(), file.size()), c.code);
  }
  // No bytes at all: the size has to be tested before the pointer is used.
  EXPECT_EQ(_checkKernelDllImage(nullptr, 0), QXERROR_PE_NOT_A_PE_FILE | PE_DEFECT_TRUNCATED_DOS_HEADER);
}

}  // namespace
