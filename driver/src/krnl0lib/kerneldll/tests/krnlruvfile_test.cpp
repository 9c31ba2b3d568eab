// Loading image files built byte by byte into a kernel-DLL file object of a
// process: the refusals with their codes (nothing allocated for a refused
// size), placement and relocation, binding by name, decorated name and
// ordinal, the shared code of missing imports, the module-table entry, the
// TLS indexes and the entry point.
#include "krnl0lib/kerneldll/krnlruvfile.h"

#include "cpl/errorreport.h"
#include "krnl0lib/frame/process.h"
#include "krnl_shared/tests/pe/pe_builder.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

using petest::PeBuilder;

class TestProvider final : public ExportProvider {
 public:
  const char* dllName() const override { return "kernel32.dll"; }
  void registerExports() override {
    exportSet.insert(_Ptr<PeFunction>(new PeFunction(0, _string<char>("Sleep"), 1, 0x5100)));
  }
};

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportedErrors::clear();
    libraries_ = new ExportProviderMap;
    kernel32_ = new TestProvider;
    libraries_->insert(_string<char>("kernel32.dll"), kernel32_);
    _w32LibraryTable = libraries_;
    process_ = new Process(IoGetCurrentProcess(), false);
  }
  void TearDown() override {
    for (KrnlRuvFile* file : files_) delete file;
    delete process_;
    _w32LibraryTable = nullptr;
    delete libraries_;
    delete kernel32_;
  }

  // A new file object of the test process, entered into its file table when loaded.
  int32_t load(const char* name, const std::vector<uint8_t>& bytes, KrnlRuvFile** out) {
    auto* file = new KrnlRuvFile(kTypeExeFile, _normalisedPath(name), 0);
    file->owner = process_;
    files_.push_back(file);
    *out = file;
    const int32_t code = file->_loadImage(bytes.data(), bytes.size());
    if (code == 0) process_->modules.loadedFiles.insert(file->fileName(), file);
    return code;
  }

  // The process record needs a Windows to live in.
  machine::Machine machine_{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows_;
  machine::ThreadAttachment attachment_{0};
  Process* process_ = nullptr;
  std::vector<KrnlRuvFile*> files_;

 private:
  ExportProviderMap* libraries_ = nullptr;
  TestProvider* kernel32_ = nullptr;
};

