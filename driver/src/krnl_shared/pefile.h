// The image model of kernel DLLs: the reader of one PE32 or PE32+ image
// (headers, sections, exports, base relocations, imports), the copy of an
// image file into its loaded form, the records of exported and imported
// functions and the ordered sets that hold them.
//
// Every size and offset that comes from the image is checked before it is
// used: `check` vets an image file's headers and section table against the
// bytes that hold it, and `load`, `readExports` and `findExport` keep every
// table, name and relocation target inside SizeOfImage. A defect ends the
// operation with a result code that names it; nothing is read or written
// outside the two buffers.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "kptr.h"
#include "ktree.h"
#include "kvector.h"
#include "qxerror.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QXC {

// --- result codes ------------------------------------------------------------
// "Not a PE file.": the headers are not those of a usable image of this kind;
// the detail says what is wrong with them.
constexpr QXError QXERROR_PE_NOT_A_PE_FILE = qxErrorCode(QXERROR_BAD_IMAGE, 1);
// "Image is not relocatable."
constexpr QXError QXERROR_PE_NOT_RELOCATABLE = qxErrorCode(QXERROR_IMAGE_LOAD, 1);
// "Failed to relocate image.": the loaded form could not be built; the detail
// says which table broke the image's bounds.
constexpr QXError QXERROR_PE_LOAD_FAILED = qxErrorCode(QXERROR_IMAGE_LOAD, 2);

// Details of the two codes above.
enum PeDefect : int {
  PE_DEFECT_NONE = 0,
  // header defects (QXERROR_PE_NOT_A_PE_FILE)
  PE_DEFECT_TRUNCATED_DOS_HEADER = 1,
  PE_DEFECT_NO_MZ_SIGNATURE = 2,
  PE_DEFECT_NT_HEADERS_OUTSIDE = 3,
  PE_DEFECT_NO_PE_SIGNATURE = 4,
  PE_DEFECT_WRONG_MACHINE = 5,
  PE_DEFECT_TRUNCATED_OPTIONAL_HEADER = 6,
  PE_DEFECT_WRONG_OPTIONAL_MAGIC = 7,
  PE_DEFECT_OPTIONAL_HEADER_SIZE = 8,
  PE_DEFECT_SECTION_TABLE_OUTSIDE = 9,
  PE_DEFECT_HEADERS_OUTSIDE = 10,
  PE_DEFECT_BAD_SECTION_ALIGNMENT = 11,
  PE_DEFECT_SECTION_DATA_OUTSIDE_FILE = 12,
  PE_DEFECT_SECTION_OUTSIDE_IMAGE = 13,
  PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE = 14,
  // SizeOfImage beyond what the headers and sections need (rounded to the
  // page-aligned section alignment), or image and alignment beyond
  // PE_MAX_IMAGE_SIZE
  PE_DEFECT_IMAGE_SIZE = 15,
  // loaded-form defects (QXERROR_PE_LOAD_FAILED)
  PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL = 0x20,
  PE_DEFECT_RELOCATION_TARGET_OUTSIDE = 0x21,
  PE_DEFECT_EXPORT_TABLE_OUTSIDE = 0x22,
  // a name without its terminating zero inside the image and within
  // PE_MAX_NAME_LENGTH characters
  PE_DEFECT_EXPORT_NAME_OUTSIDE = 0x23,
  PE_DEFECT_IMPORT_TABLE_OUTSIDE = 0x24,
  PE_DEFECT_IMPORT_NAME_OUTSIDE = 0x25,
  PE_DEFECT_NO_MEMORY = 0x26,
  // The header declares no base-relocation directory, and the image is to
  // be loaded away from its ImageBase.
  PE_DEFECT_RELOCATIONS_UNREADABLE = 0x27,
};

