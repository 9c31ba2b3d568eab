// Reads a ZIP archive held in memory (single disk; stored or deflated,
// unencrypted entries): lists the entries it can extract from the central
// directory and inflates one into a caller's block. The archive is parsed in
// place; the list points into the caller's bytes; every extracted entry is
// checked against its CRC-32. Cameras store their
// GenICam description this way.
#pragma once

#include "kvector.h"

#include <cstdint>

namespace QXC {

class ZipArchive {
 public:
  // A description that names more than this is refused before anything is
  // allocated for it.
  static constexpr uint32_t kLargestEntry = 64u << 20;

  // Fills the list of accepted entries; false when the archive is not one
  // this reader takes (the entries listed before the fault stay listed).
  bool open(const uint8_t* start, const uint8_t* end);
  // Inflates or copies entry into destination, which holds the entry's
  // uncompressed size; false on any disagreement, a short stream or a
  // checksum that does not match.
  bool extract(const uint8_t* entry, uint8_t* destination) const;

  // The central-directory headers of the accepted entries.
  const _Vector<const uint8_t*>& entries() const { return entries_; }
  static uint32_t uncompressedSize(const uint8_t* entry);
  static uint32_t compressedSize(const uint8_t* entry);
  // Whether the entry's uncompressed size is one its compressed bytes can
  // give (deflate packs at most 1032 bytes into one; a stored entry is its
  // own size) inside an archive of archiveBytes: checked before a block of
  // the announced size is allocated.
  static bool sizeFitsArchive(const uint8_t* entry, uint32_t archiveBytes);
  // The stored name and its length.
  static const char* name(const uint8_t* entry, uint32_t* length);

 private:
  static bool _crcMatches(const uint8_t* entry, const uint8_t* data);

  const uint8_t* start_ = nullptr;
  const uint8_t* end_ = nullptr;
  _Vector<const uint8_t*> entries_;
};

}  // namespace QXC
