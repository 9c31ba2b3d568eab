// The port of a USB3 Vision camera: memory reads and writes of any length in
// GenCP requests that fit the camera's transfer lengths, and its description
// files from the GenCP manifest table as "local:" URLs.
#pragma once

#include "kvector.h"
#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

class U3VDevice;
class U3VControlChannel;

#pragma pack(push, 1)
struct U3VManifestEntry {
  uint32_t schemaMajor, schemaMinor, fileMajor, fileMinor, fileSubminor;
  uint8_t sha1[20];
  uint64_t address;
  uint64_t size;
  uint8_t zipped;

  // Higher keys first: preferred schema versions, then newer files.
  uint64_t sortKey() const;
  // One 64-byte entry of the table as the camera holds it.
  static U3VManifestEntry fromTable(const uint8_t* entry);
};
#pragma pack(pop)

class U3VPort : public GenTlPort {
 public:
  using ManifestEntry = U3VManifestEntry;
  static constexpr int32_t kTableEntry = 64;

  // Reads the manifest once.
  explicit U3VPort(U3VDevice* device);

  int32_t readMem(uint64_t address, void* data, int32_t count) override;
  int32_t writeMem(uint64_t address, const void* data, int32_t count, bool noAck) override;
  int32_t getUrlCount() override { return entries.size(); }
  const GenTlUrlEntry* getUrlEntry(int32_t index) override;
  GenTlText getUrl(int32_t index) override;

  // Preference order: key descending, then ascending file address.
  static void sortEntries(_Vector<ManifestEntry>& entries);

  U3VDevice* device;
  U3VControlChannel* channel;
  _Vector<ManifestEntry> entries;
};

}  // namespace QXC