// --- the image format ----------------------------------------------------------
constexpr uint16_t PE_MZ_SIGNATURE = 0x5A4D;         // "MZ"
constexpr uint32_t PE_NT_SIGNATURE = 0x00004550;     // "PE\0\0"
constexpr uint32_t PE_DOS_HEADER_SIZE = 64;
constexpr uint32_t PE_NT_HEADERS_OFFSET_FIELD = 0x3C;  // signed 32-bit e_lfanew
constexpr uint16_t PE_MACHINE_I386 = 0x014C;
constexpr uint16_t PE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t PE_DLL_DYNAMIC_BASE = 0x0040;
constexpr uint32_t PE_SECTION_UNINITIALIZED_DATA = 0x00000080;
constexpr uint32_t PE_NUMBER_OF_DIRECTORIES = 16;
constexpr uint32_t PE_PAGE_SIZE = 0x1000;
// The longest export, import or DLL name read from an image, in characters;
// longer decorated names than compilers make, so that no real image is
// refused, and short enough that no name runs through a whole image.
constexpr uint32_t PE_MAX_NAME_LENGTH = 4096;
// The most memory one image may take, its alignment slack included: the
// loader allocates SizeOfImage + SectionAlignment - 1 bytes of non-paged memory.
constexpr uint32_t PE_MAX_IMAGE_SIZE = 0x10000000;

enum PeDirectory : int {
  PE_DIRECTORY_EXPORT = 0,
  PE_DIRECTORY_IMPORT = 1,
  PE_DIRECTORY_EXCEPTION = 3,
  PE_DIRECTORY_SECURITY = 4,
  PE_DIRECTORY_BASE_RELOCATION = 5,
  PE_DIRECTORY_TLS = 9,
};

enum PeRelocationType : int {
  PE_RELOCATION_ABSOLUTE = 0,
  PE_RELOCATION_HIGH = 1,
  PE_RELOCATION_LOW = 2,
  PE_RELOCATION_HIGHLOW = 3,
  PE_RELOCATION_DIR64 = 10,
};

#pragma pack(push, 1)
struct PeDataDirectory {
  uint32_t virtualAddress;
  uint32_t size;
};

// The COFF file header, behind the 4-byte signature of the NT headers.
struct PeFileHeader {
  uint16_t machine;
  uint16_t numberOfSections;
  uint32_t timeDateStamp;
  uint32_t pointerToSymbolTable;
  uint32_t numberOfSymbols;
  uint16_t sizeOfOptionalHeader;
  uint16_t characteristics;
};

struct PeSectionHeader {
  char name[8];
  uint32_t virtualSize;
  uint32_t virtualAddress;
  uint32_t sizeOfRawData;
  uint32_t pointerToRawData;
  uint32_t pointerToRelocations;
  uint32_t pointerToLinenumbers;
  uint16_t numberOfRelocations;
  uint16_t numberOfLinenumbers;
  uint32_t characteristics;
};

struct PeExportDirectory {
  uint32_t characteristics;
  uint32_t timeDateStamp;
  uint16_t majorVersion;
  uint16_t minorVersion;
  uint32_t name;
  uint32_t base;
  uint32_t numberOfFunctions;
  uint32_t numberOfNames;
  uint32_t addressOfFunctions;
  uint32_t addressOfNames;
  uint32_t addressOfNameOrdinals;
};

struct PeImportDescriptor {
  uint32_t originalFirstThunk;
  uint32_t timeDateStamp;
  uint32_t forwarderChain;
  uint32_t name;
  uint32_t firstThunk;
};

struct PeRelocationBlock {
  uint32_t pageAddress;
  uint32_t sizeOfBlock;
};
#pragma pack(pop)

