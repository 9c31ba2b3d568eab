/*
 * Turns a camera's description URLs into a file name, an address and a length, reads the file
 * through the port and unpacks zipped files. getXmlInfo and readXmlFile both start with
 * _parseIndex, which refuses a length of 0 or above kLargestFile before camera memory is read. The
 * two unzipped calls share a cache of one archive, filled by getXmlInfoUnzipped and recognised by
 * its URL index. getXmlFileUnzipped fills it through that method when another index is cached, so
 * the application need not ask for the info first.
 */
#include "krnl0lib/camera/cameraxml.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/ziparchive.h"

#include <cstring>
#include <new>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/cameraxml";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hexadecimal number at the start of [from, to); digits beyond 64 bits
// make it 0 (no such address exists).
uint64_t parseHex(const char* from, const char* to) {
  uint64_t v = 0;
  for (const char* p = from; p < to && hexDigit(*p) >= 0; ++p) {
    // A non-zero top digit would be shifted out by the next step. Sixteen significant digits fit,
    // a seventeenth gives 0, and leading zeros do not count.
    if (v >> 60) return 0;
    v = v << 4 | uint64_t(hexDigit(*p));
  }
  return v;
}

bool endsWithZip(const char* name) {
  const size_t n = std::strlen(name);
  if (n < 4) return false;
  const char* tail = name + n - 4;
  // Setting bit 0x20 folds upper case to lower, so ".ZIP" matches as well.
  return tail[0] == '.' && (tail[1] | 0x20) == 'z' && (tail[2] | 0x20) == 'i' && (tail[3] | 0x20) == 'p';
}

}  // namespace

// Fills the fields from left to right and returns at the first missing separator, so a URL that
// cannot be read keeps length 0. "Local:cam.zip;1F00;A2C?x=1" gives location "Local", file name
// "cam.zip", address 0x1F00 and length 0xA2C, which is 2604 bytes. text must not be null.
CameraXmlUrl CameraXmlUrl::parse(const char* text) {
  CameraXmlUrl u;
  u.url = GenTlText(text);
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) {
    u.location = GenTlText(text);
    return u;
  }
  u.location = GenTlText(text, int32_t(colon - text));
  const char* nameEnd = std::strchr(colon + 1, ';');
  u.fileName = GenTlText(colon + 1, int32_t((nameEnd ? nameEnd : colon + 1 + std::strlen(colon + 1)) - colon - 1));
  const char* l = u.location.c_str();
  const bool local = std::strlen(l) == 5 && (l[0] | 0x20) == 'l' && (l[1] | 0x20) == 'o' && (l[2] | 0x20) == 'c' &&
                     (l[3] | 0x20) == 'a' && (l[4] | 0x20) == 'l';
  if (!local || nameEnd == nullptr) return u;
  const char* addressEnd = std::strchr(nameEnd + 1, ';');
  if (addressEnd == nullptr) return u;
  u.address = parseHex(nameEnd + 1, addressEnd);
  const char* lengthEnd = std::strchr(addressEnd + 1, '?');
  if (lengthEnd == nullptr) lengthEnd = addressEnd + 1 + std::strlen(addressEnd + 1);
  const uint64_t length = parseHex(addressEnd + 1, lengthEnd);
  // A length beyond 32 bits becomes 0 and is refused later; plain truncation would turn 100000010
  // into a believable 16 bytes.
  u.length = length > 0xFFFFFFFFull ? 0 : uint32_t(length);
  return u;
}

CameraXmlFiles::~CameraXmlFiles() { _dropCache(); }

void CameraXmlFiles::_dropCache() {
  delete[] cache_;
  cache_ = nullptr;
  cacheSize_ = 0;
  cacheIndex_ = -1;
}

void CameraXmlFiles::copyName(const char* text, uint32_t length, char* name) {
  // Zeroing the whole buffer supplies the terminating NUL for every path below, since at most 255
  // characters are copied.
  std::memset(name, 0, kNameSize);
  if (length <= kNameSize - 1) {
    std::memcpy(name, text, length);
    return;
  }
  // Keep the extension: the stem is cut to 254 minus its length.
  const char* dot = nullptr;
  for (uint32_t i = length; i-- > 0;) {
    if (text[i] == '.') {
      dot = text + i;
      break;
    }
  }
  const uint32_t extension = dot ? uint32_t(text + length - dot - 1) : 0;
  // With an extension above 253 characters no stem character would be left, so such a name is
  // simply cut at 255.
  if (dot == nullptr || extension > kNameSize - 3) {
    std::memcpy(name, text, kNameSize - 1);
    return;
  }
  // For a 300-character name ending in ".xml" the extension is 3 and the stem 251: 251 + 1 + 3
  // fills 255 characters and leaves the NUL.
  const uint32_t stem = kNameSize - 2 - extension;
  std::memcpy(name, text, stem);
  name[stem] = '.';
  std::memcpy(name + stem + 1, dot + 1, extension);
}

