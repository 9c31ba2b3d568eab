// Builds small PE32 and PE32+ image files byte by byte, for cases that a
// compiler would not produce (nameless exports beside named ones, several
// names of one export, every relocation type, broken tables). The layout is
// simple on purpose: headers in the first 0x400 bytes, one section ".data"
// from RVA 0x1000 whose file offset equals its RVA, so a table's RVA is also
// its offset in the file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace petest {

class PeBuilder {
 public:
  static constexpr uint32_t kDataStart = 0x1000;
  static constexpr uint32_t kHeadersSize = 0x400;

  explicit PeBuilder(bool pe64, uint64_t imageBase = 0x10000000) : pe64(pe64), imageBase(imageBase) {
    data.resize(kDataStart);
  }

  // Reserves n zero bytes in the section, 8-aligned; returns their RVA.
  uint32_t alloc(size_t n) {
    while (data.size() % 8) data.push_back(0);
    uint32_t rva = static_cast<uint32_t>(data.size());
    data.resize(data.size() + n);
    return rva;
  }
  uint32_t string(const std::string& text) {
    uint32_t rva = alloc(text.size() + 1);
    std::memcpy(&data[rva], text.c_str(), text.size() + 1);
    return rva;
  }
  template <typename V>
  void put(uint32_t rva, V v) {
    std::memcpy(&data[rva], &v, sizeof v);
  }
  template <typename V>
  V get(uint32_t rva) const {
    V v;
    std::memcpy(&v, &data[rva], sizeof v);
    return v;
  }
  void directory(int index, uint32_t rva, uint32_t size) {
    directories[index][0] = rva;
    directories[index][1] = size;
  }

  struct Export {
    uint32_t rva;
  };
  struct ExportName {
    std::string name;
    uint16_t index;
  };
  // An export directory with the given function table and name table.
  uint32_t exports(uint32_t base, const std::vector<uint32_t>& functions, const std::vector<ExportName>& names) {
    uint32_t dir = alloc(40);
    uint32_t eat = alloc(4 * functions.size());
    uint32_t npt = alloc(4 * names.size());
    uint32_t ot = alloc(2 * names.size());
    for (size_t i = 0; i < functions.size(); ++i) put<uint32_t>(eat + 4 * i, functions[i]);
    for (size_t i = 0; i < names.size(); ++i) {
      put<uint32_t>(npt + 4 * i, string(names[i].name));
      put<uint16_t>(ot + 2 * i, names[i].index);
    }
    put<uint32_t>(dir + 12, string("test.dll"));
    put<uint32_t>(dir + 16, base);
    put<uint32_t>(dir + 20, static_cast<uint32_t>(functions.size()));
    put<uint32_t>(dir + 24, static_cast<uint32_t>(names.size()));
    put<uint32_t>(dir + 28, eat);
    put<uint32_t>(dir + 32, npt);
    put<uint32_t>(dir + 36, ot);
    directory(0, dir, 40);
    return dir;
  }

  // One imported function: by name when name is set, else by ordinal.
  struct Import {
    std::string name;
    uint16_t ordinal;
  };
  struct ImportDll {
    std::string dll;
    std::vector<Import> functions;
    bool withLookupTable = true;
  };
  struct ImportLayout {
    std::vector<uint32_t> firstThunks;  // IAT RVA of each descriptor
  };
  ImportLayout imports(const std::vector<ImportDll>& dlls) {
    ImportLayout layout;
    uint32_t descriptors = alloc(20 * (dlls.size() + 1));
    const uint32_t width = pe64 ? 8 : 4;
    for (size_t d = 0; d < dlls.size(); ++d) {
      const ImportDll& dll = dlls[d];
      uint32_t lookup = alloc(width * (dll.functions.size() + 1));
      uint32_t iat = alloc(width * (dll.functions.size() + 1));
      for (size_t k = 0; k < dll.functions.size(); ++k) {
        uint64_t entry;
        if (!dll.functions[k].name.empty()) {
          uint32_t hint = alloc(2 + dll.functions[k].name.size() + 1);
          std::memcpy(&data[hint + 2], dll.functions[k].name.c_str(), dll.functions[k].name.size() + 1);
          entry = hint;
        } else {
          entry = dll.functions[k].ordinal | (pe64 ? 0x8000000000000000ull : 0x80000000ull);
        }
        if (pe64) {
          put<uint64_t>(lookup + 8 * k, entry);
          put<uint64_t>(iat + 8 * k, entry);
        } else {
          put<uint32_t>(lookup + 4 * k, static_cast<uint32_t>(entry));
          put<uint32_t>(iat + 4 * k, static_cast<uint32_t>(entry));
        }
      }
      uint32_t at = descriptors + 20 * static_cast<uint32_t>(d);
      put<uint32_t>(at + 0, dll.withLookupTable ? lookup : 0);
      put<uint32_t>(at + 12, string(dll.dll));
      put<uint32_t>(at + 16, iat);
      layout.firstThunks.push_back(iat);
    }
    directory(1, descriptors, 20 * static_cast<uint32_t>(dlls.size() + 1));
    return layout;
  }

