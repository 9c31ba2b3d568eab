/*
 * Moves camera memory in pieces that fit the control channel's transfer lengths and turns the
 * camera's manifest table into a sorted list of description files. The constructor reads the table
 * through readMem(), so the owner's controlChannel has to be in place before the port is made. The
 * entries are sorted once, and getUrlEntry() and getUrl() then serve them by index, the preferred
 * file first.
 */
#include "krnl0lib/camera/u3vport.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/u3vcontrolchannel.h"
#include "krnl0lib/camera/u3vdevice.h"

#include <algorithm>
#include <cstring>

namespace QXC {
namespace {

constexpr uint64_t kMaxEntries = 64;
constexpr const char* kSource = "src/krnl0lib/usb3vision";

int32_t _noRoom(const char* what) {
  _string<char> text("Cannot ");
  text.append(what);
  text.append(" camera memory, maximum transfer length of the camera leaves no room for data.");
  return _reportError(QXERROR_UNSUPPORTED_DEVICE, text.c_str(), kSource, __LINE__);
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

uint64_t U3VManifestEntry::sortKey() const {
  uint64_t preference = 0;
  if (schemaMajor == 1 && schemaMinor >= 1 && schemaMinor <= 4) preference = 3;
  else if ((schemaMajor == 1 && schemaMinor > 4) || schemaMajor > 1) preference = 2;
  else if (schemaMajor == 1 && schemaMinor == 0) preference = 1;
  return preference << 48 | uint64_t(schemaMajor & 0xFF) << 40 | uint64_t(schemaMinor & 0xFF) << 32 |
         uint64_t(fileMajor & 0xFF) << 24 | uint64_t(fileMinor & 0xFF) << 16 | uint64_t(fileSubminor & 0xFFFF);
}

U3VManifestEntry U3VManifestEntry::fromTable(const uint8_t* e) {
  U3VManifestEntry m{};
  m.schemaMajor = e[6];
  m.schemaMinor = e[7];
  m.fileMajor = e[3];
  m.fileMinor = e[2];
  m.fileSubminor = uint32_t(le(e, 2));
  std::memcpy(m.sha1, e + 24, sizeof m.sha1);
  m.address = le(e + 8, 8);
  m.size = le(e + 16, 8);
  // The top six bits of the 16-bit field tell the file type: 0x0400 >> 10 is 1, a zipped file.
  m.zipped = ((le(e + 4, 2) >> 10) & 0x3F) == 1 ? 1 : 0;
  return m;
}

void U3VPort::sortEntries(_Vector<ManifestEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const ManifestEntry& a, const ManifestEntry& b) {
    const uint64_t ka = a.sortKey(), kb = b.sortKey();
    if (ka != kb) return ka > kb;
    return a.address < b.address;
  });
}

// An unreadable table address or count leaves the list empty, and an unreadable entry is left out;
// neither is passed on as an error. Entry 2 lies at table + 8 + 128, behind the 8-byte count.
U3VPort::U3VPort(U3VDevice* owner) : device(owner), channel(owner->controlChannel) {
  uint64_t table = 0;
  if (readMem(u3vreg::kManifestTable, &table, 8) != 0) return;
  uint64_t count = 0;
  if (readMem(table, &count, 8) != 0) return;
  // A count beyond what a manifest holds is a broken table, not a reason to
  // read for hours.
  count = std::min(count, kMaxEntries);
  for (uint64_t i = 0; i < count; ++i) {
    uint8_t raw[kTableEntry];
    if (readMem(table + 8 + kTableEntry * i, raw, kTableEntry) != 0) continue;
    entries.append(ManifestEntry::fromTable(raw));
  }
  sortEntries(entries);
}

// With 256 bytes per request, 600 bytes go as 256, 256 and 88. A failure stops at once and leaves
// the pieces read so far in data; a count of 0 succeeds without a request.
int32_t U3VPort::readMem(uint64_t address, void* data, int32_t count) {
  auto* out = static_cast<uint8_t*>(data);
  const int32_t piece = channel->getMaxReadLength();
  // A maximum transfer that leaves no room for data would never advance.
  if (piece <= 0 && count > 0) return _noRoom("read");
  int32_t done = 0;
  while (done < count) {
    const int32_t n = std::min(piece, count - done);
    const int32_t code = channel->readMem(address + uint64_t(done), out + done, n);
    if (code != 0) return code;
    done += n;
  }
  return 0;
}

int32_t U3VPort::writeMem(uint64_t address, const void* data, int32_t count, bool noAck) {
  const auto* in = static_cast<const uint8_t*>(data);
  const int32_t piece = channel->getMaxWriteLength();
  if (piece <= 0 && count > 0) return _noRoom("write");
  int32_t done = 0;
  while (done < count) {
    const int32_t n = std::min(piece, count - done);
    // Pieces sent before a failure are not taken back, so a failed write can be partly done.
    const int32_t code = channel->writeMem(address + uint64_t(done), in + done, n, noAck);
    if (code != 0) return code;
    done += n;
  }
  return 0;
}

const GenTlUrlEntry* U3VPort::getUrlEntry(int32_t index) {
  if (index < -entries.size() || index >= entries.size()) return nullptr;
  // The entry is handed out under another type, so the layouts of the two structs have to agree.
  // The pointer refers into entries and is good only while that list is unchanged.
  return reinterpret_cast<const GenTlUrlEntry*>(entries.at(index));
}

GenTlText U3VPort::getUrl(int32_t index) {
  if (index < -entries.size() || index >= entries.size()) return GenTlText();
  const ManifestEntry& e = *entries.at(index);
  _string<char> name;
  auto lower = [&name](const GenTlText& text) {
    for (const char* c = text.c_str(); *c != 0; ++c) name.appendChar(*c >= 'A' && *c <= 'Z' ? char(*c + 32) : *c);
  };
  lower(device->getVendor());
  name.append("_");
  lower(device->getModel());
  name.append("_");
  lower(device->getVersion());
  // In this order: ".", " ", "?", "/" and "\" all become "_".
  _string<char> url("local:");
  for (const char* c = name.c_str(); *c != 0; ++c) {
    const char k = *c;
    url.appendChar(k == '.' || k == ' ' || k == '?' || k == '/' || k == '\\' ? '_' : k);
  }
  url.append(e.zipped ? ".zip" : ".xml");
  url.append(GenTlText::format(";%lx;%lx", static_cast<unsigned long>(e.address), static_cast<unsigned long>(e.size)));
  url.append(GenTlText::format("?SchemaVersion=%d.%d.0", int(e.schemaMajor), int(e.schemaMinor)));
  return url;
}

}  // namespace QXC
