/*
 * Turns byte-wise access into word-aligned transfers on the control channel, and lists the
 * registers where the URLs of the camera's description files are stored. The constructor fills
 * that list once; getUrl later reads the text of one entry through readMem. The channel is used
 * but not freed here, so it must stay alive as long as the port is in use.
 */
#include "krnl0lib/camera/gevport.h"

#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"

#include <algorithm>
#include <cstring>

namespace QXC {
namespace {

constexpr int32_t kUrlBytes = 512;
constexpr uint32_t kSecondUrlDistance = 0x200;

uint32_t bits(uint32_t word, int high, int low) { return (word >> low) & ((1u << (high - low + 1)) - 1); }

}  // namespace

// Packs six bits per version number below a two-bit preference, so one integer comparison ranks
// entries. Schema 1.1 with file 2.0.0 gives 0xC1042000, and ranks above any schema 2.0 entry
// because preference 3 beats 2.
uint32_t GevPort::ManifestEntry::sortKey() const {
  uint32_t preference = 0;
  if (schemaMajor == 1 && schemaMinor >= 1 && schemaMinor <= 4) preference = 3;
  else if (schemaMajor > 1 || (schemaMajor == 1 && schemaMinor > 4)) preference = 2;
  else if (schemaMajor == 1 && schemaMinor == 0) preference = 1;
  return (uint32_t(fileSubminor) & 0x3F) | (uint32_t(fileMinor) & 0x3F) << 6 | (uint32_t(fileMajor) & 0x3F) << 12 |
         (uint32_t(schemaMinor) & 0x3F) << 18 | (uint32_t(schemaMajor) & 0x3F) << 24 | preference << 30;
}

GevPort::GevPort(GevControlChannel* channel, bool hasManifest) : channel(channel) {
  if (!hasManifest) {
    entries.append(ManifestEntry{0, 0, 0, 0, 0, {}, gevreg::kFirstUrl});
    entries.append(ManifestEntry{0, 0, 0, 0, 0, {}, gevreg::kSecondUrl});
    return;
  }
  uint32_t table = 0;
  // A failed read leaves the list empty, and getUrlCount then returns 0.
  if (channel->readReg(gevreg::kManifestTable, &table) != 0) return;
  // The count is the top six bits, so at most 63 entries of 8 bytes are read, starting 8 bytes
  // into the table.
  const uint32_t count = table >> 26;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t versions = 0, url = 0;
    if (channel->readReg(gevreg::kManifestTable + 8 + 8 * i, &versions) != 0 ||
        channel->readReg(gevreg::kManifestTable + 12 + 8 * i, &url) != 0)
      return;  // what was found stays, unsorted
    // For example, 0x04000104 decodes to file version 1.0.0 and schema 1.1.
    ManifestEntry e{int32_t(bits(versions, 13, 8)), int32_t(bits(versions, 7, 2)), int32_t(bits(versions, 31, 26)),
                    int32_t(bits(versions, 25, 20)), int32_t(bits(versions, 19, 14)), {}, url};
    entries.append(e);
    // Each table entry yields two URLs, 0x200 bytes apart. Their sort keys are equal, so the
    // comparison of urlRegister keeps the first URL ahead of the second.
    e.urlRegister = url + kSecondUrlDistance;
    entries.append(e);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    const uint32_t ka = a.sortKey(), kb = b.sortKey();
    if (ka != kb) return ka > kb;
    return a.urlRegister < b.urlRegister;
  });
}

const GenTlUrlEntry* GevPort::getUrlEntry(int32_t index) {
  if (index < -entries.size() || index >= entries.size()) return nullptr;
  // The cast requires ManifestEntry to keep the memory layout of GenTlUrlEntry. The pointer leads
  // into the vector.
  return reinterpret_cast<const GenTlUrlEntry*>(entries.at(index));
}

GenTlText GevPort::getUrl(int32_t index) {
  if (index < -entries.size() || index >= entries.size()) return GenTlText();
  // The extra zero byte ends the text even when all 512 bytes are filled.
  char text[kUrlBytes + 1] = {};
  if (readMem(entries.at(index)->urlRegister, text, kUrlBytes) != 0) return GenTlText();
  return GenTlText(text, int32_t(strnlen(text, kUrlBytes)));
}

// Splits the range into a partial first word, whole words and a partial last word. Address 0x102
// with count 7 gives head 2 and tail 1: two bytes from the word at 0x100, four at 0x104, one from
// 0x108.
int32_t GevPort::readMem(uint64_t address, void* data, int32_t count) {
  auto* out = static_cast<uint8_t*>(data);
  const int32_t chunk = channel->getMaxReadLength();
  const int32_t head = int32_t((0 - address) & 3), tail = int32_t((address + uint64_t(count)) & 3);
  if (head != 0) {
    uint8_t word[4];
    const int32_t r = channel->readMem(address + uint64_t(head) - 4, word, 4);
    if (r != 0) return r;
    std::memcpy(out, word + 4 - head, size_t(std::min(head, count)));
    // A range that ends inside the first word is finished here; the tail step below would
    // otherwise copy bytes beyond count.
    if (head >= count) return 0;
  }
  int32_t position = head;
  const int32_t end = count - tail;
  while (position < end) {
    const int32_t n = position + chunk < end ? chunk : end - position;
    const int32_t r = channel->readMem(address + uint64_t(position), out + position, n);
    if (r != 0) return r;
    position += n;
  }
  if (tail != 0) {
    uint8_t word[4];
    const int32_t r = channel->readMem(address + uint64_t(position), word, 4);
    if (r != 0) return r;
    std::memcpy(out + position, word, size_t(tail));
  }
  return 0;
}

// Splits the range as readMem does. Partial words are read first so that their neighbouring bytes
// go back as they were read. An error part way leaves the earlier words written.
int32_t GevPort::writeMem(uint64_t address, const void* data, int32_t count, bool noAck) {
  const auto* in = static_cast<const uint8_t*>(data);
  const int32_t chunk = channel->getMaxWriteLength();
  const int32_t head = int32_t((0 - address) & 3), tail = int32_t((address + uint64_t(count)) & 3);
  if (head != 0) {
    uint8_t word[4];
    const uint64_t at = address + uint64_t(head) - 4;
    int32_t r = channel->readMem(at, word, 4);
    if (r != 0) return r;
    std::memcpy(word + 4 - head, in, size_t(std::min(head, count)));
    r = channel->writeMem(at, word, 4, noAck);
    if (r != 0) return r;
    if (head >= count) return 0;
  }
  int32_t position = head;
  const int32_t end = count - tail;
  while (position < end) {
    const int32_t n = position + chunk < end ? chunk : end - position;
    const int32_t r = channel->writeMem(address + uint64_t(position), in + position, n, noAck);
    if (r != 0) return r;
    position += n;
  }
  if (tail != 0) {
    uint8_t word[4];
    int32_t r = channel->readMem(address + uint64_t(position), word, 4);
    if (r != 0) return r;
    std::memcpy(word, in + position, size_t(tail));
    r = channel->writeMem(address + uint64_t(position), word, 4, noAck);
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace QXC
