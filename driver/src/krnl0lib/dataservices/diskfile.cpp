/*
 * Implements a file on a FileSystem: open attaches to the file system, finds or creates the path's
 * node and claims it for this object alone. Reads and writes then go through that node, with
 * position and size kept here and operationLock letting one operation run at a time. close gives
 * the node back, and closeAndRemove also deletes it; after either, node is null and further
 * transfers fail with QXERROR_FILE.
 */
#include "krnl0lib/dataservices/diskfile.h"

#include "cpl/errorreport.h"
#include "cpl/filepath.h"
#include "hw/percpu.h"
#include "kassert.h"
#include "kernel/task.h"
#include "krnl0lib/dataservices/fileapi.h"
#include "krnl0lib/dataservices/krnlfile.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/diskfile";
constexpr int32_t kWaitForever = 0;
constexpr int32_t kDirectoryNotFound = qxErrorCode(QXERROR_FILE_NOT_FOUND, 1);

// Holds the mutex for a scope. The request can fail, so users must check code() before touching
// guarded state; the destructor releases only what was obtained.
class _Turn {
 public:
  explicit _Turn(TaskMutex& mutex) : mutex_(mutex), code_(mutex.request(kWaitForever)) {}
  ~_Turn() {
    if (code_ == 0) mutex_.release();
  }
  int32_t code() const { return code_; }

 private:
  TaskMutex& mutex_;
  int32_t code_;
};

// The node of the path's file in fs.
int32_t _findOrCreate(FileSystem* fs, const FilePath& parsed, uint32_t mode, FileNode** out) {
  // The lookup and the creation must happen under one hold of the mutex, or two opens could both
  // miss the name and create it.
  QX_ASSERT(fs->mutex.owner() != nullptr && fs->mutex.owner() == Task::current());
  DirectoryNode* dir = fs->root();
  if (dir == nullptr) return _reportError(kDirectoryNotFound, "Directory not found", kSource, __LINE__);
  // For "a/b/c.txt" this walks a, then b. Missing directories are an error even with
  // QX_FILE_CREATE; only the file itself is created.
  for (const _string<char>& component : parsed.components) {
    auto* next = static_cast<DirectoryNode*>(dir->child(component.c_str(), true));
    if (next == nullptr) return _reportError(kDirectoryNotFound, "Directory not found", kSource, __LINE__);
    dir = next;
  }
  const _string<char> name = parsed.fileName();
  auto* node = static_cast<FileNode*>(dir->child(name.c_str(), false));
  if (node == nullptr) {
    if ((mode & QX_FILE_CREATE) == 0) return _reportError(QXERROR_FILE_NOT_FOUND, "File not found", kSource, __LINE__);
    FileNode* made = nullptr;
    if (int32_t code = fs->createFile(dir, &made, name.c_str(), 0))
      return _reportError(code, "Could not create file node", kSource, __LINE__);
    if (int32_t code = fs->flush(made)) {
      // Undoes the creation: the node leaves its directory first, then the reference from
      // createFile is dropped.
      fs->removeNode(made);
      made->release();
      _reportError(code, "Failed to flush file node", kSource, __LINE__);
      return _reportError(code, "Could not create file node", kSource, __LINE__);
    }
    node = made;
  } else {
    // QX_FILE_CREATE alone demands a new file; together with QX_FILE_OPEN it accepts an existing
    // one.
    if ((mode & (QX_FILE_CREATE | QX_FILE_OPEN)) == QX_FILE_CREATE)
      return _reportError(QXERROR_FILE_EXISTS, "File already exists", kSource, __LINE__);
    // A found node needs a reference of its own, while a created one already carries it; both
    // paths thus end with one reference for the caller.
    node->addReference();
  }
  // The exchange tests and sets the mark in one step, so of two opens only one sees 0. The loser
  // returns its reference and leaves the mark to the holder.
  if (__atomic_exchange_n(&node->inUse, uint8_t(1), __ATOMIC_SEQ_CST) != 0) {
    node->release();
    return _reportError(QXERROR_FILE_IN_USE, "File already used", kSource, __LINE__);
  }
  *out = node;
  return 0;
}

