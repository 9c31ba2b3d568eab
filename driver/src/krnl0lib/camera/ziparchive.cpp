/*
 * Parses a ZIP archive in memory and unpacks single entries from it. open finds the end record,
 * walks the central directory it points to and lists the headers of the entries that can be read;
 * extract takes one of those headers, locates the data through the entry's local header, and
 * copies or inflates it. The list and the start_ and end_ bounds point into the caller's bytes,
 * which must outlive their use.
 */
#include "krnl0lib/camera/ziparchive.h"

#include <zlib.h>

#include <cstring>

namespace QXC {
namespace {

constexpr uint32_t kEndSignature = 0x06054B50, kCentralSignature = 0x02014B50, kLocalSignature = 0x04034B50;
constexpr uint32_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
constexpr uint32_t kLargestComment = 65535;
constexpr uint16_t kFlagEncrypted = 0x0001, kFlagDataDescriptor = 0x0008, kFlagUtf8 = 0x0800;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }

}  // namespace

uint32_t ZipArchive::uncompressedSize(const uint8_t* entry) { return le32(entry + 24); }
uint32_t ZipArchive::compressedSize(const uint8_t* entry) { return le32(entry + 20); }

bool ZipArchive::sizeFitsArchive(const uint8_t* entry, uint32_t archiveBytes) {
  // The product is formed in 64 bits, since from about 4 MiB of compressed data it no longer fits
  // in 32. Ten compressed bytes allow at most 10 * 1032 + 64 = 10384.
  constexpr uint64_t kDeflateMaxRatio = 1032;
  constexpr uint16_t kMethodDeflate = 8;
  const uint32_t compressed = compressedSize(entry);
  const uint32_t size = uncompressedSize(entry);
  if (size > kLargestEntry || compressed > archiveBytes) return false;
  const uint16_t method = le16(entry + 10);
  return method == kMethodDeflate ? size <= uint64_t(compressed) * kDeflateMaxRatio + 64 : size == compressed;
}

const char* ZipArchive::name(const uint8_t* entry, uint32_t* length) {
  *length = le16(entry + 28);
  return reinterpret_cast<const char*>(entry + kCentralSize);
}

bool ZipArchive::open(const uint8_t* start, const uint8_t* end) {
  start_ = start, end_ = end;
  entries_.clear();
  if (start == nullptr || end < start) return false;
  const size_t size = size_t(end - start);
  if (size < kEndSize) return false;
  // The end record, searched backwards over the largest comment.
  const uint8_t* record = nullptr;
  // The end record is followed by a comment of at most 65535 bytes, so it starts no earlier than
  // 65557 bytes before the end; a smaller archive is searched down to its first byte.
  const size_t lowest = size > kEndSize + kLargestComment ? size - kEndSize - kLargestComment : 0;
  // The decrement in the condition makes size - 22 the first position tried and lowest the last,
  // without at running below zero when lowest is 0.
  for (size_t at = size - kEndSize + 1; at-- > lowest;) {
    const uint8_t* p = start + at;
    // A signature may also occur by chance inside the comment, so the record counts only if its
    // own comment length stays within the archive.
    if (le32(p) == kEndSignature && at + kEndSize + le16(p + 20) <= size) {
      record = p;
      break;
    }
  }
  if (record == nullptr) return false;
  if (le16(record + 4) != 0 || le16(record + 6) != 0) return false;
  const uint32_t directorySize = le32(record + 12), directoryOffset = le32(record + 16);
  // The directory must end at or before the end record; the 64-bit sum keeps two large 32-bit
  // fields from wrapping around to a small one.
  if (uint64_t(directoryOffset) + directorySize > uint64_t(record - start)) return false;
  const uint32_t count = le16(record + 8);
  const uint8_t* directory = start + directoryOffset;
  const uint8_t* directoryEnd = directory + directorySize;
  const uint8_t* p = directory;
  for (uint32_t i = 0; i < count; ++i) {
    // The fixed part must fit before its length fields are read. Since p never passes
    // directoryEnd, the difference cannot turn negative.
    if (size_t(directoryEnd - p) < kCentralSize || le32(p) != kCentralSignature) return false;
    // Name, extra field and comment follow the fixed 46 bytes: a 9-byte name with neither of the
    // others gives a step of 55.
    const size_t length = size_t(kCentralSize) + le16(p + 28) + le16(p + 30) + le16(p + 32);
    if (size_t(directoryEnd - p) < length) return false;
    const uint16_t flags = le16(p + 8), method = le16(p + 10);
    // Entries that cannot be extracted are passed over without failing the archive.
    if ((method == 0 || method == 8) && le16(p + 34) == 0 && (flags & (kFlagEncrypted | kFlagUtf8)) == 0) {
      if (entries_.append(p) == nullptr) return false;
    }
    p += length;
  }
  return true;
}

// A damaged description would reach the node map as valid text: the bytes
// must be the ones the archive's checksum names.
bool ZipArchive::_crcMatches(const uint8_t* entry, const uint8_t* data) {
  const uint32_t size = uncompressedSize(entry);
  return uint32_t(crc32(0, data, size)) == le32(entry + 16);
}

bool ZipArchive::extract(const uint8_t* entry, uint8_t* destination) const {
  const uint64_t localOffset = le32(entry + 42);
  if (localOffset + kLocalSize > uint64_t(end_ - start_)) return false;
  const uint8_t* local = start_ + localOffset;
  if (le32(local) != kLocalSignature) return false;
  const uint32_t compressed = compressedSize(entry), uncompressed = uncompressedSize(entry);
  // With a data descriptor (flag bit 3) the sizes follow the data and the
  // local header may carry zeros: the central directory's sizes hold then.
  const bool descriptor = (le16(entry + 8) & kFlagDataDescriptor) != 0;
  const bool sizesAgree = (le32(local + 18) == compressed && le32(local + 22) == uncompressed) ||
                          (descriptor && le32(local + 18) == 0 && le32(local + 22) == 0);
  if (le16(local + 8) != le16(entry + 10) || !sizesAgree || le16(local + 6) != le16(entry + 8)) return false;
  if (uncompressed > kLargestEntry) return false;
  // The name and extra lengths come from the local header, because its extra field may differ from
  // the one in the central directory.
  const uint64_t dataOffset = localOffset + kLocalSize + le16(local + 26) + le16(local + 28);
  if (dataOffset + compressed > uint64_t(end_ - start_)) return false;
  const uint8_t* data = start_ + dataOffset;
  if (le16(entry + 10) == 0) {
    if (compressed != uncompressed) return false;
    if (uncompressed != 0) std::memcpy(destination, data, uncompressed);
    return _crcMatches(entry, destination);
  }
  z_stream z{};
  // Negative window bits select raw deflate, which is how ZIP stores it: no zlib header or
  // trailer.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = compressed;
  z.next_out = destination;
  z.avail_out = uncompressed;
  // Z_FINISH suits a single call with all input and the whole output block present; a stream that
  // wants more than avail_out does not reach Z_STREAM_END.
  const int r = inflate(&z, Z_FINISH);
  const bool whole = r == Z_STREAM_END && z.total_out == uncompressed;
  inflateEnd(&z);
  return whole && _crcMatches(entry, destination);
}

}  // namespace QXC