static_assert(sizeof(PeDataDirectory) == 8);
static_assert(sizeof(PeFileHeader) == 20);
static_assert(offsetof(PeFileHeader, sizeOfOptionalHeader) == 16);
static_assert(sizeof(PeSectionHeader) == 40);
static_assert(offsetof(PeSectionHeader, virtualAddress) == 12);
static_assert(offsetof(PeSectionHeader, pointerToRawData) == 20);
static_assert(offsetof(PeSectionHeader, characteristics) == 36);
static_assert(sizeof(PeExportDirectory) == 40);
static_assert(offsetof(PeExportDirectory, base) == 16);
static_assert(offsetof(PeExportDirectory, addressOfNameOrdinals) == 36);
static_assert(sizeof(PeImportDescriptor) == 20);
static_assert(offsetof(PeImportDescriptor, firstThunk) == 16);
static_assert(sizeof(PeRelocationBlock) == 8);

// Offsets inside the NT headers that are the same for both kinds.
namespace PeNt {
constexpr uint32_t FILE_HEADER = 4;
constexpr uint32_t OPTIONAL_HEADER = 24;
constexpr uint32_t MAGIC = OPTIONAL_HEADER + 0;
constexpr uint32_t SECTION_ALIGNMENT = OPTIONAL_HEADER + 32;
constexpr uint32_t SIZE_OF_IMAGE = OPTIONAL_HEADER + 56;
constexpr uint32_t SIZE_OF_HEADERS = OPTIONAL_HEADER + 60;
constexpr uint32_t DLL_CHARACTERISTICS = OPTIONAL_HEADER + 70;
}  // namespace PeNt

// What tells the two kinds apart: the optional header's magic and size, the
// width of ImageBase and of the import lookup entries, and where the
// directories and the section table start.
struct Image32PeTypes {
  using Address = uint32_t;
  static constexpr uint16_t magic = 0x010B;
  static constexpr uint32_t optionalHeaderSize = 224;
  static constexpr uint32_t imageBaseOffset = PeNt::OPTIONAL_HEADER + 28;
  static constexpr uint32_t numberOfRvaAndSizesOffset = PeNt::OPTIONAL_HEADER + 92;
  static constexpr uint32_t dataDirectoryOffset = 120;
  static constexpr uint32_t sectionTableOffset = 248;
  static constexpr Address ordinalFlag = 0x80000000u;
};

struct Image64PeTypes {
  using Address = uint64_t;
  static constexpr uint16_t magic = 0x020B;
  static constexpr uint32_t optionalHeaderSize = 240;
  static constexpr uint32_t imageBaseOffset = PeNt::OPTIONAL_HEADER + 24;
  static constexpr uint32_t numberOfRvaAndSizesOffset = PeNt::OPTIONAL_HEADER + 108;
  static constexpr uint32_t dataDirectoryOffset = 136;
  static constexpr uint32_t sectionTableOffset = 264;
  static constexpr Address ordinalFlag = 0x8000000000000000ull;
};

static_assert(Image32PeTypes::dataDirectoryOffset ==
              PeNt::OPTIONAL_HEADER + Image32PeTypes::optionalHeaderSize - 8 * PE_NUMBER_OF_DIRECTORIES);
static_assert(Image64PeTypes::dataDirectoryOffset ==
              PeNt::OPTIONAL_HEADER + Image64PeTypes::optionalHeaderSize - 8 * PE_NUMBER_OF_DIRECTORIES);
static_assert(Image32PeTypes::sectionTableOffset == PeNt::OPTIONAL_HEADER + Image32PeTypes::optionalHeaderSize);
static_assert(Image64PeTypes::sectionTableOffset == PeNt::OPTIONAL_HEADER + Image64PeTypes::optionalHeaderSize);

