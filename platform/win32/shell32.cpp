// Shell folders of the sandbox.
#include "win32/shell32.h"

#include "win32/device_io.h"
#include "win32/sandbox.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace win32::shell32 {
namespace {

// Folder requests are answered from one fixed table, looked up by a small number or by a 16-byte
// id. The four SHGetFolderPath functions go through folderPath into resolve, which works in narrow
// text, checks the host's file system and may create directories; store then copies the result
// into the caller's buffer. SHGetKnownFolderPath takes the table's path without looking at the
// host and hands out a malloc block. That block must come back through CoTaskMemFree, which lowers
// the shared inUse count again.
constexpr int32_t kMaxPath = 260;
// The folder number is the low byte and the flags sit above it: 0x801A is folder 0x1A with
// kCsidlFlagCreate set.
constexpr int32_t kCsidlMask = 0xFF;
constexpr DWORD kCsidlFlagCreate = 0x8000;

struct Folder {
  int32_t csidl;
  uint8_t knownFolderId[16];  // memory order
  const char* path;
};

// The folders kernel DLLs and their applications ask for.
constexpr Folder kFolders[] = {
    {0x05, {0xD0, 0x9A, 0xD3, 0xFD, 0x8F, 0x23, 0xAF, 0x46, 0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7},
     "C:\\users\\user\\Documents"},  // CSIDL_PERSONAL, FOLDERID_Documents
    {0x1A, {0xDB, 0x85, 0xB6, 0x3E, 0xF9, 0x65, 0xF6, 0x4C, 0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D},
     "C:\\users\\user\\AppData\\Roaming"},  // CSIDL_APPDATA, FOLDERID_RoamingAppData
    {0x1C, {0x85, 0x27, 0xB3, 0xF1, 0xBA, 0x6F, 0xCF, 0x4F, 0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91},
     "C:\\users\\user\\AppData\\Local"},  // CSIDL_LOCAL_APPDATA, FOLDERID_LocalAppData
    {0x23, {0x82, 0x5D, 0xAB, 0x62, 0xC1, 0xFD, 0xC3, 0x4D, 0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97},
     "C:\\ProgramData"},  // CSIDL_COMMON_APPDATA, FOLDERID_ProgramData
    {0x24, {0x04, 0xF4, 0x8B, 0xF3, 0x43, 0x1D, 0xF2, 0x42, 0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23},
     "C:\\windows"},  // CSIDL_WINDOWS, FOLDERID_Windows
    {0x25, {0x77, 0x4E, 0xC1, 0x1A, 0xE7, 0x02, 0x5D, 0x4E, 0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7},
     "C:\\windows\\system32"},  // CSIDL_SYSTEM, FOLDERID_System
    {0x26, {0xB6, 0x63, 0x5E, 0x90, 0xBF, 0xC1, 0x4E, 0x49, 0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A},
     "C:\\Program Files"},  // CSIDL_PROGRAM_FILES, FOLDERID_ProgramFiles
    {0x2E, {0xAF, 0x24, 0x48, 0xED, 0xE4, 0xDC, 0xA8, 0x45, 0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34},
     "C:\\users\\Public\\Documents"},  // CSIDL_COMMON_DOCUMENTS, FOLDERID_PublicDocuments
};

// Raised once a block has been allocated and lowered for a non-null free; atomic, as calls may
// come from several threads.
std::atomic<int32_t> inUse{0};

const Folder* byCsidl(int32_t csidl) {
  for (const Folder& f : kFolders) {
    if (f.csidl == (csidl & kCsidlMask)) return &f;
  }
  return nullptr;
}

// The folder with the sub-directory; made with its parents when asked to.
int32_t resolve(int32_t csidl, const char* subDir, std::string* path) {
  const Folder* f = byCsidl(csidl);
  if (f == nullptr) return kEInvalidArg;
  *path = f->path;
  if (subDir != nullptr && *subDir != 0) *path += std::string("\\") + subDir;
  // The caller passes no buffer size, so its buffer is taken to hold 260 characters: 259 and the
  // terminator are the longest path let through.
  if (path->size() >= size_t(kMaxPath)) return kEInvalidArg;
  const std::string host = hostPathOf(*path);
  if (host.empty()) return kEInvalidArg;
  struct stat st {};
  if (stat(host.c_str(), &st) == 0) return kSOk;
  if ((csidl & kCsidlFlagCreate) == 0) {
    // A bare folder that is missing on the host still succeeds with its path filled in. With a
    // non-null sub-directory, even an empty one, the path must exist unless creation was asked
    // for.
    if (subDir == nullptr) return kSOk;
    SetLastError(ERROR_FILE_NOT_FOUND);  // the folder's lookup, as Windows leaves it
    return kPathNotFound;
  }
  // mkdir -p below the sandbox root, one component at a time.
  for (size_t at = sandboxRoot().size() + 1; at <= host.size(); ++at) {
    // With a root of /r and a host path of /r/a/b this makes /r/a at the slash and /r/a/b at the
    // end. The loop runs to host.size() itself, or the last component would be left out.
    if (at == host.size() || host[at] == '/') mkdir(host.substr(0, at).c_str(), 0755);
  }
  return kSOk;
}

template <typename Char>
void store(Char* out, const std::string& path) {
  // The bound includes path.size(), where c_str() holds the terminator. Going through unsigned
  // char keeps bytes above 0x7F from being sign-extended into wide characters.
  for (size_t i = 0; i <= path.size(); ++i) out[i] = Char(static_cast<unsigned char>(path.c_str()[i]));
}

// One '?' stands for each UTF-16 unit outside ASCII, so a surrogate pair gives two. Null gives an
// empty string.
std::string narrow(const WCHAR* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out += *text < 0x80 ? char(*text) : '?';
  return out;
}

template <typename Char>
int32_t folderPath(int32_t csidl, const char* subDir, Char* path) {
  if (path == nullptr) return kEInvalidArg;
  std::string folder;
  const int32_t result = resolve(csidl, subDir, &folder);
  if (result != kSOk) {
    // A failed call leaves an empty string, not whatever the buffer held before.
    path[0] = 0;
    return result;
  }
  store(path, folder);
  return kSOk;
}

}  // namespace