// A path only names something inside the file system: no root, drive or
// server, no "." or ".." and a file name.
bool _insideFileSystem(const FilePath& parsed) {
  if (!parsed.root.isEmpty()) return false;
  for (const _string<char>& component : parsed.components) {
    if (component == "." || component == "..") return false;
  }
  const _string<char> name = parsed.fileName();
  return !name.isEmpty() && name != "." && name != "..";
}

}  // namespace

int32_t _openFileNode(FileSystem* fs, const _string<char>& path, uint32_t mode, FileNode** out) {
  *out = nullptr;
  if (int32_t code = fs->load(0)) return _reportError(code, "Failed to load filesystem", kSource, __LINE__);
  FilePath parsed;
  parsed.parse(path.c_str(), nullptr);
  if (!_insideFileSystem(parsed)) return _reportError(QXERROR_FILE_NOT_FOUND, "File not found", kSource, __LINE__);
  if (int32_t code = fs->mutex.request(kWaitForever)) return code;
  const int32_t code = _findOrCreate(fs, parsed, mode, out);
  fs->mutex.release();
  return code;
}

DiskFile::DiskFile(const _string<char>& path, uint32_t mode)
    : path(path), writable((mode & QX_FILE_WRITE) != 0), readable((mode & QX_FILE_READ) != 0), mode(mode) {}

DiskFile::~DiskFile() {
  // Out of task context (a process that ends with the file open) the close
  // cannot take the file system's mutex: the node is then only marked free,
  // so a later open finds it again.
  if (node != nullptr && (_executionLevel() != kLevelTask || close(false) != 0)) fileSystem->partition.close(node);
  // A close that succeeded has already released the node and cleared the pointer, so this runs
  // only after the fallback above.
  if (node != nullptr) node->release();
  node = nullptr;
  operationLock.close();
}

int32_t DiskFile::open(FileSystem* fs) {
  // Even a refused attach leaves fileSystem set and referenced; the base class destructor detaches
  // it.
  if (!attach(fs)) return _reportError(QXERROR_ACCESS_FAILED, "Failed to attach to filesystem", kSource, __LINE__);
  FileNode* opened = nullptr;
  if (int32_t code = _openFileNode(fs, path, mode, &opened))
    return _reportError(code, "Could not open file", kSource, __LINE__);
  // Stored before the truncation, so that close can give the node back if setSize fails.
  node = opened;
  if ((mode & QX_FILE_TRUNCATE) != 0) {
    if (int32_t code = fs->setSize(node, 0)) {
      close(false);
      return _reportError(code, "Could not open file", kSource, __LINE__);
    }
  }
  size = node->size();
  // Appending only sets the starting position; a later seek moves it as in any other mode.
  if ((mode & QX_FILE_APPEND) != 0 && size >= 0) position = size;
  return 0;
}

int32_t DiskFile::_readAt(int64_t at, void* buffer, uint32_t length, uint32_t* pDone, bool reportEnd) {
  if (readable == 0) return _reportError(QXERROR_ACCESS_FAILED, "File not opened for read access", kSource, __LINE__);
  if (node == nullptr) return QXERROR_FILE;
  // Reading at the exact end is an error, not a read of 0 bytes. read reports it, while readAt
  // just returns the code.
  if (at < 0 || at >= size) {
    return reportEnd ? _reportError(QXERROR_FILE, "Failed to read file content", kSource, __LINE__) : QXERROR_FILE;
  }
  const uint32_t count = uint32_t(_transferCount(at, length, size));
  uint32_t done = 0;
  if (int32_t code = fileSystem->read(node, at, buffer, count, &done))
    return _reportError(code, "Failed to read file content", kSource, __LINE__);
  if (pDone != nullptr) *pDone = done;
  return 0;
}

