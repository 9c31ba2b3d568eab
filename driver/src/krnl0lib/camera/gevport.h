// The port of a GigE Vision camera: memory access of any alignment over the
// control channel (read-modify-write of partial words), and the URLs of its
// description files from the manifest table or the two bootstrap URLs.
#pragma once

#include "kvector.h"
#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

class GevControlChannel;

class GevPort : public GenTlPort {
 public:
  struct ManifestEntry {
    int32_t schemaMajor, schemaMinor, fileMajor, fileMinor, fileSubminor;
    uint8_t sha1[20];
    uint32_t urlRegister;

    // Higher keys first: preferred schema versions, then newer versions.
    uint32_t sortKey() const;
  };

  // Reads the manifest table when the camera has one.
  GevPort(GevControlChannel* channel, bool hasManifest);

  int32_t readMem(uint64_t address, void* data, int32_t count) override;
  int32_t writeMem(uint64_t address, const void* data, int32_t count, bool noAck) override;
  int32_t getUrlCount() override { return entries.size(); }
  const GenTlUrlEntry* getUrlEntry(int32_t index) override;
  GenTlText getUrl(int32_t index) override;

  GevControlChannel* channel;
  _Vector<ManifestEntry> entries;
};

}  // namespace QXC
