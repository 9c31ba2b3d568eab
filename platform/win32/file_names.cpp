/*
 * Answers Windows file-name calls from a folder of the host that stands as drive C. A name goes
 * through resolve to a path relative to that root, and the work is then done on descriptors from
 * openBelowRoot. Paired A and W entry points convert their text and meet in shared functions,
 * which take the result of resolve along with the path. A search is a list read in full by
 * findFirst and walked by findNext, held per process under searchesLock until FindClose or
 * closeSearchesOf drops it.
 */
#include "win32/file_names.h"

#include "win32/device_io.h"
#include "win32/environment.h"
#include "win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns FALSE so that a caller can set the error and leave in one statement; failHandle does the
// same for functions that return a handle.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE failHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

bool separator(char c) { return c == '\\' || c == '/'; }

bool toUtf8(LPCWSTR wide, std::string* out) { return win32::utf16ToUtf8(wide, out); }
std::u16string toUtf16(const std::string& text) { return win32::utf8ToUtf16(text); }

// The root itself ("C:\", "\"), or a name below it.
bool isRootName(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' && (name[0] | 0x20) == 'c') name.remove_prefix(2);
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), separator);
}

// The path below the root, "." for the root; an error when the name may
// not be used.
DWORD resolve(LPCSTR name, std::string* relative) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  if (win32::fileRoot().empty()) return ERROR_PATH_NOT_FOUND;
  // The root gets the fixed spelling ".", which createDirectory, removeDirectory and findNames
  // compare against.
  if (isRootName(name)) {
    *relative = ".";
    return ERROR_SUCCESS;
  }
  if (*name == 0) return ERROR_PATH_NOT_FOUND;
  // A name that pathBelowRoot refuses counts as access denied. Callers may use relative only when
  // the result is ERROR_SUCCESS.
  return win32::pathBelowRoot(name, relative) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD resolveWide(LPCWSTR name, std::string* relative) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  std::string narrow;
  if (!toUtf8(name, &narrow)) return ERROR_INVALID_NAME;
  return resolve(narrow.c_str(), relative);
}