int32_t DiskFile::_writeAt(int64_t at, const void* buffer, uint32_t length, uint32_t* pDone) {
  if (writable == 0) return _reportError(QXERROR_ACCESS_FAILED, "File not opened for write access", kSource, __LINE__);
  if (node == nullptr) return QXERROR_FILE;
  uint32_t done = 0;
  if (int32_t code = fileSystem->write(node, at, buffer, length, &done))
    return _reportError(code, "Failed to write file content", kSource, __LINE__);
  // The size only grows here: with size 100, 50 bytes written at 80 make it 130, and 10 bytes at
  // 20 leave it at 100.
  if (at + int64_t(done) > size) size = at + int64_t(done);
  if (pDone != nullptr) *pDone = done;
  return 0;
}

int32_t DiskFile::read(void* buffer, uint32_t length, uint32_t* pDone) {
  _Turn turn(operationLock);
  if (turn.code() != 0) return turn.code();
  // _readAt sets its count only on success, so after a failed read the caller gets 0 and the
  // position stays.
  uint32_t done = 0;
  const int32_t code = _readAt(position, buffer, length, &done, true);
  if (code == 0) position += done;
  if (pDone != nullptr) *pDone = done;
  return code;
}

int32_t DiskFile::readAt(int64_t at, void* buffer, uint32_t length, uint32_t* pDone) {
  _Turn turn(operationLock);
  if (turn.code() != 0) return turn.code();
  return _readAt(at, buffer, length, pDone, false);
}

int32_t DiskFile::write(const void* buffer, uint32_t length, uint32_t* pDone) {
  _Turn turn(operationLock);
  if (turn.code() != 0) return turn.code();
  uint32_t done = 0;
  const int32_t code = _writeAt(position, buffer, length, &done);
  if (code == 0) position += done;
  if (pDone != nullptr) *pDone = done;
  return code;
}

int32_t DiskFile::writeAt(int64_t at, const void* buffer, uint32_t length, uint32_t* pDone) {
  _Turn turn(operationLock);
  if (turn.code() != 0) return turn.code();
  return _writeAt(at, buffer, length, pDone);
}

int64_t DiskFile::seek(int64_t offset, int32_t seekMode) {
  _Turn turn(operationLock);
  if (turn.code() != 0) return -1;
  const int64_t target = _seekTarget(position, size, offset, seekMode);
  // A refused target leaves the position where it was.
  if (target < 0) return -1;
  position = target;
  return target;
}

int32_t DiskFile::close(bool cut) {
  if (node == nullptr) return 0;
  // Cutting ends the file at the current position: with size 100 and position 40, 40 bytes remain.
  if (cut) {
    if (writable == 0)
      return _reportError(QXERROR_ACCESS_FAILED, "File not opened for write access", kSource, __LINE__);
    if (int32_t code = fileSystem->setSize(node, position))
      return _reportError(code, "Failed to truncate file", kSource, __LINE__);
    size = position;
  }
  // If this fails the node stays held, so the close can be tried again or left to the destructor.
  if (int32_t code = fileSystem->close(node)) return _reportError(code, "Failed to close file", kSource, __LINE__);
  node->release();
  node = nullptr;
  return 0;
}

int32_t DiskFile::closeAndRemove() {
  if (node == nullptr) return 0;
  if (writable == 0) return _reportError(QXERROR_ACCESS_FAILED, "File not opened for write access", kSource, __LINE__);
  fileSystem->discard(node);
  // On failure the node is still held and marked in use, and the destructor will close it.
  if (int32_t code = fileSystem->removeNode(node))
    return _reportError(code, "Failed to close and remove file", kSource, __LINE__);
  // The removed node is no longer in any directory: its in-use mark goes
  // with it.
  fileSystem->partition.close(node);
  node->release();
  node = nullptr;
  return 0;
}

}  // namespace QXC