  // A base-relocation directory of one block per page with the given entries.
  struct Block {
    uint32_t page;
    std::vector<uint16_t> entries;
    uint32_t sizeOverride = 0;  // SizeOfBlock to write instead of the true one
  };
  uint32_t relocations(const std::vector<Block>& blocks) {
    uint32_t total = 0;
    for (const Block& b : blocks) total += 8 + 2 * static_cast<uint32_t>(b.entries.size());
    uint32_t dir = alloc(total);
    uint32_t at = dir;
    for (const Block& b : blocks) {
      const uint32_t size = 8 + 2 * static_cast<uint32_t>(b.entries.size());
      put<uint32_t>(at, b.page);
      put<uint32_t>(at + 4, b.sizeOverride ? b.sizeOverride : size);
      for (size_t i = 0; i < b.entries.size(); ++i) put<uint16_t>(at + 8 + 2 * i, b.entries[i]);
      at += size;
    }
    directory(5, dir, total);
    return dir;
  }

  // Extra section headers (no data) behind ".data", for name lookups.
  std::vector<std::string> extraSections;
  bool pe64;
  uint64_t imageBase;
  uint16_t machine = 0;  // 0: the kind's own machine
  uint16_t dllCharacteristics = 0x0040;
  uint32_t sectionAlignment = 0x1000;
  uint32_t numberOfRvaAndSizes = 16;
  uint32_t sizeOfImageOverride = 0;  // SizeOfImage to write instead of the true one
  uint32_t dataVirtualSize = 0;      // VirtualSize of ".data" instead of its raw size
  std::vector<uint8_t> data;
  uint32_t directories[16][2] = {};

  static constexpr uint32_t kNtOffset = 0x80;
  uint32_t optionalSize() const { return pe64 ? 240 : 224; }
  uint32_t sectionTable() const { return kNtOffset + 24 + optionalSize(); }

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> file(data);
    while (file.size() % 0x200) file.push_back(0);
    const uint32_t dataSize = static_cast<uint32_t>(file.size()) - kDataStart;
    const uint32_t sizeOfImage =
        sizeOfImageOverride ? sizeOfImageOverride : (static_cast<uint32_t>(file.size()) + 0xFFF) & ~0xFFFu;
    auto w16 = [&](uint32_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
    auto w32 = [&](uint32_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    auto w64 = [&](uint32_t at, uint64_t v) { std::memcpy(&file[at], &v, 8); };
    std::memset(file.data(), 0, kHeadersSize);
    w16(0, 0x5A4D);
    w32(0x3C, kNtOffset);
    const uint32_t nt = kNtOffset;
    w32(nt, 0x00004550);
    w16(nt + 4, machine ? machine : (pe64 ? 0x8664 : 0x014C));
    w16(nt + 6, static_cast<uint16_t>(1 + extraSections.size()));
    w16(nt + 20, static_cast<uint16_t>(optionalSize()));
    w16(nt + 22, 0x2022);
    const uint32_t opt = nt + 24;
    w16(opt, pe64 ? 0x020B : 0x010B);
    if (pe64) {
      w64(opt + 24, imageBase);
    } else {
      w32(opt + 28, static_cast<uint32_t>(imageBase));
    }
    w32(opt + 32, sectionAlignment);
    w32(opt + 36, 0x200);
    w32(opt + 56, sizeOfImage);
    w32(opt + 60, kHeadersSize);
    w16(opt + 68, 3);
    w16(opt + 70, dllCharacteristics);
    w32(opt + (pe64 ? 108 : 92), numberOfRvaAndSizes);
    const uint32_t dirs = opt + (pe64 ? 112 : 96);
    for (int i = 0; i < 16; ++i) {
      w32(dirs + 8 * i, directories[i][0]);
      w32(dirs + 8 * i + 4, directories[i][1]);
    }
    uint32_t sec = sectionTable();
    std::memcpy(&file[sec], ".data", 5);
    w32(sec + 8, dataVirtualSize ? dataVirtualSize : dataSize);
    w32(sec + 12, kDataStart);
    w32(sec + 16, dataSize);
    w32(sec + 20, kDataStart);
    w32(sec + 36, 0xC0000040);
    for (const std::string& name : extraSections) {
      sec += 40;
      std::memcpy(&file[sec], name.data(), name.size() < 8 ? name.size() : 8);
      w32(sec + 12, sizeOfImage);
      w32(sec + 36, 0x40000040);
    }
    return file;
  }
};

}  // namespace petest