int32_t SHGetFolderPathW(void*, int32_t csidl, void*, DWORD, WCHAR* path) { return folderPath(csidl, nullptr, path); }
int32_t SHGetFolderPathA(void*, int32_t csidl, void*, DWORD, char* path) { return folderPath(csidl, nullptr, path); }

int32_t SHGetFolderPathAndSubDirW(void*, int32_t csidl, void*, DWORD, const WCHAR* subDir, WCHAR* path) {
  const std::string sub = narrow(subDir);
  // Null must stay null here: narrow turns it into an empty string, and resolve would then report
  // a missing folder as kPathNotFound instead of succeeding.
  return folderPath(csidl, subDir != nullptr ? sub.c_str() : nullptr, path);
}

int32_t SHGetFolderPathAndSubDirA(void*, int32_t csidl, void*, DWORD, const char* subDir, char* path) {
  return folderPath(csidl, subDir, path);
}

int32_t SHGetKnownFolderPath(const void* folder, DWORD, void*, WCHAR** path) {
  if (path == nullptr) return kEInvalidArg;
  // The caller's pointer slot need not be aligned (packed records of callers).
  WCHAR* const none = nullptr;
  // Cleared before the id is examined, so the later failure returns leave the caller a null
  // pointer.
  std::memcpy(path, &none, sizeof none);
  if (folder == nullptr) return kEInvalidArg;
  for (const Folder& f : kFolders) {
    if (std::memcmp(f.knownFolderId, folder, sizeof f.knownFolderId) != 0) continue;
    const size_t length = std::strlen(f.path);
    auto* copy = static_cast<WCHAR*>(std::malloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return int32_t(0x8007000Eu);  // E_OUTOFMEMORY
    store(copy, f.path);
    ++inUse;
    std::memcpy(path, &copy, sizeof copy);
    return kSOk;
  }
  return kFileNotFound;
}

void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  // Null has already returned, so it does not disturb the count.
  --inUse;
  std::free(block);
}

int32_t taskMemoryInUse() { return inUse.load(); }

}  // namespace win32::shell32

namespace win32 {

ModuleExports shell32Exports() {
  using namespace shell32;
  return {
      {"SHGetFolderPathW", reinterpret_cast<void*>(&SHGetFolderPathW)},
      {"SHGetFolderPathA", reinterpret_cast<void*>(&SHGetFolderPathA)},
      {"SHGetFolderPathAndSubDirW", reinterpret_cast<void*>(&SHGetFolderPathAndSubDirW)},
      {"SHGetFolderPathAndSubDirA", reinterpret_cast<void*>(&SHGetFolderPathAndSubDirA)},
      {"SHGetKnownFolderPath", reinterpret_cast<void*>(&SHGetKnownFolderPath)},
  };
}

ModuleExports ole32Exports() { return {{"CoTaskMemFree", reinterpret_cast<void*>(&shell32::CoTaskMemFree)}}; }

}  // namespace win32
