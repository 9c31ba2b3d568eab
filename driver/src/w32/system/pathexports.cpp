// The name-based file exports: directories, deletion, attributes, searches,
// full path names, drives, volumes, temporary names, DOS devices and links.
// The real-time kernel has no file system of its own, so each goes to the
// application's kernel32.dll and sees the application's drives and current
// directory. Search handles are the application's values, passed through.
#include "w32/core/w32forward.h"
#include "w32/system/fileexports.h"

#include <iterator>

namespace QXC::W32 {

namespace {

constexpr const char* kKernel32Dll = "kernel32.dll";
// MAX_PATH UTF-16 units, what GetTempFileNameW may write.
constexpr int32_t kTempFileNameBytes = 520;

// The byte size of count units, or -1 when it does not fit a buffer.
int32_t _bytes(uint32_t count, uint32_t unit) {
  // The product is taken in 64 bits so that it can't wrap before the check: 0x80000001 units of 2
  // bytes would come out as 2 in 32-bit arithmetic and pass for a tiny buffer.
  const uint64_t bytes = uint64_t(count) * unit;
  // The largest wide count that passes is 0x3FFFFFFF (0x7FFFFFFE bytes); 0x40000000 gives
  // 0x80000000, which int32_t can't hold, and so -1. A count of 0 gives 0, which is not an error.
  return bytes > uint64_t(INT32_MAX) ? -1 : int32_t(bytes);
}

// Serves the exports whose one argument is a text. Char picks the ANSI or the wide copy, so name
// must be the A or W export that matches it. The full 64-bit result goes back and each caller
// narrows it to its own return type.
template <typename Char>
uint64_t _oneString(const char* name, const Char* text) {
  RpcBuffer copy(text);
  if (!copy.valid()) return 0;
  return _forward(kKernel32Dll, name, {_rpcBuffer(copy)});
}

// The record travels in/out: its bytes go over with the call and come back when data is destroyed,
// after the result has been taken. recordBytes must be the size of the structure that the named
// export writes, since nothing here checks it against the caller's memory.
template <typename Char>
uint64_t _stringAndRecord(const char* name, const Char* text, void* record, int32_t recordBytes) {
  RpcBuffer copy(text);
  RpcBuffer data(record, recordBytes, RpcBuffer::kInOut);
  if (!copy.valid() || !data.valid()) return 0;
  return _forward(kKernel32Dll, name, {_rpcBuffer(copy), _rpcBuffer(data)});
}

// Differs from _stringAndRecord only in the level between text and record. The order in the braces
// is the order of the export's parameters and must stay so.
template <typename Char>
uint64_t _stringLevelRecord(const char* name, const Char* text, uint32_t level, void* record, int32_t recordBytes) {
  RpcBuffer copy(text);
  RpcBuffer data(record, recordBytes, RpcBuffer::kInOut);
  if (!copy.valid() || !data.valid()) return 0;
  return _forward(kKernel32Dll, name, {_rpcBuffer(copy), _rpcValue4(level), _rpcBuffer(data)});
}

// The filter goes over as a bare 64-bit value: no buffer is made for it, so nothing it might point
// to is copied.
template <typename Char>
uint64_t _findFirstEx(const char* name, const Char* text, uint32_t level, void* findData, int32_t findBytes,
                      uint32_t searchOp, uint64_t filter, uint32_t flags) {
  RpcBuffer copy(text);
  RpcBuffer data(findData, findBytes, RpcBuffer::kInOut);
  if (!copy.valid() || !data.valid()) return 0;
  return _forward(kKernel32Dll, name,
                  {_rpcBuffer(copy), _rpcValue4(level), _rpcBuffer(data), _rpcValue4(searchOp), _rpcPointer(filter),
                   _rpcValue4(flags)});
}

// The handle is one that the application's own search call returned, so it goes back unchanged and
// only the record needs a buffer.
uint64_t _handleAndRecord(const char* name, uint64_t handle, void* record, int32_t recordBytes) {
  RpcBuffer data(record, recordBytes, RpcBuffer::kInOut);
  if (!data.valid()) return 0;
  return _forward(kKernel32Dll, name, {_rpcPointer(handle), _rpcBuffer(data)});
}

// GetFullPathName: the file part the application stores points into its
// view of the buffer and is rebased into the caller's buffer; a value
// outside that view is not passed on.
template <typename Char>
uint32_t _fullPathName(const char* name, const Char* fileName, uint32_t length, Char* buffer, Char** filePart) {
  // length counts characters while the buffer is sized in bytes: 260 wide units make 520 bytes. A
  // size that does not fit ends the call before *filePart is touched.
  const int32_t bytes = _bytes(length, sizeof(Char));
  if (bytes < 0) return 0;
  // The caller's old value stays here: the application only writes it.
  uint64_t part = 0;
  uint32_t result = 0;
  {
    RpcBuffer copy(fileName);
    // With a length of 0 the buffer goes as null whatever the caller passed, while the length
    // itself still goes over, so a caller asking only for the needed size gets the application's
    // answer.
    RpcBuffer path(length != 0 ? buffer : nullptr, bytes, RpcBuffer::kInOut);
    RpcBuffer partSlot(filePart != nullptr ? &part : nullptr, int32_t(sizeof part), RpcBuffer::kInOut);
    if (!copy.valid() || !path.valid() || !partSlot.valid()) return 0;
    // The result is kept in a local because the block must end, and path with it, before the
    // function returns; the file part is worked out while path still has its view.
    result = uint32_t(_forward(kKernel32Dll, name,
                               {_rpcBuffer(copy), _rpcValue4(length), _rpcBuffer(path), _rpcBuffer(partSlot)}));
    // Copied back by hand, since part is needed now and not at the end of the block. A call that
    // stores no file part leaves it 0.
    partSlot.copyBack();
    if (filePart != nullptr && part != 0) {
      const uint64_t view = path.remoteAddress();
      // For a view at 0x10000 and a part of 0x10010 the offset is 16 bytes, which is 8 wide units,
      // so the caller gets buffer + 8. If part lies below view the subtraction wraps, which does
      // no harm because part >= view is tested as well.
      const uint64_t offset = part - view;
      // The offset must also fall on a whole character, or the division below would round it to a
      // place the application never named.
      const bool inside = view != 0 && part >= view && offset < uint64_t(bytes) && offset % sizeof(Char) == 0;
      part = inside ? uint64_t(uintptr_t(buffer + offset / sizeof(Char))) : 0;
    }
    // Without this the destructor would copy the application's address over the rebased value in
    // part.
    partSlot.releaseWithoutCopy();
  }
  // Reached only after path has been copied back, so the pointer refers to text already in the
  // caller's buffer. When there is no file part, or it lay outside the view, the caller gets null.
  if (filePart != nullptr) *filePart = reinterpret_cast<Char*>(uintptr_t(part));
  return result;
}

}  // namespace

int32_t ApiCoreFile::CreateDirectoryA(const char* path, void*) {
  // The application's default security: the attributes stay here.
  RpcBuffer copy(path);
  // A path that can't be copied ends here with 0, which is FALSE, the failure value of this
  // export.
  if (!copy.valid()) return 0;
  return int32_t(_forward(kKernel32Dll, "CreateDirectoryA", {_rpcBuffer(copy), _rpcValue4(0)}));
}

// The wide twin of CreateDirectoryA, with the same constant 0 in the place of the security
// attributes.
int32_t ApiCoreFile::CreateDirectoryW(const char16_t* path, void*) {
  RpcBuffer copy(path);
  if (!copy.valid()) return 0;
  return int32_t(_forward(kKernel32Dll, "CreateDirectoryW", {_rpcBuffer(copy), _rpcValue4(0)}));
}

// These wrappers differ only in export name and return type. The character type of the argument
// selects the template instance, so the A or W in the string and the parameter type must change
// together.
int32_t ApiCoreFile::DeleteFileA(const char* name) { return int32_t(_oneString("DeleteFileA", name)); }
int32_t ApiCoreFile::DeleteFileW(const char16_t* name) { return int32_t(_oneString("DeleteFileW", name)); }
int32_t ApiCoreFile::RemoveDirectoryA(const char* path) { return int32_t(_oneString("RemoveDirectoryA", path)); }
int32_t ApiCoreFile::RemoveDirectoryW(const char16_t* path) { return int32_t(_oneString("RemoveDirectoryW", path)); }
uint32_t ApiCoreFile::GetDriveTypeA(const char* root) { return uint32_t(_oneString("GetDriveTypeA", root)); }
uint32_t ApiCoreFile::GetDriveTypeW(const char16_t* root) { return uint32_t(_oneString("GetDriveTypeW", root)); }
uint32_t ApiCoreFile::GetFileAttributesA(const char* name) {
  return uint32_t(_oneString("GetFileAttributesA", name));
}
uint32_t ApiCoreFile::GetFileAttributesW(const char16_t* name) {
  return uint32_t(_oneString("GetFileAttributesW", name));
}

// The record size is fixed for whatever level the caller gives, and is the same for both variants
// because the attribute record holds no text.
int32_t ApiCoreFile::GetFileAttributesExA(const char* name, uint32_t level, void* information) {
  return int32_t(_stringLevelRecord("GetFileAttributesExA", name, level, information, kFileAttributeDataSize));
}
int32_t ApiCoreFile::GetFileAttributesExW(const char16_t* name, uint32_t level, void* information) {
  return int32_t(_stringLevelRecord("GetFileAttributesExW", name, level, information, kFileAttributeDataSize));
}

// The search handle is returned in all 64 bits, unlike the BOOL results that are cut to 32. The
// find record contains file names, so the A and W variants need different sizes.
uint64_t ApiCoreFile::FindFirstFileA(const char* name, void* findData) {
  return _stringAndRecord("FindFirstFileA", name, findData, kFindDataASize);
}
uint64_t ApiCoreFile::FindFirstFileW(const char16_t* name, void* findData) {
  return _stringAndRecord("FindFirstFileW", name, findData, kFindDataWSize);
}
uint64_t ApiCoreFile::FindFirstFileExA(const char* name, uint32_t level, void* findData, uint32_t searchOp,
                                       uint64_t filter, uint32_t flags) {
  return _findFirstEx("FindFirstFileExA", name, level, findData, kFindDataASize, searchOp, filter, flags);
}
uint64_t ApiCoreFile::FindFirstFileExW(const char16_t* name, uint32_t level, void* findData, uint32_t searchOp,
                                       uint64_t filter, uint32_t flags) {
  return _findFirstEx("FindFirstFileExW", name, level, findData, kFindDataWSize, searchOp, filter, flags);
}
// search must come from one of the FindFirstFile exports, and the variant fixes the record layout:
// a wide call writes kFindDataWSize bytes, so findData must have that room.
int32_t ApiCoreFile::FindNextFileA(uint64_t search, void* findData) {
  return int32_t(_handleAndRecord("FindNextFileA", search, findData, kFindDataASize));
}
int32_t ApiCoreFile::FindNextFileW(uint64_t search, void* findData) {
  return int32_t(_handleAndRecord("FindNextFileW", search, findData, kFindDataWSize));
}
// Ends the search in the application, where the handle lives. Nothing is kept here for a search,
// so there is nothing to free on this side.
int32_t ApiCoreFile::FindClose(uint64_t search) {
  return int32_t(_forward(kKernel32Dll, "FindClose", {_rpcPointer(search)}));
}

uint32_t ApiCoreFile::GetFullPathNameA(const char* name, uint32_t length, char* buffer, char** filePart) {
  return _fullPathName("GetFullPathNameA", name, length, buffer, filePart);
}
uint32_t ApiCoreFile::GetFullPathNameW(const char16_t* name, uint32_t length, char16_t* buffer,
                                       char16_t** filePart) {
  return _fullPathName("GetFullPathNameW", name, length, buffer, filePart);
}

uint32_t ApiCoreFile::GetLogicalDriveStringsW(uint32_t length, char16_t* buffer) {
  const int32_t bytes = _bytes(length, 2);
  if (bytes < 0) return 0;
  // The block is sized in bytes but the count sent along stays in characters, as the export
  // expects: a length of 105 goes as 105 with a block of 210 bytes.
  RpcBuffer block(length != 0 ? buffer : nullptr, bytes, RpcBuffer::kInOut);
  if (!block.valid()) return 0;
  return uint32_t(_forward(kKernel32Dll, "GetLogicalDriveStringsW", {_rpcValue4(length), _rpcBuffer(block)}));
}

// The name travels in a MAX_PATH block of its own: the caller's buffer is
// neither read nor written beyond the name and its terminator.
uint32_t ApiCoreFile::GetTempFileNameW(const char16_t* path, const char16_t* prefix, uint32_t unique,
                                       char16_t* name) {
  // 260 zeroed units, so the text ends in a terminator even if the call writes nothing.
  char16_t local[kTempFileNameBytes / 2] = {};
  uint32_t result = 0;
  {
    RpcBuffer pathText(path);
    RpcBuffer prefixText(prefix);
    // A null name is passed on as null and not replaced by the local block, so the application
    // sees what the caller gave.
    RpcBuffer nameBlock(name != nullptr ? local : nullptr, kTempFileNameBytes, RpcBuffer::kInOut);
    if (!pathText.valid() || !prefixText.valid() || !nameBlock.valid()) return 0;
    result = uint32_t(_forward(kKernel32Dll, "GetTempFileNameW",
                               {_rpcBuffer(pathText), _rpcBuffer(prefixText), _rpcValue4(unique),
                                _rpcBuffer(nameBlock)}));
  }
  // The inner block has ended, so nameBlock has put the application's text into local. After a
  // failed call the caller's buffer stays as it was.
  if (name != nullptr && result != 0) {
    size_t i = 0;
    // Stops one unit early, at 259, to leave room for the terminator. A name of 12 characters
    // writes 13 units to the caller.
    for (; i + 1 < std::size(local) && local[i] != 0; ++i) name[i] = local[i];
    name[i] = 0;
  }
  return result;
}

int32_t ApiCoreFile::GetVolumeInformationW(const char16_t* root, char16_t* volumeName, uint32_t volumeNameSize,
                                           uint32_t* serialNumber, uint32_t* maximumComponentLength,
                                           uint32_t* fileSystemFlags, char16_t* fileSystemName,
                                           uint32_t fileSystemNameSize) {
  // Both sizes are checked before any buffer is made, so one that does not fit refuses the whole
  // call with no output written.
  const int32_t volumeBytes = _bytes(volumeNameSize, 2);
  const int32_t systemBytes = _bytes(fileSystemNameSize, 2);
  if (volumeBytes < 0 || systemBytes < 0) return 0;
  RpcBuffer rootText(root);
  // Each name buffer becomes null when its size is 0, while the size still goes over as given.
  RpcBuffer volume(volumeNameSize != 0 ? volumeName : nullptr, volumeBytes, RpcBuffer::kInOut);
  RpcBuffer serial(serialNumber, 4, RpcBuffer::kInOut);
  RpcBuffer component(maximumComponentLength, 4, RpcBuffer::kInOut);
  RpcBuffer flags(fileSystemFlags, 4, RpcBuffer::kInOut);
  RpcBuffer system(fileSystemNameSize != 0 ? fileSystemName : nullptr, systemBytes, RpcBuffer::kInOut);
  if (!rootText.valid() || !volume.valid() || !serial.valid() || !component.valid() || !flags.valid() ||
      !system.valid())
    return 0;
  // The return value is computed before the six buffers are destroyed in reverse order, so the
  // outputs reach the caller after the call and before this function has returned.
  return int32_t(_forward(kKernel32Dll, "GetVolumeInformationW",
                          {_rpcBuffer(rootText), _rpcBuffer(volume), _rpcValue4(volumeNameSize), _rpcBuffer(serial),
                           _rpcBuffer(component), _rpcBuffer(flags), _rpcBuffer(system),
                           _rpcValue4(fileSystemNameSize)}));
}

uint32_t ApiCoreFile::QueryDosDeviceW(const char16_t* device, char16_t* targetPath, uint32_t size) {
  const int32_t bytes = _bytes(size, 2);
  if (bytes < 0) return 0;
  RpcBuffer name(device);
  // The size parameter comes last in this export, after the buffer, unlike in
  // GetLogicalDriveStringsW.
  RpcBuffer target(size != 0 ? targetPath : nullptr, bytes, RpcBuffer::kInOut);
  if (!name.valid() || !target.valid()) return 0;
  return uint32_t(
      _forward(kKernel32Dll, "QueryDosDeviceW", {_rpcBuffer(name), _rpcBuffer(target), _rpcValue4(size)}));
}

uint8_t ApiCoreFile::CreateSymbolicLinkW(const char16_t* link, const char16_t* target, uint32_t flags) {
  RpcBuffer linkText(link);
  RpcBuffer targetText(target);
  if (!linkText.valid() || !targetText.valid()) return 0;
  // The export returns a one-byte BOOLEAN, so only the low byte of the result has meaning and the
  // cast drops the rest.
  return uint8_t(_forward(kKernel32Dll, "CreateSymbolicLinkW",
                          {_rpcBuffer(linkText), _rpcBuffer(targetText), _rpcValue4(flags)}));
}

}  // namespace QXC::W32
