/*
 * Serves Windows file calls from one host directory. openHostFile turns a Windows name into a path
 * relative to that directory, opens it there and files the descriptor under the calling process
 * and a new handle; the handle-based calls then look that descriptor up with fdOf, do the matching
 * host call and turn a failing errno into a Win32 error. The file position lives in the host
 * descriptor, so reads, writes and seeks on one handle share it. filesLock guards the root, the
 * handle table and the handle counter. It is not recursive, so code that holds it must not call
 * fileRoot or fdOf.
 */
#include "win32/files.h"

#include "win32/device_io.h"
#include "win32/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex filesLock;
// The lambda covers an unset variable, since a std::string may not be built from a null pointer.
// Unset and set-but-empty both give the empty root, which means no drive.
std::string root = [] {
  const char* configured = std::getenv("ORVANE_FILE_ROOT");
  return configured != nullptr ? std::string(configured) : std::string();
}();
// Host file descriptors by process and handle. Handles of files start high
// so that they never meet the device handles of a process's own table.
std::map<std::pair<EPROCESS*, HANDLE>, int> files;
// Goes up by 4 for a file opened by whichever process, so handles run 0x40000, 0x40004 and so on,
// and the value of a closed file is not handed out again. Read and raised under filesLock.
uintptr_t nextHandle = 0x40000;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// EXDEV is what openat2 answers when a path would leave the root, so an escaping link is reported
// as denied access. An errno with no case of its own becomes ERROR_GEN_FAILURE.
DWORD hostError(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EXDEV:
    case ELOOP: return ERROR_ACCESS_DENIED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

// The key includes the calling process, so a handle value opened by another process gives -1 here
// just as an unknown one does.
int fdOf(HANDLE handle) {
  std::lock_guard guard(filesLock);
  auto it = files.find({win32::Process::current().kernel(), handle});
  return it != files.end() ? it->second : -1;
}

// The kernel confines the path: RESOLVE_BENEATH makes it refuse absolute paths, ".." and links
// that would step above base, at the moment of the open. A textual check beforehand could not see
// where links lead. The spelling must match the host's exactly; openBeneath adds the case
// matching.
int openExactlyBeneath(const std::string& rootDirectory, const std::string& relative, int flags) {
  // O_PATH is enough for a directory that serves as a starting point, and O_DIRECTORY makes a root
  // that is no directory fail here.
  const int base = ::open(rootDirectory.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC);
  if (base < 0) return -1;
  open_how how{};
  how.flags = uint64_t(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? 0644 : 0;  // openat2 refuses a mode it would not use
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fd = int(::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how));
  // close may overwrite errno, and callers read it to learn why the open failed.
  const int error = errno;
  ::close(base);
  errno = error;
  return fd;
}

// Folds ASCII letters only: "README" equals "ReadMe", while bytes outside A to Z must be
// identical, including those of accented letters in UTF-8.
bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// relative with each component in the case its host folder holds it:
// Windows names do not tell case apart, the host's do. A component that is
// not there at all, and everything after it, stays as given (a name to
// create). Of several spellings the first in byte order wins.
std::string inHostCase(const std::string& rootDirectory, const std::string& relative) {
  // "." stands for the root itself and has no component to match.
  if (relative == ".") return relative;
  std::string found;
  size_t at = 0;
  // Turns false at the first component no entry matches. Nothing can exist below it, so the rest
  // is copied without asking the host again.
  bool matching = true;
  // Walks the components left to right, and found holds the part already in host spelling. If the
  // host has "Data" and "data/new.txt" is asked for, "data" becomes "Data", "new.txt" matches
  // nothing, and the result is "Data/new.txt".
  while (at <= relative.size()) {
    size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    std::string component = relative.substr(at, end - at);
    at = end + 1;
    const std::string folder = found.empty() ? "." : found;
    if (matching) {
      const std::string exact = found.empty() ? component : found + "/" + component;
      // An exact spelling wins over all others and spares the folder scan. With both "DATA" and
      // "Data" present, "Data" finds itself, while "data" goes to the scan and gets "DATA".
      const int probe = openExactlyBeneath(rootDirectory, exact, O_PATH);
      if (probe >= 0) {
        ::close(probe);
      } else {
        // Also reached when the name exists but cannot be opened, such as a link leading out of
        // the root. The scan then finds the entry under its own name, and the caller's open is
        // what reports the refusal.
        const int fd = openExactlyBeneath(rootDirectory, folder, O_DIRECTORY | O_RDONLY);
        DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
        // fdopendir takes over the descriptor only when it succeeds; after that closedir closes
        // it.
        if (directory == nullptr && fd >= 0) ::close(fd);
        std::string best;
        while (directory != nullptr) {
          const dirent* entry = ::readdir(directory);
          if (entry == nullptr) break;
          const std::string_view name = entry->d_name;
          // name points into the entry, which the next readdir may overwrite, so best keeps a
          // copy.
          if (name != "." && name != ".." && sameLetters(name, component) && (best.empty() || name < best))
            best = name;
        }
        if (directory != nullptr) ::closedir(directory);
        if (best.empty()) {
          matching = false;
        } else {
          component = best;
        }
      }
    }
    found = found.empty() ? component : found + "/" + component;
  }
  return found;
}

// Opens relative beneath the root directory, found without regard to case:
// links may not lead out of it.
int openBeneath(const std::string& rootDirectory, const std::string& relative, int flags) {
  return openExactlyBeneath(rootDirectory, inHostCase(rootDirectory, relative), flags);
}

}  // namespace