// Reads and writes of image fields, which need not be aligned.
template <typename V>
inline V _peRead(const void* at) {
  V v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <typename V>
inline void _peWrite(void* at, V v) {
  std::memcpy(at, &v, sizeof v);
}

// --- function records ---------------------------------------------------------
// One exported or imported function. Holders count their references; the
// release that takes the count from 1 to 0 deletes the record.
class PeFunction {
 public:
  PeFunction(int32_t ordinal, const _string<char>& name, int32_t argumentCount, uint64_t function)
      : ordinal(ordinal), name(name), argumentCount(argumentCount), function(function) {}
  virtual ~PeFunction() = default;
  PeFunction(const PeFunction&) = delete;
  PeFunction& operator=(const PeFunction&) = delete;

  _string<char>* getName() { return &name; }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }

  volatile int32_t refCount = 0;
  int32_t ordinal;
  _string<char> name;
  int32_t argumentCount;
  uint64_t function;
};

// The record the loader binds to an import that nothing provides.
class NotAvailablePeFunction : public PeFunction {
 public:
  using PeFunction::PeFunction;
};

// Order of function sets: by name, byte-wise; nameless records by ordinal.
// A nameless record comes before every named one, so that a nameless export
// can never be taken for a named one and dropped from a set.
struct PeFunctionLess {
  bool operator()(const _Ptr<PeFunction>& a, const _Ptr<PeFunction>& b) const {
    const bool aNameless = a->name.isEmpty();
    const bool bNameless = b->name.isEmpty();
    if (aNameless && bNameless) return a->ordinal < b->ordinal;
    if (aNameless != bNameless) return aNameless;
    return _string<char>::lessThan(a->name, b->name);
  }
};

// A function set refuses equal keys: the present record stays.
using PeFunctionSet = _Set<_Ptr<PeFunction>, PeFunctionLess>;

// The functions that an image imports from one DLL, in the order of its
// import lookup table.
class PeImport {
 public:
  explicit PeImport(const _string<char>& dllName) : dllName(dllName) {}
  PeImport(const PeImport&) = delete;
  PeImport& operator=(const PeImport&) = delete;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* record) { _freeBlock(record); }

  void append(PeFunction* function) {
    functions.append(_Ptr<PeFunction>(function));
    count = functions.size();
  }

  _string<char> dllName;
  _Vector<_Ptr<PeFunction>> functions;
  int32_t count = 0;
};

struct PeImportLess {
  bool operator()(const PeImport* a, const PeImport* b) const {
    return _string<char>::lessThan(a->dllName, b->dllName);
  }
};

// The import records of one loaded image, by DLL name; the set owns them.
class PeImportSet : public _Set<PeImport*, PeImportLess> {
 public:
  PeImportSet() = default;
  PeImportSet(const PeImportSet&) = delete;
  PeImportSet& operator=(const PeImportSet&) = delete;
  ~PeImportSet() { deleteAll(); }

  void deleteAll() {
    for (PeImport* record : *this) delete record;
    clear();
  }
  PeImport* findDll(const _string<char>& dllName) const;
};

// --- the image reader ------------------------------------------------------------
// Over `image`, the bytes of an image file or a loaded image, `imageSize` of
// them. Header fields are read through `image`; the relative addresses of
// exports, imports and relocations are applied to the memory an operation is
// given, which holds sizeOfImage() bytes. The header accessors trust the
// headers: call them only on an image that `check` has passed.
class _PeFileBase {
 public:
  _PeFileBase(const void* image, uint64_t imageSize)
      : image(static_cast<const uint8_t*>(image)), imageSize(imageSize) {}
  _PeFileBase(const _PeFileBase&) = delete;
  _PeFileBase& operator=(const _PeFileBase&) = delete;

  // Interface operations, in slot order.
  virtual uint32_t sizeOfImage() const;
  virtual uint32_t sectionAlignment() const;
  virtual bool isRelocatable() const;
  virtual PeDataDirectory* dataDirectory(int index) const = 0;
  virtual void* exceptionTable() const;
  virtual uint32_t exceptionEntryCount() const;
  virtual uint64_t findExport(const void* memory, uint64_t loadAddress, const char* name) const = 0;
  virtual bool readExports(const void* memory, uint64_t loadAddress, PeFunctionSet& set) = 0;
  virtual bool load(void* memory, uint64_t loadAddress, PeFunctionSet& exports, PeImportSet& imports) = 0;
  virtual PeSectionHeader* sectionHeader(int index) const = 0;
  virtual PeSectionHeader* findSection(const _string<char>& name) const;