int32_t CameraXmlFiles::_parseIndex(GenTlPort* port, int32_t index, CameraXmlUrl* url, const char* what) {
  if (port == nullptr || index < 0 || index >= port->getUrlCount())
    return _reportError(QXERROR_BAD_INDEX, "Cannot get camera xml %s, url number invalid.", kSource, __LINE__, what);
  *url = CameraXmlUrl::parse(port->getUrl(index).c_str());
  // Length 0 stands for every form parse could not use: a location other than local, a missing
  // separator or an oversized length.
  if (url->length == 0)
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot get camera xml %s, url invalid.", kSource, __LINE__, what);
  if (url->length > kLargestFile)
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot get camera xml %s, file too large.", kSource, __LINE__,
                        what);
  return 0;
}

int32_t CameraXmlFiles::getXmlInfo(GenTlPort* port, int32_t index, char* name, uint32_t* length) {
  CameraXmlUrl url;
  const int32_t r = _parseIndex(port, index, &url, "info");
  if (r != 0) return r;
  // name must hold kNameSize bytes. It and the length are written only after the URL has passed,
  // so a failure here leaves both untouched.
  copyName(url.fileName.c_str(), uint32_t(url.fileName.length()), name);
  *length = url.length;
  return 0;
}

int32_t CameraXmlFiles::readXmlFile(GenTlPort* port, int32_t index, void* buffer, uint32_t size) {
  CameraXmlUrl url;
  const int32_t r = _parseIndex(port, index, &url, "file");
  if (r != 0) return r;
  // A short buffer gets the start of the file without an error. The cast below cannot overflow,
  // because _parseIndex has held the length to 64 MiB.
  const uint32_t n = url.length < size ? url.length : size;
  return port->readMem(url.address, buffer, int32_t(n));
}

// First takes name and length from the URL, then replaces them with those of the archive's first
// entry. When a later step fails, both already hold the archive's own values.
int32_t CameraXmlFiles::getXmlInfoUnzipped(GenTlPort* port, int32_t index, char* name, uint32_t* length) {
  int32_t r = getXmlInfo(port, index, name, length);
  if (r != 0 || !endsWithZip(name)) return r;
  if (cacheIndex_ != index) {
    _dropCache();
    auto* bytes = new (std::nothrow) uint8_t[*length];
    if (bytes == nullptr)
      return _reportError(QXERROR_NO_MEMORY, "Cannot get camera xml info, no memory.", kSource, __LINE__);
    r = readXmlFile(port, index, bytes, *length);
    if (r != 0) {
      delete[] bytes;
      return r;
    }
    // The cache is recorded only after a complete read, so a failed one is not mistaken for a
    // cached archive on the next call.
    cache_ = bytes, cacheSize_ = *length, cacheIndex_ = index;
  }
  ZipArchive zip;
  zip.open(cache_, cache_ + cacheSize_);
  if (zip.entries().empty()) return 0;  // the archive describes itself
  const uint8_t* entry = zip.entries()[0];
  uint32_t nameLength;
  const char* entryName = ZipArchive::name(entry, &nameLength);
  if (ZipArchive::uncompressedSize(entry) > kLargestFile || !ZipArchive::sizeFitsArchive(entry, cacheSize_))
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot get camera xml info, file too large.", kSource, __LINE__);
  copyName(entryName, nameLength, name);
  *length = ZipArchive::uncompressedSize(entry);
  return 0;
}

int32_t CameraXmlFiles::getXmlFileUnzipped(GenTlPort* port, int32_t index, void* buffer, uint32_t size) {
  uint32_t length = 0;
  if (cacheIndex_ != index) {
    char scratch[kNameSize];
    const int32_t r = getXmlInfoUnzipped(port, index, scratch, &length);
    if (r != 0) return r;
  }
  // A successful info call caches zipped files only. If the index still differs, the file is not
  // zipped and is read straight from the camera.
  if (cacheIndex_ != index) return readXmlFile(port, index, buffer, length < size ? length : size);
  ZipArchive zip;
  zip.open(cache_, cache_ + cacheSize_);
  if (zip.entries().empty()) {
    // No entry this reader can extract: the application gets the archive.
    if (buffer != nullptr) std::memcpy(buffer, cache_, cacheSize_ < size ? cacheSize_ : size);
    return 0;
  }
  const uint8_t* entry = zip.entries()[0];
  const uint32_t unpacked = ZipArchive::uncompressedSize(entry);
  // The announced size is the archive's word: allocated only when its
  // compressed bytes can give it.
  if (unpacked > kLargestFile || !ZipArchive::sizeFitsArchive(entry, cacheSize_))
    return _reportError(QXERROR_UNSUPPORTED_DEVICE, "Cannot get camera xml file, file too large.", kSource, __LINE__);
  // An empty entry still gets one byte, so extract receives a usable address.
  auto* out = new (std::nothrow) uint8_t[unpacked ? unpacked : 1];
  if (out == nullptr)
    return _reportError(QXERROR_NO_MEMORY, "Cannot get camera xml file, no memory.", kSource, __LINE__);
  // An entry announced by command 7 that does not inflate is an error: the
  // application was told its name and size and must not get other bytes.
  if (!zip.extract(entry, out)) {
    delete[] out;
    return _reportError(CAMERA_DESCRIPTION_NOT_READABLE, "Cannot get camera xml file, archive entry is corrupt.",
                        kSource, __LINE__);
  }
  // The entry is inflated whole into its own block, since the application's buffer may be smaller
  // than the entry; only what fits is copied.
  if (buffer != nullptr) std::memcpy(buffer, out, unpacked < size ? unpacked : size);
  delete[] out;
  return 0;
}

}  // namespace QXC