namespace win32 {

DWORD errorOfErrno(int error) { return hostError(error); }

// Without a root there is no folder to compare with, so the name comes back unchanged. The leading
// :: is needed because inside this namespace the plain name finds this one-argument function and
// hides the other.
std::string inHostCase(const std::string& relative) {
  const std::string rootDirectory = fileRoot();
  return rootDirectory.empty() ? relative : ::inHostCase(rootDirectory, relative);
}

int openBelowRoot(const std::string& relative, int flags) {
  const std::string rootDirectory = fileRoot();
  if (rootDirectory.empty()) {
    // No host call has failed here, so errno is set by hand for callers that pass it to
    // errorOfErrno.
    errno = ENOENT;
    return -1;
  }
  return openBeneath(rootDirectory, relative, flags);
}

// The host time 0 s, 0 ns gives 116444736000000000 ticks, which splits into high 0x019DB1DE and
// low 0xD53E8000. Nanoseconds below a full 100 are dropped.
FILETIME fileTimeOf(int64_t seconds, int64_t nanoseconds) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600;
  const uint64_t ticks = uint64_t(seconds + kSecondsFrom1601To1970) * 10000000u + uint64_t(nanoseconds / 100);
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// Affects names resolved from now on; files already open keep their descriptors under the former
// root.
void setFileRoot(const std::string& hostDirectory) {
  std::lock_guard guard(filesLock);
  root = hostDirectory;
}

// Returns a copy, so a caller can work through several steps with one root even if setFileRoot
// runs meanwhile.
std::string fileRoot() {
  std::lock_guard guard(filesLock);
  return root;
}

HANDLE openHostFile(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition) {
  std::string relative;
  if (fileName == nullptr) {
    fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (!pathBelowRoot(fileName, &relative)) {
    // An empty name names no path; any other refused name is denied.
    fail(*fileName == 0 ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const std::string rootDirectory = fileRoot();
  if (rootDirectory.empty()) {
    fail(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool reads = (desiredAccess & GENERIC_READ) != 0;
  const bool writes = (desiredAccess & GENERIC_WRITE) != 0;
  // A request for neither reading nor writing is opened read-only, since the host needs some
  // access mode.
  int flags = reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  switch (creationDisposition) {
    // O_EXCL makes the host fail with EEXIST when the name is taken, which becomes
    // ERROR_FILE_EXISTS.
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    // Has no O_CREAT, so a missing file fails with ERROR_FILE_NOT_FOUND.
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default:
      fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  // Whether it was there before: CREATE_ALWAYS and OPEN_ALWAYS say so.
  const int probe = openBeneath(rootDirectory, relative, O_PATH);
  const bool existed = probe >= 0;
  if (probe >= 0) ::close(probe);
  const int fd = openBeneath(rootDirectory, relative, flags);
  if (fd < 0) {
    fail(hostError(errno));
    return INVALID_HANDLE_VALUE;
  }
  struct stat status {};
  // The host lets a directory be opened for reading, so that case must be turned away here. As a
  // result every descriptor in files belongs to a regular file, which GetFileType relies on.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    fail(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle;
  {
    std::lock_guard guard(filesLock);
    handle = reinterpret_cast<HANDLE>(nextHandle);
    nextHandle += 4;
    files[{Process::current().kernel(), handle}] = fd;
  }
  // These two succeed whether or not the file was there, so the last error of a successful call is
  // how the caller learns which it was.
  const bool reportsExisting = creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
  SetLastError(existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The entry leaves the table before the descriptor is closed. The host may reuse the number at
// once, and in the other order a lookup could hand out a descriptor that now belongs to another
// file.
bool closeHostFile(HANDLE handle) {
  int fd;
  {
    std::lock_guard guard(filesLock);
    auto it = files.find({Process::current().kernel(), handle});
    if (it == files.end()) return false;
    fd = it->second;
    files.erase(it);
  }
  ::close(fd);
  return true;
}

// Takes the entries out under the lock and closes the descriptors after releasing it, so slow
// closes do not hold up other file calls.
void closeHostFilesOf(EPROCESS* process) {
  std::vector<int> fds;
  {
    std::lock_guard guard(filesLock);
    for (auto it = files.begin(); it != files.end();) {
      if (it->first.first != process) {
        ++it;
        continue;
      }
      fds.push_back(it->second);
      it = files.erase(it);
    }
  }
  for (int fd : fds) ::close(fd);
}

}  // namespace win32

// At the end of the file the host reads 0 bytes, and the call succeeds with *read set to 0. A null
// buffer is accepted for a read of 0 bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPVOID overlapped) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) return fail(ERROR_INVALID_PARAMETER);
  const ssize_t got = ::read(fd, buffer, toRead);
  if (got < 0) return fail(hostError(errno));
  if (read != nullptr) *read = DWORD(got);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPVOID overlapped) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) return fail(ERROR_INVALID_PARAMETER);
  const ssize_t put = ::write(fd, buffer, toWrite);
  if (put < 0) return fail(hostError(errno));
  if (written != nullptr) *written = DWORD(put);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD moveMethod) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  // Values above FILE_END also come out as SEEK_END here; the next line refuses them before the
  // position is touched.
  const int whence = moveMethod == FILE_BEGIN ? SEEK_SET : moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  if (moveMethod > FILE_END) return fail(ERROR_INVALID_PARAMETER);
  // Measuring the end moves the shared position, so the old one is kept to put back if the target
  // is refused.
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? here : ::lseek(fd, 0, SEEK_END);
  int64_t target = 0;
  // In a 10-byte file, -12 from FILE_END gives 10 - 12 = -2: the position returns to here and the
  // call fails with ERROR_NEGATIVE_SEEK. A target past the end is accepted and does not lengthen
  // the file by itself.
  if (__builtin_add_overflow(int64_t(base), distance.QuadPart, &target) || target < 0) {
    ::lseek(fd, here, SEEK_SET);
    return fail(ERROR_NEGATIVE_SEEK);
  }
  if (::lseek(fd, off_t(target), SEEK_SET) < 0) return fail(hostError(errno));
  // Callers' slots need not be aligned (a forwarded call's lie in shared blocks).
  if (newPosition != nullptr) std::memcpy(&newPosition->QuadPart, &target, sizeof target);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  if (size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(hostError(errno));
  const int64_t bytes = status.st_size;
  std::memcpy(&size->QuadPart, &bytes, sizeof bytes);
  return TRUE;
}

// Cuts or extends the file to the current position; an extended part reads as zeros.
BOOL SetEndOfFile(HANDLE file) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0 || ::ftruncate(fd, here) != 0) return fail(hostError(errno));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
  std::string relative;
  if (fileName != nullptr && *fileName == 0) return fail(ERROR_PATH_NOT_FOUND);
  if (fileName == nullptr || !win32::pathBelowRoot(fileName, &relative)) return fail(ERROR_ACCESS_DENIED);
  const std::string rootDirectory = win32::fileRoot();
  if (rootDirectory.empty()) return fail(ERROR_PATH_NOT_FOUND);
  // unlinkat tells case apart, so the whole path is put in host spelling before it is split.
  relative = inHostCase(rootDirectory, relative);
  // The folder is opened beneath the root, the last component removed in it.
  const size_t slash = relative.rfind('/');
  // "a/b.txt" splits into folder "a" and leaf "b.txt"; a name without a slash is removed from the
  // root, ".".
  const std::string folder = slash == std::string::npos ? "." : relative.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const int directory = openBeneath(rootDirectory, folder, O_DIRECTORY | O_PATH);
  if (directory < 0) return fail(hostError(errno));
  // unlinkat has no flag to stay beneath a directory, so it gets a folder already opened under
  // that rule and a leaf without slashes. It removes a link itself, not what the link points to,
  // and with flags 0 it does not remove directories.
  const int removed = ::unlinkat(directory, leaf.c_str(), 0);
  const int error = errno;
  ::close(directory);
  if (removed != 0) return fail(hostError(error));
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
  LARGE_INTEGER move{};
  // With a high half, the low half counts as unsigned: high -1 and low -16 join to -16, while high
  // 0 and low -16 mean 4294967280. Without one, distance is a signed 32-bit move.
  move.QuadPart = distanceHigh != nullptr ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                                          : int64_t(distance);
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(file, move, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) *distanceHigh = LONG(uint64_t(position.QuadPart) >> 32);
  // A position whose low half is 0xFFFFFFFF looks like INVALID_SET_FILE_POINTER. The caller tells
  // them apart by the last error, which SetFilePointerEx has set to ERROR_SUCCESS.
  return DWORD(uint64_t(position.QuadPart));
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
  return DWORD(uint64_t(size.QuadPart));
}

DWORD GetFileType(HANDLE file) {
  if (fdOf(file) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return FILE_TYPE_DISK;
}

BOOL GetFileInformationByHandle(HANDLE file, LPVOID information) {
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  if (information == nullptr) return fail(ERROR_NOACCESS);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(hostError(errno));
  BY_HANDLE_FILE_INFORMATION record{};
  record.dwFileAttributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  record.ftCreationTime = win32::fileTimeOf(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
  record.ftLastAccessTime = win32::fileTimeOf(status.st_atim.tv_sec, status.st_atim.tv_nsec);
  record.ftLastWriteTime = win32::fileTimeOf(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  record.dwVolumeSerialNumber = win32::kVolumeSerialNumber;
  record.nFileSizeHigh = DWORD(uint64_t(status.st_size) >> 32);
  record.nFileSizeLow = DWORD(uint64_t(status.st_size));
  record.nNumberOfLinks = DWORD(status.st_nlink);
  // The inode number serves as the file index, so two handles to the same host file report the
  // same one.
  record.nFileIndexHigh = DWORD(uint64_t(status.st_ino) >> 32);
  record.nFileIndexLow = DWORD(uint64_t(status.st_ino));
  // The record is built locally and copied bytewise, so the caller's buffer needs no particular
  // alignment and stays untouched on failure.
  std::memcpy(information, &record, sizeof record);
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, DWORD infoClass, LPVOID information, DWORD size) {
  constexpr DWORD kFileBasicInfo = 0, kFileStandardInfo = 1;
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(hostError(errno));
  if (infoClass == kFileBasicInfo) {
    struct {
      FILETIME creation, access, write, change;
      DWORD attributes, padding;
    } basic{};
    // Four 8-byte times and two 4-byte fields; the padding is spelled out to make up the 40 bytes
    // callers expect.
    static_assert(sizeof basic == 40);
    if (size < sizeof basic) return fail(ERROR_BAD_LENGTH);
    if (information == nullptr) return fail(ERROR_NOACCESS);
    basic.creation = win32::fileTimeOf(status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
    basic.access = win32::fileTimeOf(status.st_atim.tv_sec, status.st_atim.tv_nsec);
    basic.write = win32::fileTimeOf(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    basic.change = basic.write;
    basic.attributes = S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    std::memcpy(information, &basic, sizeof basic);
    return TRUE;
  }
  if (infoClass == kFileStandardInfo) {
    struct {
      int64_t allocation, endOfFile;
      DWORD links;
      uint8_t deletePending, directory, padding[2];
    } standard{};
    static_assert(sizeof standard == 24);
    if (size < sizeof standard) return fail(ERROR_BAD_LENGTH);
    if (information == nullptr) return fail(ERROR_NOACCESS);
    // Linux counts st_blocks in units of 512 bytes whatever the file system's block size: a
    // 100-byte file holding 8 blocks reports 4096 allocated and 100 as its end.
    standard.allocation = int64_t(status.st_blocks) * 512;
    standard.endOfFile = status.st_size;
    standard.links = DWORD(status.st_nlink);
    standard.directory = S_ISDIR(status.st_mode) ? 1 : 0;
    std::memcpy(information, &standard, sizeof standard);
    return TRUE;
  }
  return fail(ERROR_INVALID_PARAMETER);
}

// Takes the new length from the buffer and leaves the file position where it was, whereas
// SetEndOfFile takes the length from the position.
BOOL SetFileInformationByHandle(HANDLE file, DWORD infoClass, LPVOID information, DWORD size) {
  constexpr DWORD kFileEndOfFileInfo = 6;
  const int fd = fdOf(file);
  if (fd < 0) return fail(ERROR_INVALID_HANDLE);
  if (infoClass != kFileEndOfFileInfo) return fail(ERROR_INVALID_PARAMETER);
  int64_t end = 0;
  if (size < sizeof end) return fail(ERROR_BAD_LENGTH);
  if (information == nullptr) return fail(ERROR_NOACCESS);
  std::memcpy(&end, information, sizeof end);
  if (end < 0) return fail(ERROR_INVALID_PARAMETER);
  if (::ftruncate(fd, off_t(end)) != 0) return fail(hostError(errno));
  return TRUE;
}

namespace win32 {

// The casts drop the signatures, so the compiler cannot check that a function fits the way callers
// use the name it is listed under.
ModuleExports fileExports() {
  return {
      {"CreateFileA", reinterpret_cast<void*>(&CreateFileA)},
      {"ReadFile", reinterpret_cast<void*>(&ReadFile)},
      {"WriteFile", reinterpret_cast<void*>(&WriteFile)},
      {"SetFilePointer", reinterpret_cast<void*>(&SetFilePointer)},
      {"SetFilePointerEx", reinterpret_cast<void*>(&SetFilePointerEx)},
      {"GetFileSize", reinterpret_cast<void*>(&GetFileSize)},
      {"GetFileSizeEx", reinterpret_cast<void*>(&GetFileSizeEx)},
      {"GetFileType", reinterpret_cast<void*>(&GetFileType)},
      {"GetFileInformationByHandle", reinterpret_cast<void*>(&GetFileInformationByHandle)},
      {"GetFileInformationByHandleEx", reinterpret_cast<void*>(&GetFileInformationByHandleEx)},
      {"SetFileInformationByHandle", reinterpret_cast<void*>(&SetFileInformationByHandle)},
      {"SetEndOfFile", reinterpret_cast<void*>(&SetEndOfFile)},
      {"DeviceIoControl", reinterpret_cast<void*>(&DeviceIoControl)},
      {"CloseHandle", reinterpret_cast<void*>(&CloseHandle)},
      {"DeleteFileA", reinterpret_cast<void*>(&DeleteFileA)},
  };
}

}  // namespace win32