std::pair<std::string, std::string> splitLast(const std::string& relative) {
  // a/b/c gives a/b and c; a bare c gives "." and c, so there is a folder to open in both cases.
  // Only / counts, since this is a path already resolved.
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {".", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// ENOENT of a name whose folder is missing is a path error on Windows.
DWORD missingError(const std::string& relative) {
  const std::string folder = splitLast(relative).first;
  // For a missing a/b this opens a: if that works only the last part is missing, otherwise the
  // path is.
  const int fd = win32::openBelowRoot(folder, O_DIRECTORY | O_PATH);
  if (fd < 0) return ERROR_PATH_NOT_FOUND;
  ::close(fd);
  return ERROR_FILE_NOT_FOUND;
}

DWORD errorOf(int error, const std::string& relative) {
  // ENOENT needs the path to choose between two Windows codes. That check makes system calls which
  // may change errno, so the error comes in as a value.
  if (error == ENOENT) return missingError(relative);
  if (error == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  return win32::errorOfErrno(error);
}

bool statBelowRoot(const std::string& relative, struct stat* status) {
  // O_PATH needs no read permission on the file itself and is enough for fstat.
  const int fd = win32::openBelowRoot(relative, O_PATH);
  if (fd < 0) return false;
  const int result = ::fstat(fd, status);
  // close may change errno, and the callers read it after this returns.
  const int error = errno;
  ::close(fd);
  errno = error;
  return result == 0;
}

DWORD attributesOf(const struct stat& status) {
  return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

WIN32_FILE_ATTRIBUTE_DATA attributeDataOf(const struct stat& status) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  data.dwFileAttributes = attributesOf(status);
  data.ftCreationTime = win32::fileTimeOf(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
  data.ftLastAccessTime = win32::fileTimeOf(status.st_atim.tv_sec, status.st_atim.tv_nsec);
  data.ftLastWriteTime = win32::fileTimeOf(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  // A directory keeps the zero size from data{}. A file's size is split in halves: 0x140000000
  // bytes give high 1 and low 0x40000000.
  if (!S_ISDIR(status.st_mode)) {
    data.nFileSizeHigh = DWORD(uint64_t(status.st_size) >> 32);
    data.nFileSizeLow = DWORD(uint64_t(status.st_size));
  }
  return data;
}

// Makes or removes the last component of relative in its folder, opened
// beneath the root.
template <typename Change>
BOOL changeInFolder(const std::string& relative, const Change& change) {
  // The change runs on the open folder with the bare last name, so the folder is looked up once,
  // beneath the root. change must return 0 or set errno, as mkdirat and unlinkat do.
  const auto [folder, leaf] = splitLast(win32::inHostCase(relative));
  const int directory = win32::openBelowRoot(folder, O_DIRECTORY | O_PATH);
  // Whatever kept the folder from opening, the answer is a path error.
  if (directory < 0) return fail(ERROR_PATH_NOT_FOUND);
  const int result = change(directory, leaf.c_str());
  const int error = errno;
  ::close(directory);
  if (result != 0) return fail(error == EEXIST ? ERROR_ALREADY_EXISTS
                               : error == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY
                                                    : errorOf(error, relative));
  return TRUE;
}

BOOL createDirectory(DWORD resolved, const std::string& relative) {
  if (resolved != ERROR_SUCCESS) return fail(resolved);
  if (relative == ".") return fail(ERROR_ALREADY_EXISTS);
  return changeInFolder(relative, [](int folder, const char* leaf) { return ::mkdirat(folder, leaf, 0755); });
}

BOOL removeDirectory(DWORD resolved, const std::string& relative) {
  if (resolved != ERROR_SUCCESS) return fail(resolved);
  // The root must stay, as the other names are found beneath it.
  if (relative == ".") return fail(ERROR_ACCESS_DENIED);
  // AT_REMOVEDIR limits this to empty directories: one with entries fails with ENOTEMPTY, and a
  // plain file with ENOTDIR, which errorOf makes ERROR_PATH_NOT_FOUND.
  return changeInFolder(relative,
                        [](int folder, const char* leaf) { return ::unlinkat(folder, leaf, AT_REMOVEDIR); });
}

// Failure is INVALID_FILE_ATTRIBUTES here and not FALSE, so fail does not fit.
DWORD fileAttributes(DWORD resolved, const std::string& relative) {
  if (resolved != ERROR_SUCCESS) {
    SetLastError(resolved);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat status {};
  if (!statBelowRoot(relative, &status)) {
    SetLastError(errorOf(errno, relative));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributesOf(status);
}

BOOL fileAttributesEx(DWORD resolved, const std::string& relative, DWORD level, LPVOID information) {
  // The order of the checks decides which error wins: the level, then the name, then the file
  // itself, and the null pointer last.
  if (level != 0) return fail(ERROR_INVALID_PARAMETER);
  if (resolved != ERROR_SUCCESS) return fail(resolved);
  struct stat status {};
  if (!statBelowRoot(relative, &status)) return fail(errorOf(errno, relative));
  if (information == nullptr) return fail(ERROR_NOACCESS);
  const WIN32_FILE_ATTRIBUTE_DATA data = attributeDataOf(status);
  std::memcpy(information, &data, sizeof data);
  return TRUE;
}

// ---- searches ----------------------------------------------------------------------

struct FoundName {
  std::string name;
  // Taken when the search starts; a file that changes later is still reported with these values.
  WIN32_FILE_ATTRIBUTE_DATA data;
};

struct Search {
  std::vector<FoundName> names;
  // Index of the entry that findNext gives out next; equal to the number of names when the search
  // is used up.
  size_t next = 0;
};

std::mutex searchesLock;
// The process is part of the key, so a handle used in another process is not found. searchesLock
// guards this map and the counter below.
std::map<std::pair<EPROCESS*, HANDLE>, Search> searches;
// Apart from the file handles, which count up from 0x40000.
uintptr_t nextSearch = 0x7F000000;

// The names of folder matching pattern; an error when there are none.
DWORD findNames(const std::string& folder, const std::string& pattern, std::vector<FoundName>* found) {
  const int fd = win32::openBelowRoot(folder, O_DIRECTORY | O_RDONLY);
  if (fd < 0) return ERROR_PATH_NOT_FOUND;
  // On success the stream owns fd and closedir closes it; only after a failure must it be closed
  // by hand.
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) {
    ::close(fd);
    return ERROR_PATH_NOT_FOUND;
  }
  // Kept apart so that "." and ".." come out first: in one sorted list a name like !a would
  // precede them.
  std::vector<FoundName> dots, names;
  const bool atRoot = folder == ".";
  while (dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    const bool dot = name == "." || name == "..";
    // The root shows no dot entries, as the root of a Windows drive has none.
    if ((dot && atRoot) || !win32::matchesPattern(pattern, name)) continue;
    struct stat status {};
    // An entry that vanished since readdir is skipped and does not fail the search. A symbolic
    // link is described itself, not its target.
    if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    (dot ? dots : names).push_back(FoundName{name, attributeDataOf(status)});
  }
  ::closedir(directory);
  std::sort(dots.begin(), dots.end(), [](const FoundName& a, const FoundName& b) { return a.name < b.name; });
  // readdir promises no order, so sorting makes the result repeatable. The comparison is by bytes:
  // B comes before a.
  std::sort(names.begin(), names.end(), [](const FoundName& a, const FoundName& b) { return a.name < b.name; });
  found->assign(dots.begin(), dots.end());
  found->insert(found->end(), names.begin(), names.end());
  // Success therefore means at least one name, which findFirst relies on when it takes names[0].
  return found->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

template <typename Data>
void fill(const FoundName& found, Data* data) {
  // Clears the fields not set below and also provides the terminator of cFileName, as both copies
  // leave its last place alone.
  std::memset(data, 0, sizeof *data);
  data->dwFileAttributes = found.data.dwFileAttributes;
  data->ftCreationTime = found.data.ftCreationTime;
  data->ftLastAccessTime = found.data.ftLastAccessTime;
  data->ftLastWriteTime = found.data.ftLastWriteTime;
  data->nFileSizeHigh = found.data.nFileSizeHigh;
  data->nFileSizeLow = found.data.nFileSizeLow;
  // Names longer than the field are cut to it with their terminator.
  if constexpr (sizeof data->cFileName[0] == 1) {
    std::strncpy(data->cFileName, found.name.c_str(), sizeof data->cFileName - 1);
  } else {
    const std::u16string wide = toUtf16(found.name);
    // Counted in UTF-16 units, not bytes: a field of 260 takes at most 259.
    const size_t units = std::min(wide.size(), std::size(data->cFileName) - 1);
    std::copy_n(wide.begin(), units, data->cFileName);
  }
}

template <typename Data>
HANDLE findFirst(const std::string& patternName, Data* data) {
  if (data == nullptr) return failHandle(ERROR_NOACCESS);
  // The last component is the pattern; the folder before it is a name below
  // the root, or the root itself.
  size_t cut = patternName.size();
  while (cut > 0 && !separator(patternName[cut - 1])) --cut;
  // For C:\data\*.txt cut is 8, which gives the pattern *.txt and the folder C:\data\. A name that
  // ends in a separator leaves no pattern and finds nothing.
  const std::string pattern = patternName.substr(cut);
  if (pattern.empty()) return failHandle(ERROR_FILE_NOT_FOUND);
  std::string folder;
  const std::string folderName = patternName.substr(0, cut);
  if (folderName.empty() || (folderName.size() == 2 && folderName[1] == ':')) {
    folder = ".";  // the current directory, C:\ here
  } else if (DWORD error = resolve(folderName.c_str(), &folder)) {
    return failHandle(error);
  }
  // A colon is left in the pattern when no separator follows the drive, as in C:*.txt.
  if (pattern.find(':') != std::string::npos || pattern == "..") return failHandle(ERROR_ACCESS_DENIED);
  Search search;
  if (DWORD error = findNames(folder, pattern, &search.names)) return failHandle(error);
  // The first match goes out together with the handle, so findNext starts at index 1.
  fill(search.names[0], data);
  search.next = 1;
  HANDLE handle;
  {
    // The folder was read without the lock, which only the number and the map need. Numbers go up
    // by 4 and are not given again after FindClose.
    std::lock_guard guard(searchesLock);
    handle = reinterpret_cast<HANDLE>(nextSearch);
    nextSearch += 4;
    searches[{win32::Process::current().kernel(), handle}] = std::move(search);
  }
  return handle;
}

template <typename Data>
BOOL findNext(HANDLE handle, Data* data) {
  // Held until the data is filled, because FindClose on another thread could otherwise erase the
  // search in between.
  std::lock_guard guard(searchesLock);
  auto it = searches.find({win32::Process::current().kernel(), handle});
  if (it == searches.end()) return fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return fail(ERROR_NOACCESS);
  Search& search = it->second;
  // The search stays open at its end: further calls give the same error until FindClose.
  if (search.next >= search.names.size()) return fail(ERROR_NO_MORE_FILES);
  fill(search.names[search.next++], data);
  return TRUE;
}

// ---- full path names ---------------------------------------------------------------------

// Against the application's current directory.
std::string fullPathOf(const std::string& name) {
  char current[260] = {};
  const DWORD length = GetCurrentDirectoryA(sizeof current, current);
  const std::string_view base = length > 0 && length < sizeof current ? std::string_view(current, length) : "C:\\";
  return win32::fullPathOf(name, base);
}

template <typename Char>
DWORD copyFullPath(const std::basic_string<Char>& full, DWORD length, Char* buffer, Char** filePart) {
  // A length equal to the text's is too small, as the terminator needs a place. filePart is then
  // left untouched.
  if (buffer == nullptr || length <= full.size()) return DWORD(full.size() + 1);
  std::copy(full.begin(), full.end(), buffer);
  buffer[full.size()] = 0;
  if (filePart != nullptr) {
    const size_t slash = full.find_last_of(Char('\\'));
    // For C:\a\b.txt the last backslash is at 4 and the part starts at buffer + 5. A name that
    // ends in a backslash, such as C:\a\, has no file part and gives null.
    Char* part = slash == std::basic_string<Char>::npos || slash + 1 == full.size() ? nullptr : buffer + slash + 1;
    // Callers' slots need not be aligned (a forwarded call's lie in shared blocks).
    std::memcpy(filePart, &part, sizeof part);
  }
  return DWORD(full.size());
}

DWORD driveType(LPCSTR root) {
  if (root == nullptr) return DRIVE_FIXED;  // the current directory's drive
  const std::string_view name(root);
  // C: alone is let through by its size, because isRootName refuses it without a separator.
  if (name.size() >= 2 && name[1] == ':' && (name[0] | 0x20) == 'c' && (name.size() == 2 || isRootName(name)))
    return DRIVE_FIXED;
  return DRIVE_NO_ROOT_DIR;
}

template <typename Char>
bool copyText(std::u16string_view text, Char* buffer, DWORD size) {
  // A null buffer means the caller does not want this text, which is no error. Otherwise the
  // terminator must fit as well: NTFS needs a size of 5.
  if (buffer == nullptr) return true;
  if (size <= text.size()) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

BOOL CreateDirectoryA(LPCSTR path, LPVOID) {
  std::string relative;
  const DWORD resolved = resolve(path, &relative);
  return createDirectory(resolved, relative);
}

BOOL CreateDirectoryW(LPCWSTR path, LPVOID) {
  std::string relative;
  const DWORD resolved = resolveWide(path, &relative);
  return createDirectory(resolved, relative);
}

BOOL RemoveDirectoryA(LPCSTR path) {
  std::string relative;
  const DWORD resolved = resolve(path, &relative);
  return removeDirectory(resolved, relative);
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string relative;
  const DWORD resolved = resolveWide(path, &relative);
  return removeDirectory(resolved, relative);
}

BOOL DeleteFileW(LPCWSTR name) {
  if (name == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::string narrow;
  if (!toUtf8(name, &narrow)) return fail(ERROR_INVALID_NAME);
  return DeleteFileA(narrow.c_str());
}

DWORD GetFileAttributesA(LPCSTR name) {
  std::string relative;
  const DWORD resolved = resolve(name, &relative);
  return fileAttributes(resolved, relative);
}

DWORD GetFileAttributesW(LPCWSTR name) {
  std::string relative;
  const DWORD resolved = resolveWide(name, &relative);
  return fileAttributes(resolved, relative);
}

BOOL GetFileAttributesExA(LPCSTR name, DWORD level, LPVOID information) {
  std::string relative;
  const DWORD resolved = resolve(name, &relative);
  return fileAttributesEx(resolved, relative, level, information);
}

BOOL GetFileAttributesExW(LPCWSTR name, DWORD level, LPVOID information) {
  std::string relative;
  const DWORD resolved = resolveWide(name, &relative);
  return fileAttributesEx(resolved, relative, level, information);
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
  // Tested before the std::string is built, which null does not allow.
  if (pattern == nullptr) return failHandle(ERROR_PATH_NOT_FOUND);
  return findFirst(std::string(pattern), data);
}

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  std::string narrow;
  if (pattern == nullptr) return failHandle(ERROR_PATH_NOT_FOUND);
  if (!toUtf8(pattern, &narrow)) return failHandle(ERROR_INVALID_NAME);
  return findFirst(narrow, data);
}

// FindExInfoStandard and FindExInfoBasic (0, 1) with FindExSearchNameMatch (0).
HANDLE FindFirstFileExA(LPCSTR pattern, DWORD level, WIN32_FIND_DATAA* data, DWORD searchOp, LPVOID filter,
                        DWORD) {
  // Both levels give the same data, and the last argument is not looked at.
  if (level > 1 || searchOp != 0 || filter != nullptr) return failHandle(ERROR_INVALID_PARAMETER);
  return FindFirstFileA(pattern, data);
}

HANDLE FindFirstFileExW(LPCWSTR pattern, DWORD level, WIN32_FIND_DATAW* data, DWORD searchOp, LPVOID filter,
                        DWORD) {
  if (level > 1 || searchOp != 0 || filter != nullptr) return failHandle(ERROR_INVALID_PARAMETER);
  return FindFirstFileW(pattern, data);
}

BOOL FindNextFileA(HANDLE search, WIN32_FIND_DATAA* data) { return findNext(search, data); }
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) { return findNext(search, data); }

BOOL FindClose(HANDLE search) {
  std::lock_guard guard(searchesLock);
  // A second close finds nothing and fails, as does a close from another process.
  if (searches.erase({win32::Process::current().kernel(), search}) == 0) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

DWORD GetFullPathNameA(LPCSTR name, DWORD length, char* buffer, char** filePart) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  return copyFullPath(fullPathOf(name), length, buffer, filePart);
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD length, WCHAR* buffer, WCHAR** filePart) {
  std::string narrow;
  if (name == nullptr || *name == 0 || !toUtf8(name, &narrow)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // Converted before the length is compared, so sizes count WCHAR units and filePart points into
  // the caller's wide buffer.
  return copyFullPath(toUtf16(fullPathOf(narrow)), length, buffer, filePart);
}

DWORD GetDriveTypeA(LPCSTR root) { return driveType(root); }

DWORD GetDriveTypeW(LPCWSTR root) {
  // Null keeps its meaning of the current drive; text that does not convert counts as a root that
  // is not there.
  if (root == nullptr) return driveType(nullptr);
  std::string narrow;
  if (!toUtf8(root, &narrow)) return DRIVE_NO_ROOT_DIR;
  return driveType(narrow.c_str());
}

DWORD GetLogicalDriveStringsW(DWORD length, WCHAR* buffer) {
  static constexpr char16_t kDrives[] = u"C:\\\0";
  constexpr DWORD kLength = std::size(kDrives) - 1;  // without the list's terminator
  if (buffer == nullptr || length <= kLength) return kLength + 1;
  std::copy_n(kDrives, kLength + 1, buffer);
  return kLength;
}

BOOL GetVolumeInformationW(LPCWSTR root, WCHAR* volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, WCHAR* fileSystemName,
                           DWORD fileSystemNameSize) {
  // FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS
  // | FILE_NAMED_STREAMS: names are searched without regard to case.
  constexpr DWORD kFlags = 0x2 | 0x4 | 0x8 | 0x40000;
  std::string narrow;
  if (root != nullptr && (!toUtf8(root, &narrow) || !isRootName(narrow) || narrow.size() < 2))
    return fail(root != nullptr && !narrow.empty() && narrow.back() != '\\' ? ERROR_INVALID_NAME
                                                                          : ERROR_PATH_NOT_FOUND);
  if (win32::fileRoot().empty()) return fail(ERROR_PATH_NOT_FOUND);
  // Both texts come before the numbers, so on ERROR_BAD_LENGTH the numbers are untouched, though
  // the volume name may already be written.
  if (!copyText(u"", volumeName, volumeNameSize) || !copyText(u"NTFS", fileSystemName, fileSystemNameSize))
    return fail(ERROR_BAD_LENGTH);
  if (serialNumber != nullptr) *serialNumber = win32::kVolumeSerialNumber;
  if (maximumComponentLength != nullptr) *maximumComponentLength = 255;
  if (fileSystemFlags != nullptr) *fileSystemFlags = kFlags;
  return TRUE;
}

DWORD GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, DWORD unique, WCHAR* name) {
  constexpr size_t kMaxPath = 260;
  if (path == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the low 16 bits count, so 0x10000 becomes 0 and is refused below.
  unique &= 0xFFFF;
  // Zero asks Windows to pick a free number and create the file, which is not offered here.
  if (unique == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  std::u16string text(path);
  if (text.empty() || text.back() != u'\\') text += u'\\';
  // At most three units of the prefix are used: C:\Temp, abcd and 0x1234 give C:\Temp\abc1234.tmp.
  for (size_t i = 0; prefix != nullptr && i < 3 && prefix[i] != 0; ++i) text += prefix[i];
  char number[16];
  std::snprintf(number, sizeof number, "%x.tmp", unsigned(unique));
  for (const char* c = number; *c != 0; ++c) text += char16_t(*c);
  // name comes without a size, so the caller must provide room for 260 units: up to 259 of text
  // and the terminator.
  if (text.size() >= kMaxPath) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = 0;
  return unique;
}

DWORD QueryDosDeviceW(LPCWSTR device, WCHAR* target, DWORD size) {
  std::u16string list;
  if (device == nullptr) {
    // The length is given because the text holds a zero, at which the constructor without a length
    // would stop.
    list = std::u16string(u"C:\0", 3);
  } else if ((device[0] == u'C' || device[0] == u'c') && device[1] == u':' && device[2] == 0) {
    list = std::u16string(u"\\Device\\HarddiskVolume1\0", 24);
  } else {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  list += u'\0';  // the list's own terminator
  // Both zeros are already in the list, so a size equal to its length is enough. The count
  // returned includes them: 4 for the list of drives, 25 for the target of C:.
  if (target == nullptr || size < list.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(list.begin(), list.end(), target);
  return DWORD(list.size());
}

BOOL CreateSymbolicLinkW(LPCWSTR, LPCWSTR, DWORD) { return fail(ERROR_PRIVILEGE_NOT_HELD); }

namespace win32 {

void closeSearchesOf(EPROCESS* process) {
  std::lock_guard guard(searchesLock);
  // erase returns the next position, since an erased iterator can no longer be advanced.
  for (auto it = searches.begin(); it != searches.end();) it = it->first.first == process ? searches.erase(it) : ++it;
}

ModuleExports fileNameExports() {
  // The addresses are stored as void*, so the compiler does not check that a name and its function
  // belong together. A function added above needs its own row to be found in this table.
  return {
      {"CreateDirectoryA", reinterpret_cast<void*>(&CreateDirectoryA)},
      {"CreateDirectoryW", reinterpret_cast<void*>(&CreateDirectoryW)},
      {"RemoveDirectoryA", reinterpret_cast<void*>(&RemoveDirectoryA)},
      {"RemoveDirectoryW", reinterpret_cast<void*>(&RemoveDirectoryW)},
      {"DeleteFileW", reinterpret_cast<void*>(&DeleteFileW)},
      {"GetFileAttributesA", reinterpret_cast<void*>(&GetFileAttributesA)},
      {"GetFileAttributesW", reinterpret_cast<void*>(&GetFileAttributesW)},
      {"GetFileAttributesExA", reinterpret_cast<void*>(&GetFileAttributesExA)},
      {"GetFileAttributesExW", reinterpret_cast<void*>(&GetFileAttributesExW)},
      {"FindFirstFileA", reinterpret_cast<void*>(&FindFirstFileA)},
      {"FindFirstFileW", reinterpret_cast<void*>(&FindFirstFileW)},
      {"FindFirstFileExA", reinterpret_cast<void*>(&FindFirstFileExA)},
      {"FindFirstFileExW", reinterpret_cast<void*>(&FindFirstFileExW)},
      {"FindNextFileA", reinterpret_cast<void*>(&FindNextFileA)},
      {"FindNextFileW", reinterpret_cast<void*>(&FindNextFileW)},
      {"FindClose", reinterpret_cast<void*>(&FindClose)},
      {"GetFullPathNameA", reinterpret_cast<void*>(&GetFullPathNameA)},
      {"GetFullPathNameW", reinterpret_cast<void*>(&GetFullPathNameW)},
      {"GetDriveTypeA", reinterpret_cast<void*>(&GetDriveTypeA)},
      {"GetDriveTypeW", reinterpret_cast<void*>(&GetDriveTypeW)},
      {"GetLogicalDriveStringsW", reinterpret_cast<void*>(&GetLogicalDriveStringsW)},
      {"GetVolumeInformationW", reinterpret_cast<void*>(&GetVolumeInformationW)},
      {"GetTempFileNameW", reinterpret_cast<void*>(&GetTempFileNameW)},
      {"QueryDosDeviceW", reinterpret_cast<void*>(&QueryDosDeviceW)},
      {"CreateSymbolicLinkW", reinterpret_cast<void*>(&CreateSymbolicLinkW)},
  };
}

}  // namespace win32