template <typename V>
V at(uint64_t address) {
  V v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

// An image with one export, one relocated pointer and the given imports.
PeBuilder image(const std::vector<PeBuilder::ImportDll>& imports, uint32_t* site = nullptr) {
  PeBuilder b(true);
  b.exports(1, {0x1000}, {{"Init", 0}});
  if (!imports.empty()) b.imports(imports);
  const uint32_t pointer = b.alloc(8);
  b.put<uint64_t>(pointer, b.imageBase + 0x1000);
  b.relocations({{pointer & ~0xFFFu, {static_cast<uint16_t>(0xA000 | (pointer & 0xFFF))}}});
  if (site != nullptr) *site = pointer;
  return b;
}

TEST_F(Loader, RefusedImagesGiveTheirCodeAndTakeNoMemory) {
  struct Case {
    const char* what;
    void (*spoil)(PeBuilder& b, std::vector<uint8_t>& file);
    int32_t code;
  } cases[] = {
      {"no MZ", [](PeBuilder&, std::vector<uint8_t>& f) { f[0] = 'Z'; }, QXERROR_KERNEL_NOT_PE},
      {"cut before the NT headers", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(0x82); }, QXERROR_KERNEL_NOT_PE},
      {"32-bit machine", [](PeBuilder&, std::vector<uint8_t>& f) { f[PeBuilder::kNtOffset + 4] = 0x4C; f[PeBuilder::kNtOffset + 5] = 0x01; },
       QXERROR_KERNEL_NOT_PE},
      {"SizeOfImage 0xFFFFFFFF",
       [](PeBuilder&, std::vector<uint8_t>& f) { std::memset(&f[PeBuilder::kNtOffset + 24 + 56], 0xFF, 4); },
       QXERROR_KERNEL_NOT_PE},
      {"fixed, without relocations",
       [](PeBuilder&, std::vector<uint8_t>& f) {
         f[PeBuilder::kNtOffset + 24 + 70] = 0;
         std::memset(&f[PeBuilder::kNtOffset + 24 + 112 + 40], 0, 8);
       },
       QXERROR_KERNEL_NOT_RELOCATABLE},
      {"import DLL name outside",
       [](PeBuilder& b, std::vector<uint8_t>& f) {
         const uint32_t far = 0x7FFFFFF0;
         std::memcpy(&f[b.directories[1][0] + 12], &far, 4);
       },
       QXERROR_KERNEL_RELOCATE},
      {"entry point outside",
       [](PeBuilder&, std::vector<uint8_t>& f) {
         const uint32_t far = 0x7FFFFFF0;
         std::memcpy(&f[PeBuilder::kNtOffset + 24 + 16], &far, 4);
       },
       QXERROR_KERNEL_RELOCATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PeBuilder b = image({{"kernel32.dll", {{"Sleep", 0}}}});
    std::vector<uint8_t> file = b.build();
    c.spoil(b, file);
    KrnlRuvFile* loaded = nullptr;
    EXPECT_EQ(load("bad.dll", file, &loaded), c.code);
    if (std::string(c.what) != "import DLL name outside") {
      EXPECT_EQ(loaded->imageAllocation, 0u) << "nothing allocated";
    }
    EXPECT_FALSE(process_->modules.hasModule("bad.dll")) << "a refused image enters no module";
    EXPECT_TRUE(loaded->exportSet.empty());
  }
}

TEST_F(Loader, ImportsBindByNameByDecoratedNameAndByOrdinal) {
  uint32_t site = 0;
  KrnlRuvFile* provider = nullptr;
  ASSERT_EQ(load("C:/dlls/prov.dll", image({}, &site).build(), &provider), 0);
  EXPECT_EQ(provider->imageBase % 0x1000, 0u);
  EXPECT_EQ(at<uint64_t>(provider->imageBase + site), provider->imageBase + 0x1000) << "relocated";
  EXPECT_STREQ(provider->getName().c_str(), "C:\\dlls\\prov.dll");

  PeBuilder b = image({{"kernel32.dll", {{"Sleep", 0}, {"Sleepx", 0}}},
                       {"PROV.DLL", {{"_Init@4", 0}}},
                       {"nobody.dll", {{"", 137}}}});
  std::vector<uint8_t> file = b.build();
  KrnlRuvFile* user = nullptr;
  ASSERT_EQ(load("user.dll", file, &user), 0);
  // The import address tables, in the order the builder laid them out.
  std::vector<uint32_t> iat;
  for (int d = 0; d < 3; ++d) iat.push_back(_peRead<uint32_t>(&file[b.directories[1][0] + 20 * d + 16]));
  EXPECT_EQ(at<uint64_t>(user->imageBase + iat[0]), 0x5100u) << "Sleep from the emulated library";
  EXPECT_EQ(at<uint64_t>(user->imageBase + iat[1]), provider->imageBase + 0x1000) << "_Init@4 binds to Init";

  // The missing ones: code in the record that calls the handler with the record.
  for (const auto& missing : {std::make_pair(user->imageBase + iat[0] + 8, "Sleepx"),
                              std::make_pair(user->imageBase + iat[2], "#137")}) {
    SCOPED_TRACE(missing.second);
    const uint64_t code = at<uint64_t>(missing.first);
    auto* record = reinterpret_cast<MissingPeFunction*>(code - offsetof(MissingPeFunction, inlineCode));
    EXPECT_STREQ(record->name.c_str(), missing.second);
    EXPECT_EQ(record->codeLength, 26u);
    const uint8_t* bytes = record->inlineCode;
    EXPECT_EQ(std::memcmp(bytes, "\x48\x83\xEC\x28\x48\xB9", 6), 0);
    EXPECT_EQ(at<uint64_t>(code + 6), reinterpret_cast<uint64_t>(record));
    EXPECT_EQ(std::memcmp(bytes + 14, "\x48\xBA", 2), 0);
    EXPECT_EQ(at<uint64_t>(code + 16), reinterpret_cast<uint64_t>(&_missingCall));
    EXPECT_EQ(std::memcmp(bytes + 24, "\xFF\xD2", 2), 0);
  }
  // A second DLL that misses the same name binds to the same code.
  PeBuilder again = image({{"kernel32.dll", {{"Sleepx", 0}}}});
  std::vector<uint8_t> againFile = again.build();
  KrnlRuvFile* second = nullptr;
  ASSERT_EQ(load("second.dll", againFile, &second), 0);
  const uint32_t secondIat = _peRead<uint32_t>(&againFile[again.directories[1][0] + 16]);
  EXPECT_EQ(at<uint64_t>(second->imageBase + secondIat), at<uint64_t>(user->imageBase + iat[0] + 8));
  // The module table lists the loaded DLLs under their file names.
  EXPECT_TRUE(process_->modules.hasModule("user.dll"));
  EXPECT_EQ(&process_->modules.findModule("prov.dll"), &provider->exportSet);
}

// Destroying a file makes the module table forget its exports: later
// imports of the name resolve anew instead of reaching the freed set.
TEST_F(Loader, ADestroyedFileLeavesTheOwnersTables) {
  KrnlRuvFile* provider = nullptr;
  ASSERT_EQ(load("prov.dll", image({}).build(), &provider), 0);
  ASSERT_TRUE(process_->modules.hasModule("prov.dll"));
  files_.erase(std::find(files_.begin(), files_.end(), provider));
  delete provider;
  EXPECT_FALSE(process_->modules.hasModule("prov.dll"));
  EXPECT_TRUE(process_->modules.loadedFiles.find(_string<char>("prov.dll")) == process_->modules.loadedFiles.end());
  // A DLL loaded afterwards misses the export instead of binding to it.
  PeBuilder b = image({{"prov.dll", {{"Init", 0}}}});
  std::vector<uint8_t> file = b.build();
  KrnlRuvFile* user = nullptr;
  ASSERT_EQ(load("user.dll", file, &user), 0);
  const uint32_t iat = _peRead<uint32_t>(&file[b.directories[1][0] + 16]);
  const uint64_t code = at<uint64_t>(user->imageBase + iat);
  auto* record = reinterpret_cast<MissingPeFunction*>(code - offsetof(MissingPeFunction, inlineCode));
  EXPECT_STREQ(record->name.c_str(), "Init");
  EXPECT_STREQ(record->dllName.c_str(), "prov.dll");
}

// TLS directory with relocated addresses: template, index variable, callbacks.
PeBuilder tlsImage() {
  PeBuilder b(true);
  const uint32_t templ = b.alloc(16);
  const uint32_t index = b.alloc(4);
  const uint32_t dir = b.alloc(40);
  b.put<uint64_t>(dir + 0, b.imageBase + templ);
  b.put<uint64_t>(dir + 8, b.imageBase + templ + 16);
  b.put<uint64_t>(dir + 16, b.imageBase + index);
  b.put<uint32_t>(dir + 32, 8);
  b.put<uint32_t>(index, 0xEEEEEEEE);
  b.directory(PE_DIRECTORY_TLS, dir, 40);
  std::vector<uint16_t> entries;
  for (uint32_t field : {dir, dir + 8, dir + 16}) entries.push_back(static_cast<uint16_t>(0xA000 | (field & 0xFFF)));
  b.relocations({{dir & ~0xFFFu, entries}});
  return b;
}

TEST_F(Loader, ImagesWithTlsGetConsecutiveIndexes) {
  uint32_t indexRva = 0;
  {
    PeBuilder b = tlsImage();
    indexRva = _peRead<uint32_t>(&b.data[b.directories[PE_DIRECTORY_TLS][0] + 16]) - uint32_t(b.imageBase);
  }
  KrnlRuvFile* first = nullptr;
  KrnlRuvFile* second = nullptr;
  ASSERT_EQ(load("a.dll", tlsImage().build(), &first), 0);
  ASSERT_EQ(load("b.dll", tlsImage().build(), &second), 0);
  EXPECT_EQ(first->tlsIndex, 0u);
  EXPECT_EQ(second->tlsIndex, 1u);
  EXPECT_EQ(at<uint32_t>(first->imageBase + indexRva), 0u);
  EXPECT_EQ(at<uint32_t>(second->imageBase + indexRva), 1u);
  EXPECT_EQ(first->tlsSize, 16u);
  EXPECT_EQ(first->tlsZeroFill, 8u);
  EXPECT_GE(first->tlsStart, first->imageBase);

  // A template outside the image is refused.
  PeBuilder bad = tlsImage();
  std::vector<uint8_t> file = bad.build();
  const uint64_t far = bad.imageBase + 0x40000000;
  std::memcpy(&file[bad.directories[PE_DIRECTORY_TLS][0] + 8], &far, 8);
  KrnlRuvFile* refused = nullptr;
  EXPECT_EQ(load("c.dll", file, &refused), QXERROR_KERNEL_RELOCATE);
  EXPECT_TRUE(refused->exportSet.empty());
  EXPECT_FALSE(process_->modules.hasModule("c.dll"));
}

}  // namespace
}  // namespace QXC
