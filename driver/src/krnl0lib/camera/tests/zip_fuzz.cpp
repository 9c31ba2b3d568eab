// libFuzzer entry: a description archive as a camera hands it over: its
// entries listed, and each whose announced size its bytes can give inflated
// into a block of exactly that size.
#include "krnl0lib/camera/ziparchive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy: a read past the archive's end is reported.
  std::vector<uint8_t> archive(data, data + size);
  ZipArchive zip;
  zip.open(archive.data(), archive.data() + archive.size());
  for (const uint8_t* entry : zip.entries()) {
    if (entry < archive.data() || entry >= archive.data() + archive.size()) abort();
    uint32_t length = 0;
    ZipArchive::name(entry, &length);
    if (!ZipArchive::sizeFitsArchive(entry, uint32_t(archive.size()))) continue;
    std::vector<uint8_t> out(ZipArchive::uncompressedSize(entry));
    zip.extract(entry, out.data());
  }
  return 0;
}
