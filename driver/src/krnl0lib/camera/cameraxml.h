// A camera's GenICam description file: its URL entries turned into a name,
// an address and a length, the file read from the camera's memory, and the
// zipped form unpacked for the application. The zipped file is read from the
// camera once per URL index and kept.
#pragma once

#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

struct CameraXmlUrl {
  GenTlText location;
  GenTlText fileName;
  uint64_t address = 0;
  uint32_t length = 0;
  GenTlText url;

  // Only "local:name;address;length[?parameters]" names a readable file
  // (the location word in any case, address and length in hexadecimal);
  // any other location leaves address and length 0.
  static CameraXmlUrl parse(const char* text);
};

class CameraXmlFiles {
 public:
  static constexpr int32_t kNameSize = 256;
  // A description larger than this is refused before anything is read.
  static constexpr uint32_t kLargestFile = 64u << 20;

  ~CameraXmlFiles();

  int32_t getXmlInfo(GenTlPort* port, int32_t index, char* name, uint32_t* length);
  int32_t readXmlFile(GenTlPort* port, int32_t index, void* buffer, uint32_t size);
  // Camera command 7: a zipped file describes its first entry instead.
  int32_t getXmlInfoUnzipped(GenTlPort* port, int32_t index, char* name, uint32_t* length);
  // Camera command 6: the file, inflated when it is zipped.
  int32_t getXmlFileUnzipped(GenTlPort* port, int32_t index, void* buffer, uint32_t size);

  // The name as the 256-byte buffer takes it: longer names keep their
  // extension and are cut to 255 characters.
  static void copyName(const char* text, uint32_t length, char* name);

 private:
  int32_t _parseIndex(GenTlPort* port, int32_t index, CameraXmlUrl* url, const char* what);
  void _dropCache();

  uint8_t* cache_ = nullptr;
  uint32_t cacheSize_ = 0;
  int32_t cacheIndex_ = -1;
};

}  // namespace QXC
