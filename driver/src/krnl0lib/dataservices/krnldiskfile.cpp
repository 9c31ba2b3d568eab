/*
 * Puts a DiskFile behind the general file object interface. createObject makes and opens the
 * DiskFile, the transfer calls pass straight through to it, and a successful close or removal
 * drops it. From then on the object may live on with a null file, which the methods test first.
 */
#include "krnl0lib/dataservices/krnldiskfile.h"

#include "qxerror.h"

namespace QXC {

KrnlDiskFile::KrnlDiskFile(int32_t type, const _string<char>& name, uint32_t flags, const char* path,
                           FileSystem* fileSystem, uint32_t mode, int64_t maxSize)
    : KrnlFile(type, name, flags), path(path), fileSystem(fileSystem), mode(mode), maxSize(maxSize) {
  // Keeps the file system alive for as long as this object exists, even after its partition handle
  // is closed.
  fileSystem->addReference();
}

KrnlDiskFile::~KrnlDiskFile() {
  // The file goes before the file system it was opened on.
  _dropFile();
  fileSystem->release();
}

void KrnlDiskFile::_dropFile() {
  if (file != nullptr) file->release();
  file = nullptr;
}

int32_t KrnlDiskFile::createObject() {
  file = new DiskFile(path, mode);
  if (int32_t code = file->open(fileSystem)) {
    // A file that failed to open is dropped, so a non-null file means an opened one.
    _dropFile();
    return code;
  }
  return 0;
}

int32_t KrnlDiskFile::close(bool cutAtPosition) {
  // Closing again after a successful close does nothing and returns 0.
  if (file == nullptr) return 0;
  // A failed close keeps the file open.
  if (int32_t code = file->close(cutAtPosition)) return code;
  _dropFile();
  return 0;
}

int32_t KrnlDiskFile::closeAndRemove() {
  if (file == nullptr) return 0;
  if (int32_t code = file->closeAndRemove()) return code;
  _dropFile();
  return 0;
}

int32_t KrnlDiskFile::read(void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  return file != nullptr ? file->read(buffer, length, pDone) : QXERROR_FILE;
}

int32_t KrnlDiskFile::write(const void* buffer, uint32_t length, uint32_t* pDone, uint32_t) {
  return file != nullptr ? file->write(buffer, length, pDone) : QXERROR_FILE;
}

int32_t KrnlDiskFile::readAt(int64_t position, void* buffer, uint32_t length, uint32_t* pDone) {
  return file != nullptr ? file->readAt(position, buffer, length, pDone) : QXERROR_FILE;
}

int32_t KrnlDiskFile::writeAt(int64_t position, const void* buffer, uint32_t length, uint32_t* pDone) {
  return file != nullptr ? file->writeAt(position, buffer, length, pDone) : QXERROR_FILE;
}

int64_t KrnlDiskFile::seek(int64_t offset, int32_t seekMode, uint32_t) {
  // The result is a position, so a closed file is reported as -1 and not by an error code.
  return file != nullptr ? file->seek(offset, seekMode) : -1;
}

int64_t KrnlDiskFile::getSize(uint32_t) { return file != nullptr ? file->size : -1; }

}  // namespace QXC
