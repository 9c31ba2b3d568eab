#include "krnl_shared/pefile.h"

// Besides the tables, `check` vets SizeOfImage against what the sections
// need and every data directory the header declares, before anything is
// allocated for the image; a failed load leaves the caller's export and
// import sets as they were.

#include "kscopeguard.h"

#include <cstring>

namespace QXC {

namespace {

// Whether [offset, offset + length) lies inside size bytes (no wrap-around).
bool _inside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The zero-terminated name at offset, or null when no zero ends it inside
// size and within PE_MAX_NAME_LENGTH characters.
const char* _text(const uint8_t* base, uint64_t offset, uint64_t size) {
  if (offset >= size) return nullptr;
  const uint64_t room = size - offset < PE_MAX_NAME_LENGTH + 1ull ? size - offset : PE_MAX_NAME_LENGTH + 1ull;
  if (std::memchr(base + offset, 0, room) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(base + offset);
}

QXError _refuse(int defect) { return QXERROR_PE_NOT_A_PE_FILE | defect; }

uint64_t _alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The DOS header, the NT headers' offset and signature, and the file header:
// what both kinds share. 0 and the offset, or the code of the defect.
QXError _checkNtHeaders(const uint8_t* image, uint64_t size, uint64_t* ntOffset) {
  if (image == nullptr || size < PE_DOS_HEADER_SIZE) return _refuse(PE_DEFECT_TRUNCATED_DOS_HEADER);
  if (_peRead<uint16_t>(image) != PE_MZ_SIGNATURE) return _refuse(PE_DEFECT_NO_MZ_SIGNATURE);
  const int32_t offset = _peRead<int32_t>(image + PE_NT_HEADERS_OFFSET_FIELD);
  if (offset < 0 || !_inside(static_cast<uint64_t>(offset), PeNt::OPTIONAL_HEADER, size))
    return _refuse(PE_DEFECT_NT_HEADERS_OUTSIDE);
  if (_peRead<uint32_t>(image + offset) != PE_NT_SIGNATURE) return _refuse(PE_DEFECT_NO_PE_SIGNATURE);
  *ntOffset = static_cast<uint64_t>(offset);
  return 0;
}

}  // namespace

// --- what both kinds share ----------------------------------------------------------

uint32_t _PeFileBase::sizeOfImage() const { return _peRead<uint32_t>(ntHeaders() + PeNt::SIZE_OF_IMAGE); }

uint32_t _PeFileBase::sectionAlignment() const {
  return _peRead<uint32_t>(ntHeaders() + PeNt::SECTION_ALIGNMENT);
}

bool _PeFileBase::isRelocatable() const {
  return (_peRead<uint16_t>(ntHeaders() + PeNt::DLL_CHARACTERISTICS) & PE_DLL_DYNAMIC_BASE) != 0;
}

uint32_t _PeFileBase::_declaredDirectories() const {
  const bool pe64 = _peRead<uint16_t>(ntHeaders() + PeNt::MAGIC) == Image64PeTypes::magic;
  return _peRead<uint32_t>(ntHeaders() + (pe64 ? Image64PeTypes::numberOfRvaAndSizesOffset
                                               : Image32PeTypes::numberOfRvaAndSizesOffset));
}

PeDataDirectory _PeFileBase::_exceptionDirectory() const {
  if (_declaredDirectories() <= PE_DIRECTORY_EXCEPTION) return {0, 0};
  const PeDataDirectory d = _peRead<PeDataDirectory>(dataDirectory(PE_DIRECTORY_EXCEPTION));
  if (d.virtualAddress == 0) return {0, 0};
  return d;
}

void* _PeFileBase::exceptionTable() const {
  const PeDataDirectory d = _exceptionDirectory();
  if (d.virtualAddress == 0) return nullptr;
  return const_cast<uint8_t*>(image) + d.virtualAddress;
}

uint32_t _PeFileBase::exceptionEntryCount() const { return _exceptionDirectory().size / 12; }

PeSectionHeader* _PeFileBase::findSection(const _string<char>& name) const {
  const int count = numberOfSections();
  for (int i = 0; i < count; ++i) {
    PeSectionHeader* header = sectionHeader(i);
    const size_t length = strnlen(header->name, sizeof header->name);
    if (static_cast<size_t>(name.length()) == length && std::memcmp(header->name, name.c_str(), length) == 0)
      return header;
  }
  return nullptr;
}

PeImport* PeImportSet::findDll(const _string<char>& dllName) const {
  PeImport probe(dllName);
  auto found = find(&probe);
  return found == end() ? nullptr : *found;
}

// --- one kind ---------------------------------------------------------------------

template <typename T>
QXError _PeFile<T>::check() const {
  uint64_t nt = 0;
  if (QXError code = _checkNtHeaders(image, imageSize, &nt)) return code;
  if (!_inside(nt, T::sectionTableOffset, imageSize)) return _refuse(PE_DEFECT_TRUNCATED_OPTIONAL_HEADER);
  if (_peRead<uint16_t>(image + nt + PeNt::MAGIC) != T::magic) return _refuse(PE_DEFECT_WRONG_OPTIONAL_MAGIC);
  // The directories and the section table are read at the standard places, so
  // an optional header of another size would put them somewhere else.
  if (fileHeader()->sizeOfOptionalHeader != T::optionalHeaderSize)
    return _refuse(PE_DEFECT_OPTIONAL_HEADER_SIZE);

  const uint32_t imageBytes = sizeOfImage();
  const uint64_t headers = sizeOfHeaders();
  const uint64_t tableEnd = nt + T::sectionTableOffset + 40ull * numberOfSections();
  if (tableEnd > imageSize || tableEnd > headers) return _refuse(PE_DEFECT_SECTION_TABLE_OUTSIDE);
  if (headers > imageSize || headers > imageBytes) return _refuse(PE_DEFECT_HEADERS_OUTSIDE);
  const uint32_t alignment = sectionAlignment();
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return _refuse(PE_DEFECT_BAD_SECTION_ALIGNMENT);

  // The loader allocates SizeOfImage plus the alignment's slack: a size that
  // no section needs would only take memory, and a size past the limit of
  // one image is refused before anything is allocated for it.
  if (uint64_t(imageBytes) + alignment > PE_MAX_IMAGE_SIZE) return _refuse(PE_DEFECT_IMAGE_SIZE);
  uint64_t needed = headers;
  for (int i = 0; i < numberOfSections(); ++i) {
    const PeSectionHeader section = _peRead<PeSectionHeader>(sectionHeader(i));
    const uint64_t extent = section.virtualSize > section.sizeOfRawData ? section.virtualSize : section.sizeOfRawData;
    if (uint64_t(section.virtualAddress) + extent > needed) needed = uint64_t(section.virtualAddress) + extent;
    if (section.characteristics & PE_SECTION_UNINITIALIZED_DATA) continue;
    if (!_inside(section.pointerToRawData, section.sizeOfRawData, imageSize))
      return _refuse(PE_DEFECT_SECTION_DATA_OUTSIDE_FILE);
    if (!_inside(section.virtualAddress, section.sizeOfRawData, imageBytes))
      return _refuse(PE_DEFECT_SECTION_OUTSIDE_IMAGE);
  }
  if (imageBytes > _alignUp(needed, alignment > PE_PAGE_SIZE ? alignment : PE_PAGE_SIZE))
    return _refuse(PE_DEFECT_IMAGE_SIZE);
  // Every directory the header declares, whether this reader uses it or not,
  // so that no later user meets one that runs off the image. The security
  // directory holds a file offset instead of an address and is never read.
  const uint32_t declared = numberOfRvaAndSizes() < PE_NUMBER_OF_DIRECTORIES ? numberOfRvaAndSizes()
                                                                            : PE_NUMBER_OF_DIRECTORIES;
  for (uint32_t index = 0; index < declared; ++index) {
    if (index == PE_DIRECTORY_SECURITY) continue;
    const PeDataDirectory d = directory(static_cast<int>(index));
    if (!_inside(d.virtualAddress, d.size, imageBytes)) return _refuse(PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE);
  }
  return 0;
}

template <typename T>
uint64_t _PeFile<T>::findExport(const void* memory, uint64_t loadAddress, const char* name) const {
  const PeDataDirectory d = directory(PE_DIRECTORY_EXPORT);
  if (d.virtualAddress == 0) return 0;
  const uint8_t* mem = static_cast<const uint8_t*>(memory);
  const uint64_t size = sizeOfImage();
  if (!_inside(d.virtualAddress, sizeof(PeExportDirectory), size)) return 0;
  const PeExportDirectory dir = _peRead<PeExportDirectory>(mem + d.virtualAddress);
  if (dir.numberOfNames == 0) return 0;
  if (!_inside(dir.addressOfNames, 4ull * dir.numberOfNames, size) ||
      !_inside(dir.addressOfNameOrdinals, 2ull * dir.numberOfNames, size))
    return 0;
  for (uint32_t i = 0; i < dir.numberOfNames; ++i) {
    const char* text = _text(mem, _peRead<uint32_t>(mem + dir.addressOfNames + 4ull * i), size);
    if (text == nullptr || std::strcmp(text, name) != 0) continue;
    const uint16_t index = _peRead<uint16_t>(mem + dir.addressOfNameOrdinals + 2ull * i);
    if (index >= dir.numberOfFunctions) continue;
    const uint64_t slot = dir.addressOfFunctions + 4ull * index;
    if (!_inside(slot, 4, size)) continue;
    return loadAddress + _peRead<uint32_t>(mem + slot);
  }
  return 0;
}

template <typename T>
bool _PeFile<T>::readExports(const void* memory, uint64_t loadAddress, PeFunctionSet& set) {
  const PeDataDirectory d = directory(PE_DIRECTORY_EXPORT);
  if (d.virtualAddress == 0) return true;
  const uint8_t* mem = static_cast<const uint8_t*>(memory);
  const uint64_t size = sizeOfImage();
  if (!_inside(d.virtualAddress, sizeof(PeExportDirectory), size)) return _fail(PE_DEFECT_EXPORT_TABLE_OUTSIDE);
  const PeExportDirectory dir = _peRead<PeExportDirectory>(mem + d.virtualAddress);
  if (!_inside(dir.addressOfFunctions, 4ull * dir.numberOfFunctions, size) ||
      !_inside(dir.addressOfNames, 4ull * dir.numberOfNames, size) ||
      !_inside(dir.addressOfNameOrdinals, 2ull * dir.numberOfNames, size))
    return _fail(PE_DEFECT_EXPORT_TABLE_OUTSIDE);

  // Ordinal to name; the map keeps the first name of an export with several.
  _Map<int32_t, uint32_t> names;
  for (uint32_t j = 0; j < dir.numberOfNames; ++j) {
    const uint32_t nameAddress = _peRead<uint32_t>(mem + dir.addressOfNames + 4ull * j);
    if (_text(mem, nameAddress, size) == nullptr) return _fail(PE_DEFECT_EXPORT_NAME_OUTSIDE);
    const uint16_t index = _peRead<uint16_t>(mem + dir.addressOfNameOrdinals + 2ull * j);
    names.insert(static_cast<int32_t>(dir.base + index), nameAddress);
  }
  for (uint32_t j = 0; j < dir.numberOfFunctions; ++j) {
    const int32_t ordinal = static_cast<int32_t>(dir.base + j);
    auto named = names.find(ordinal);
    _string<char> name = named == names.end()
                             ? _emptyString<char>()
                             : _string<char>(reinterpret_cast<const char*>(mem + named->value));
    const uint32_t address = _peRead<uint32_t>(mem + dir.addressOfFunctions + 4ull * j);
    set.insert(_Ptr<PeFunction>(new PeFunction(ordinal, name, -1, loadAddress + address)));
  }
  return true;
}

template <typename T>
bool _PeFile<T>::_relocate(uint8_t* memory, uint64_t loadAddress) {
  // Relocations that the header does not declare cannot be read: running
  // such an image away from its base would run it unrelocated.
  if (numberOfRvaAndSizes() <= PE_DIRECTORY_BASE_RELOCATION)
    return loadAddress == imageBase() || _fail(PE_DEFECT_RELOCATIONS_UNREADABLE);
  const PeDataDirectory d = directory(PE_DIRECTORY_BASE_RELOCATION);
  if (d.size == 0) return true;
  const uint64_t size = sizeOfImage();
  if (!_inside(d.virtualAddress, d.size, size)) return _fail(PE_DEFECT_DIRECTORY_OUTSIDE_IMAGE);
  const uint64_t delta = loadAddress - imageBase();
  uint64_t block = d.virtualAddress;
  uint32_t left = d.size;
  while (left != 0) {
    // A block shorter than its own header would never move the walk on.
    if (left < sizeof(PeRelocationBlock)) return _fail(PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL);
    const PeRelocationBlock header = _peRead<PeRelocationBlock>(memory + block);
    if (header.sizeOfBlock < sizeof(PeRelocationBlock)) return _fail(PE_DEFECT_RELOCATION_BLOCK_TOO_SMALL);
    const uint32_t n = header.sizeOfBlock < left ? header.sizeOfBlock : left;
    for (uint64_t e = block + sizeof(PeRelocationBlock); e + 2 <= block + n; e += 2) {
      const uint16_t entry = _peRead<uint16_t>(memory + e);
      const int type = entry >> 12;
      const uint64_t target = static_cast<uint64_t>(header.pageAddress) + (entry & 0xFFF);
      const uint64_t width = type == PE_RELOCATION_HIGH || type == PE_RELOCATION_LOW ? 2
                             : type == PE_RELOCATION_HIGHLOW                        ? 4
                             : type == PE_RELOCATION_DIR64                          ? 8
                                                                                    : 0;
      if (width == 0) continue;
      if (!_inside(target, width, size)) return _fail(PE_DEFECT_RELOCATION_TARGET_OUTSIDE);
      uint8_t* at = memory + target;
      switch (type) {
        case PE_RELOCATION_HIGH:
          _peWrite<uint16_t>(at, static_cast<uint16_t>(_peRead<uint16_t>(at) + ((delta >> 16) & 0xFFFF)));
          break;
        case PE_RELOCATION_LOW:
          _peWrite<uint16_t>(at, static_cast<uint16_t>(_peRead<uint16_t>(at) + (delta & 0xFFFF)));
          break;
        case PE_RELOCATION_HIGHLOW:
          _peWrite<uint32_t>(at, static_cast<uint32_t>(_peRead<uint32_t>(at) + static_cast<uint32_t>(delta)));
          break;
        default:
          _peWrite<uint64_t>(at, _peRead<uint64_t>(at) + delta);
          break;
      }
    }
    left -= n;
    block += n;
  }
  return true;
}

template <typename T>
bool _PeFile<T>::_readImports(const uint8_t* memory, PeImportSet& imports) {
  const PeDataDirectory d = directory(PE_DIRECTORY_IMPORT);
  if (d.virtualAddress == 0) return true;
  const uint64_t size = sizeOfImage();
  constexpr uint64_t width = sizeof(Address);
  // Gathered apart, so that a defect leaves the caller's set as it was.
  PeImportSet found;
  for (uint64_t at = d.virtualAddress;; at += sizeof(PeImportDescriptor)) {
    if (!_inside(at, sizeof(PeImportDescriptor), size)) return _fail(PE_DEFECT_IMPORT_TABLE_OUTSIDE);
    const PeImportDescriptor descriptor = _peRead<PeImportDescriptor>(memory + at);
    if (descriptor.firstThunk == 0) break;
    const char* dllName = _text(memory, descriptor.name, size);
    if (dllName == nullptr) return _fail(PE_DEFECT_IMPORT_NAME_OUTSIDE);

    // A second descriptor of the same DLL adds its functions to the first
    // record, so that its slots are bound too.
    _string<char> dll(dllName);
    PeImport* record = found.findDll(dll);
    if (record == nullptr) {
      record = new PeImport(dll);
      ScopeGuard deleteRecord([record] { delete record; });
      found.insert(record);
      deleteRecord.dismiss();
    }
    const uint64_t lookup = descriptor.originalFirstThunk != 0 ? descriptor.originalFirstThunk : descriptor.firstThunk;
    for (uint64_t k = 0;; ++k) {
      const uint64_t entryAt = lookup + k * width;
      const uint64_t slotAt = descriptor.firstThunk + k * width;
      if (!_inside(entryAt, width, size)) return _fail(PE_DEFECT_IMPORT_TABLE_OUTSIDE);
      const Address entry = _peRead<Address>(memory + entryAt);
      if (entry == 0) break;
      if (!_inside(slotAt, width, size)) return _fail(PE_DEFECT_IMPORT_TABLE_OUTSIDE);
      const uint64_t slot = reinterpret_cast<uint64_t>(memory + slotAt);
      if (entry & T::ordinalFlag) {
        record->append(new PeFunction(static_cast<int32_t>(entry & 0xFFFF), _emptyString<char>(), -1, slot));
      } else {
        // Behind the 16-bit hint.
        const char* name = _text(memory, static_cast<uint64_t>(entry) + 2, size);
        if (name == nullptr) return _fail(PE_DEFECT_IMPORT_NAME_OUTSIDE);
        record->append(new PeFunction(0, _string<char>(name), -1, slot));
      }
    }
  }

  for (PeImport* record : found) {
    PeImport* present = imports.findDll(record->dllName);
    if (present == nullptr) {
      imports.insert(record);
      continue;
    }
    for (const _Ptr<PeFunction>& function : record->functions) present->append(function.get());
    delete record;
  }
  found.clear();
  return true;
}

template <typename T>
bool _PeFile<T>::load(void* memory, uint64_t loadAddress, PeFunctionSet& exports, PeImportSet& imports) {
  error = 0;
  if (QXError code = check()) {
    error = code;
    return false;
  }
  if (memory == nullptr) return _fail(PE_DEFECT_NO_MEMORY);
  uint8_t* mem = static_cast<uint8_t*>(memory);
  if (image != mem) {
    std::memcpy(mem, image, sizeOfHeaders());
    const int count = numberOfSections();
    for (int i = 0; i < count; ++i) {
      const PeSectionHeader section = _peRead<PeSectionHeader>(sectionHeader(i));
      if (section.characteristics & PE_SECTION_UNINITIALIZED_DATA) continue;
      std::memcpy(mem + section.virtualAddress, image + section.pointerToRawData, section.sizeOfRawData);
    }
  }
  if (!_relocate(mem, loadAddress)) return false;
  // The exports are gathered apart and handed over only when the imports
  // have been read too, so that a failed load leaves both sets as they were.
  PeFunctionSet found;
  if (!readExports(mem, loadAddress, found)) return false;
  if (!_readImports(mem, imports)) return false;
  for (const _Ptr<PeFunction>& function : found) exports.insert(function);
  return true;
}

template class _PeFile<Image32PeTypes>;
template class _PeFile<Image64PeTypes>;

QXError _checkKernelDllImage(const void* bytes, uint64_t size) {
  const uint8_t* image = static_cast<const uint8_t*>(bytes);
  uint64_t nt = 0;
  if (QXError code = _checkNtHeaders(image, size, &nt)) return code;
  if (_peRead<uint16_t>(image + nt + PeNt::FILE_HEADER) != PE_MACHINE_AMD64) return _refuse(PE_DEFECT_WRONG_MACHINE);
  _PeFile<Image64PeTypes> file(bytes, size);
  if (QXError code = file.check()) return code;
  const PeDataDirectory relocations = file.directory(PE_DIRECTORY_BASE_RELOCATION);
  if (!file.isRelocatable() && (relocations.virtualAddress == 0 || relocations.size == 0))
    return QXERROR_PE_NOT_RELOCATABLE;
  return 0;
}

}  // namespace QXC
