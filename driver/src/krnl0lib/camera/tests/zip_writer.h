// Small ZIP archives made in the test, entry by entry, with the faults a
// camera's file may have.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QXC {

// By default an entry is deflated and consistent. The flags go into both headers and change
// nothing else: 0x0001 encrypts no data, and 0x0008 adds no descriptor behind it.
struct ZipEntrySpec {
  std::string name;
  std::string content;
  bool deflate = true;
  uint16_t flags = 0;
  // Faults: a local header that disagrees, a stored entry whose sizes
  // differ, a deflated stream cut short.
  bool localSizeWrong = false, storedSizesDiffer = false, cutShort = false;
};

inline std::vector<uint8_t> makeZip(const std::vector<ZipEntrySpec>& specs, const std::string& comment = "") {
  std::vector<uint8_t> zip, central;
  // Both writers put the low byte first, so 0x04034B50 becomes the bytes 50 4B 03 04. u16 drops
  // the bits above 16.
  auto u16 = [](std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); };
  auto u32 = [&](std::vector<uint8_t>& v, uint32_t x) { u16(v, x & 0xFFFF), u16(v, x >> 16); };
  for (const ZipEntrySpec& e : specs) {
    std::vector<uint8_t> data(e.content.begin(), e.content.end());
    if (e.deflate) {
      // The output must hold the whole stream, because deflate is called once with Z_FINISH and
      // never resumed.
      std::vector<uint8_t> out(compressBound(uLong(data.size())) + 32);
      z_stream z{};
      // Negative window bits give a raw deflate stream without zlib's header and trailer, as ZIP
      // entries need.
      deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      z.next_in = data.data(), z.avail_in = uInt(data.size());
      z.next_out = out.data(), z.avail_out = uInt(out.size());
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      // The cut comes before the compressed size is taken, so both headers agree with the
      // shortened data; the CRC and plain size still describe the full content.
      if (e.cutShort) out.resize(out.size() / 2);
      data = out;
    }
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size())));
    const uint32_t compressed = uint32_t(data.size());
    // Both headers get this size. A stored "secret" with the fault has compressed size 6 and plain
    // size 7, while localSizeWrong alters the local header alone.
    const uint32_t plain = uint32_t(e.content.size()) + (e.storedSizesDiffer ? 1 : 0);
    const uint32_t offset = uint32_t(zip.size());
    u32(zip, 0x04034B50), u16(zip, 20), u16(zip, e.flags), u16(zip, e.deflate ? 8 : 0), u16(zip, 0), u16(zip, 0x21);
    u32(zip, crc), u32(zip, compressed + (e.localSizeWrong ? 1 : 0)), u32(zip, plain);
    u16(zip, uint32_t(e.name.size())), u16(zip, 0);
    zip.insert(zip.end(), e.name.begin(), e.name.end());
    zip.insert(zip.end(), data.begin(), data.end());
    u32(central, 0x02014B50), u16(central, 20), u16(central, 20), u16(central, e.flags), u16(central, e.deflate ? 8 : 0);
    u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, compressed), u32(central, plain);
    u16(central, uint32_t(e.name.size())), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
    u32(central, 0), u32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const uint32_t centralAt = uint32_t(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  // Without a comment this record is 22 bytes. Tests patch it by offset: disk at 4, directory size
  // at 12, directory start at 16, comment length at 20.
  u32(zip, 0x06054B50), u16(zip, 0), u16(zip, 0), u16(zip, uint32_t(specs.size())), u16(zip, uint32_t(specs.size()));
  u32(zip, uint32_t(central.size())), u32(zip, centralAt), u16(zip, uint32_t(comment.size()));
  zip.insert(zip.end(), comment.begin(), comment.end());
  return zip;
}

}  // namespace QXC
