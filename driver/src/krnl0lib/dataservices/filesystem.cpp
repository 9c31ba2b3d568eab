/*
 * Runs each partition file-system operation under the file system's mutex and turns its result
 * into a result code. Creating and removing nodes also change a directory's children, so they take
 * directoryMutex as well, in the order mutex, then directoryMutex; the reverse order elsewhere
 * could deadlock.
 */
#include "krnl0lib/dataservices/filesystem.h"

#include "qxerror.h"

namespace QXC {

namespace {

constexpr int32_t kWaitForever = 0;

// The tree and the files' bytes are one structure (a flush reads every
// file): each operation runs under the file system's mutex, which lookups
// already hold (it is recursive).
template <typename Work>
int32_t _under(TaskMutex& mutex, Work&& work) {
  // When the lock is not obtained, work does not run and the lock's code is returned in place of
  // its result.
  if (int32_t code = mutex.request(kWaitForever)) return code;
  const int32_t code = work();
  mutex.release();
  return code;
}

}  // namespace

int32_t _fileSystemCode(int32_t result) {
  switch (result) {
    case disk::kOk: return 0;
    case disk::kBadImage: return QXERROR_BAD_VALUE;
    case disk::kNoSpace: return QXERROR_BUFFER_FULL;
    case disk::kBadArgument: return QXERROR_BAD_PARAMETER;
    // A result without a case of its own counts as a transfer error.
    default: return QXERROR_TRANSFER;
  }
}

FileSystem::~FileSystem() {
  mutex.close();
  directoryMutex.close();
}

int32_t FileSystem::load(int32_t) {
  return _under(mutex, [&] { return _fileSystemCode(partition.load()); });
}

int32_t FileSystem::createFile(DirectoryNode* dir, FileNode** out, const char* name, int32_t) {
  return _under(mutex, [&] {
    return _under(directoryMutex, [&] { return _fileSystemCode(partition.createFile(dir, name, out)); });
  });
}

// The directory is not looked at: the whole partition is flushed, as in the overload for files.
int32_t FileSystem::flush(DirectoryNode*) {
  return _under(mutex, [&] { return _fileSystemCode(partition.flush()); });
}

int32_t FileSystem::removeNode(disk::Node* node) {
  return _under(mutex, [&] {
    return _under(directoryMutex, [&] {
      const int32_t code = _fileSystemCode(partition.unlink(node));
      // The image is written only after a successful unlink. A failed flush is reported, but the
      // node is unlinked by then.
      return code != 0 ? code : _fileSystemCode(partition.flush());
    });
  });
}

int32_t FileSystem::read(FileNode* file, int64_t position, void* buffer, uint32_t length, uint32_t* pDone) {
  return _under(mutex, [&] { return _fileSystemCode(partition.read(file, position, buffer, length, pDone)); });
}

int32_t FileSystem::write(FileNode* file, int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) {
  return _under(mutex, [&] { return _fileSystemCode(partition.write(file, position, buffer, length, pDone)); });
}

int32_t FileSystem::setSize(FileNode* file, int64_t size) {
  return _under(mutex, [&] { return _fileSystemCode(partition.setSize(file, size)); });
}

int32_t FileSystem::close(FileNode* file) {
  // What the file changed reaches the image with its close.
  return _under(mutex, [&] {
    const int32_t code = _fileSystemCode(partition.flush());
    // Closed only once the flush succeeded, so after a failure the caller still has an open file
    // and can try again.
    if (code == 0) partition.close(file);
    return code;
  });
}

int32_t FileSystem::flush(FileNode*) {
  return _under(mutex, [&] { return _fileSystemCode(partition.flush()); });
}

// Unlike close, this writes nothing to the image; the only failure it can return is that of the
// lock.
int32_t FileSystem::discard(FileNode* file) {
  return _under(mutex, [&] {
    partition.discard(file);
    return 0;
  });
}

}  // namespace QXC