  // The NT headers, at image + the signed value at 0x3C.
  const uint8_t* ntHeaders() const { return image + _peRead<int32_t>(image + PE_NT_HEADERS_OFFSET_FIELD); }
  const PeFileHeader* fileHeader() const {
    return reinterpret_cast<const PeFileHeader*>(ntHeaders() + PeNt::FILE_HEADER);
  }
  uint16_t numberOfSections() const { return fileHeader()->numberOfSections; }
  uint32_t sizeOfHeaders() const { return _peRead<uint32_t>(ntHeaders() + PeNt::SIZE_OF_HEADERS); }

  const uint8_t* image;
  uint64_t imageSize;
  // Why the last `load` or `readExports` failed (0 while none has); `check`
  // returns its code instead.
  QXError error = 0;

  // Users create the reader with operator new and release it with the
  // central free, without a destructor call.
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* reader) { _freeBlock(reader); }

 protected:
  ~_PeFileBase() = default;
  // NumberOfRvaAndSizes, read at the place of the image's own kind.
  uint32_t _declaredDirectories() const;
  // The exception directory when the header declares it with an address, else empty.
  PeDataDirectory _exceptionDirectory() const;
  bool _fail(int defect) {
    error = QXERROR_PE_LOAD_FAILED | defect;
    return false;
  }
};

template <typename T>
class _PeFile final : public _PeFileBase {
 public:
  using Address = typename T::Address;
  using _PeFileBase::_PeFileBase;

  // Vets the headers and the section table of the image file against its
  // bytes: 0, or QXERROR_PE_NOT_A_PE_FILE with the defect as detail.
  QXError check() const;

  PeDataDirectory* dataDirectory(int index) const override {
    return reinterpret_cast<PeDataDirectory*>(const_cast<uint8_t*>(ntHeaders()) + T::dataDirectoryOffset +
                                              8 * index);
  }
  uint64_t findExport(const void* memory, uint64_t loadAddress, const char* name) const override;
  bool readExports(const void* memory, uint64_t loadAddress, PeFunctionSet& set) override;
  bool load(void* memory, uint64_t loadAddress, PeFunctionSet& exports, PeImportSet& imports) override;
  PeSectionHeader* sectionHeader(int index) const override {
    return reinterpret_cast<PeSectionHeader*>(const_cast<uint8_t*>(ntHeaders()) + T::sectionTableOffset +
                                              40 * index);
  }

  uint32_t numberOfRvaAndSizes() const { return _peRead<uint32_t>(ntHeaders() + T::numberOfRvaAndSizesOffset); }
  uint64_t imageBase() const { return _peRead<Address>(ntHeaders() + T::imageBaseOffset); }
  // Directory index when the header has it, else an empty one.
  PeDataDirectory directory(int index) const {
    if (static_cast<uint32_t>(index) >= numberOfRvaAndSizes()) return {0, 0};
    return _peRead<PeDataDirectory>(dataDirectory(index));
  }

 private:
  bool _relocate(uint8_t* memory, uint64_t loadAddress);
  bool _readImports(const uint8_t* memory, PeImportSet& imports);
};

extern template class _PeFile<Image32PeTypes>;
extern template class _PeFile<Image64PeTypes>;

// The checks a kernel DLL's image file must pass before it is loaded: an
// x86-64 PE32+ image whose headers fit its bytes (else QXERROR_PE_NOT_A_PE_FILE
// with the defect), relocatable by its flag or by a base-relocation directory
// (else QXERROR_PE_NOT_RELOCATABLE). 0 when it may be loaded.
QXError _checkKernelDllImage(const void* bytes, uint64_t size);

}  // namespace QXC
