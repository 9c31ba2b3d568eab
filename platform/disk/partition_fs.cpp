/*
 * Keeps a small file system in one image: load() reads the whole tree, file contents included,
 * into memory, later calls change only that memory, and flush() lays it all out again. The image
 * holds a header, a table of fixed-size records and then the files' bytes, with numbers stored
 * little-endian. load() must succeed before nodes can be created or flushed; format() writes an
 * empty tree for it to find. A directory holds a reference to each child, and space checks measure
 * the tree as flush() would pack it.
 */
#include "disk/partition_fs.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disk {

namespace {

constexpr uint8_t kMagic[8] = {'O', 'R', 'V', 'F', 'S', 1, 0, 0};
constexpr uint8_t kKindDirectory = 1;
constexpr uint8_t kKindFile = 2;

// One table record in decoded form. The name has no terminator, and nameLength may exceed kMaxName
// until _parse has checked it.
struct Record {
  uint32_t parent;
  uint8_t kind;
  uint8_t nameLength;
  uint64_t dataOffset;
  uint64_t size;
  char name[PartitionFs::kMaxName];
};

// Built byte by byte, so host byte order and alignment don't matter: bytes 01 02 00 00 give 1 + 2
// * 256 = 513.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}

// Checks nothing: p must point at a full record, and the caller judges the values. Bytes 6 and 7
// are skipped.
Record decode(const uint8_t* p) {
  Record r{};
  r.parent = get32(p);
  r.kind = p[4];
  r.nameLength = p[5];
  r.dataOffset = get64(p + 8);
  r.size = get64(p + 16);
  std::memcpy(r.name, p + 24, PartitionFs::kMaxName);
  return r;
}

// Every node in table order: a parent before its children.
void collect(Directory* dir, std::vector<Node*>& order) {
  // All children go in first, then each subdirectory's subtree: a root with directories a (holding
  // x) and b (holding y) gives a, b, x, y. flush relies on this order to find a parent's record
  // number before its children need it.
  for (Node* child : dir->children) {
    order.push_back(child);
  }
  const size_t end = order.size();
  // Walks by index because the recursive calls append to order and may move its storage; end is
  // fixed beforehand so that only this directory's own children are visited.
  for (size_t i = end - dir->children.size(); i < end; ++i) {
    if (order[i]->isDirectory) collect(static_cast<Directory*>(order[i]), order);
  }
}

}  // namespace

bool validName(const std::string& name) {
  // The empty name is kept for the root record, and the length limit is what fits in a record's
  // name field.
  if (name.empty() || name.size() > PartitionFs::kMaxName || name == "." || name == "..") return false;
  for (char c : name) {
    // A std::string can hold a zero byte in its middle, so that is refused along with the path
    // separators.
    if (c == 0 || c == '/' || c == '\\') return false;
  }
  return true;
}

// ---- images ---------------------------------------------------------------------

bool MemoryImage::read(uint64_t offset, void* buffer, uint64_t length) {
  // The offset is tested first so that size_ - offset cannot wrap, and no sum is formed that could
  // overflow. With size 100 and offset 90, a length of 10 passes and 20 fails.
  if (offset > size_ || length > size_ - offset) return false;
  std::memcpy(buffer, bytes_ + offset, length);
  return true;
}

bool MemoryImage::write(uint64_t offset, const void* buffer, uint64_t length) {
  if (offset > size_ || length > size_ - offset) return false;
  std::memcpy(bytes_ + offset, buffer, length);
  return true;
}

HostFileImage::HostFileImage(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat info {};
  // The size is taken once, here; the bounds checks in read and write go by it afterwards.
  if (fd_ >= 0 && ::fstat(fd_, &info) == 0) size_ = uint64_t(info.st_size);
}

HostFileImage::~HostFileImage() {
  if (fd_ >= 0) ::close(fd_);
}

bool HostFileImage::read(uint64_t offset, void* buffer, uint64_t length) {
  if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
  auto* at = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // pread may return fewer bytes than asked, hence the loop. Zero means the file ended early,
    // which counts as failure and also keeps the loop from spinning.
    const ssize_t got = ::pread(fd_, at, length, off_t(offset));
    if (got <= 0) return false;
    at += got;
    offset += uint64_t(got);
    length -= uint64_t(got);
  }
  return true;
}

bool HostFileImage::write(uint64_t offset, const void* buffer, uint64_t length) {
  if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
  auto* at = static_cast<const uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t put = ::pwrite(fd_, at, length, off_t(offset));
    if (put <= 0) return false;
    at += put;
    offset += uint64_t(put);
    length -= uint64_t(put);
  }
  return true;
}

// ---- the tree ---------------------------------------------------------------------

Directory::~Directory() {
  for (Node* child : children) {
    // Someone else may still hold a reference to the child, so its parent pointer is cleared
    // before this directory goes away. A later unlink of that child then returns kBadArgument.
    child->parent = nullptr;
    child->release();
  }
}

Node* Directory::child(const std::string& wanted, bool directory) const {
  for (Node* c : children) {
    // Kind is part of the match, so a file and a directory of the same name can sit side by side.
    if ((c->isDirectory != 0) == directory && c->name == wanted) return c;
  }
  return nullptr;
}

PartitionFs::PartitionFs(PartitionImage* image) : image_(image) {}

PartitionFs::~PartitionFs() {
  if (root_ != nullptr) root_->release();
}

int32_t PartitionFs::format(PartitionImage* image) {
  // The zero fill supplies the rest of the root record: an empty name, no size and no offset.
  // Bytes beyond this one record are left as they were.
  uint8_t head[kHeaderSize + kRecordSize] = {};
  if (image->size() < sizeof head) return kNoSpace;
  std::memcpy(head, kMagic, sizeof kMagic);
  put64(head + 8, image->size());
  put32(head + 16, 1);
  put32(head + 20, kHeaderSize);
  uint8_t* root = head + kHeaderSize;
  put32(root, kNoParent);
  root[4] = kKindDirectory;
  return image->write(0, head, sizeof head) ? kOk : kIoFailed;
}

int32_t PartitionFs::load() {
  // A second call keeps the tree in memory, with its unflushed changes, instead of reading the
  // image again.
  if (root_ != nullptr) return kOk;
  return _parse();
}

int32_t PartitionFs::_parse() {
  const uint64_t imageSize = image_->size();
  uint8_t head[kHeaderSize];
  if (imageSize < kHeaderSize || !image_->read(0, head, sizeof head)) return kBadImage;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0) return kBadImage;
  // The header records the size the image was formatted or flushed with, so a truncated or
  // enlarged image is refused.
  if (get64(head + 8) != imageSize) return kBadImage;
  const uint64_t count = get32(head + 16);
  const uint64_t table = get32(head + 20);
  if (count == 0 || table < kHeaderSize || table > imageSize) return kBadImage;
  // Keeps the whole table inside the image, which also bounds the allocation below by the image's
  // size.
  if (count > (imageSize - table) / kRecordSize) return kBadImage;
  const uint64_t dataStart = table + count * kRecordSize;

  std::vector<uint8_t> raw(count * kRecordSize);
  if (!image_->read(table, raw.data(), raw.size())) return kBadImage;
  // nodes[i] is the node made from record i, so a record's parent field indexes it directly.
  std::vector<Node*> nodes(count, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  // Every node made so far hangs below the root: releasing it frees them.
  auto fail = [&] {
    if (nodes[0] != nullptr) nodes[0]->release();
    return kBadImage;
  };
  for (uint64_t i = 0; i < count; ++i) {
    const Record r = decode(&raw[i * kRecordSize]);
    if (r.nameLength > kMaxName) return fail();
    const std::string name(r.name, r.nameLength);
    if (i == 0) {
      if (r.parent != kNoParent || r.kind != kKindDirectory || r.nameLength != 0) return fail();
      nodes[0] = new Directory();
      continue;
    }
    // A parent comes before its children: the table cannot hold a cycle.
    if (r.parent >= i || !nodes[r.parent]->isDirectory || !validName(name)) return fail();
    auto* dir = static_cast<Directory*>(nodes[r.parent]);
    if (r.kind == kKindDirectory) {
      if (r.size != 0 || dir->child(name, true) != nullptr) return fail();
      nodes[i] = new Directory();
    } else if (r.kind == kKindFile) {
      if (dir->child(name, false) != nullptr) return fail();
      // An empty file has no bytes, so its offset means nothing.
      if (r.size != 0 &&
          (r.dataOffset < dataStart || r.dataOffset > imageSize || r.size > imageSize - r.dataOffset))
        return fail();
      auto* file = new File();
      file->data.resize(r.size);
      if (r.size != 0 && !image_->read(r.dataOffset, file->data.data(), r.size)) {
        // The file isn't linked into the tree yet, so releasing the root would not free it.
        delete file;
        return fail();
      }
      if (r.size != 0) extents.emplace_back(r.dataOffset, r.size);
      nodes[i] = file;
    } else {
      return fail();
    }
    nodes[i]->name = name;
    nodes[i]->parent = dir;
    dir->children.push_back(nodes[i]);
    ++dir->childCount;
  }
  // Files' bytes never overlap: no image makes one byte count twice.
  std::sort(extents.begin(), extents.end());
  // Sorted by offset, only neighbours need comparing. Extents (1000, 50) and (1040, 10) clash
  // because 1040 < 1050; a second one starting at 1050 would pass.
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].first < extents[i - 1].first + extents[i - 1].second) {
      nodes[0]->release();
      return kBadImage;
    }
  }
  root_ = static_cast<Directory*>(nodes[0]);
  return kOk;
}

uint64_t PartitionFs::imageBytes() const {
  if (root_ == nullptr) return 0;
  std::vector<Node*> order;
  collect(root_, order);
  // The extra record is the root's, which collect leaves out.
  uint64_t bytes = kHeaderSize + (order.size() + 1) * kRecordSize;
  for (Node* n : order) {
    if (!n->isDirectory) bytes += static_cast<File*>(n)->data.size();
  }
  return bytes;
}

bool PartitionFs::_fits(uint64_t extraBytes) const {
  const uint64_t used = imageBytes();
  // The first test keeps the subtraction from wrapping when the tree already needs more than the
  // image holds.
  return used <= image_->size() && extraBytes <= image_->size() - used;
}

int32_t PartitionFs::createFile(Directory* dir, const std::string& name, File** out) {
  *out = nullptr;
  if (root_ == nullptr || dir == nullptr || !validName(name) || dir->child(name, false) != nullptr) return kBadArgument;
  // A new empty file costs one record; its bytes are charged later by write or setSize.
  if (!_fits(kRecordSize)) return kNoSpace;
  auto* file = new File();
  file->name = name;
  file->parent = dir;
  dir->children.push_back(file);
  ++dir->childCount;
  dir->dirty = 1;
  // A second reference, for the caller, beside the one the tree holds: the file survives an unlink
  // until the caller releases it.
  file->addReference();
  *out = file;
  return kOk;
}

int32_t PartitionFs::createDirectory(Directory* dir, const std::string& name, Directory** out) {
  *out = nullptr;
  if (root_ == nullptr || dir == nullptr || !validName(name) || dir->child(name, true) != nullptr) return kBadArgument;
  if (!_fits(kRecordSize)) return kNoSpace;
  // Unlike createFile, no reference is added for the caller: the pointer handed out rests on the
  // tree's own.
  auto* made = new Directory();
  made->name = name;
  made->parent = dir;
  dir->children.push_back(made);
  ++dir->childCount;
  dir->dirty = 1;
  *out = made;
  return kOk;
}

int32_t PartitionFs::unlink(Node* node) {
  Directory* dir = node != nullptr ? node->parent : nullptr;
  // The root and nodes already unlinked have no parent, so both end here.
  if (dir == nullptr) return kBadArgument;
  auto at = std::find(dir->children.begin(), dir->children.end(), node);
  if (at == dir->children.end()) return kBadArgument;
  dir->children.erase(at);
  --dir->childCount;
  dir->dirty = 1;
  node->parent = nullptr;
  // Drops the tree's reference. A directory need not be empty: when its last reference goes, its
  // destructor releases the children.
  node->release();
  return kOk;
}

int32_t PartitionFs::flush() {
  if (root_ == nullptr) return kBadArgument;
  std::vector<Node*> order;
  collect(root_, order);
  const uint64_t count = order.size() + 1;
  const uint64_t bytes = imageBytes();
  // Both the header's count and a record's parent number are 32-bit fields.
  if (bytes > image_->size() || count > 0xFFFFFFFFu) return kNoSpace;
  std::vector<uint8_t> out(kHeaderSize + count * kRecordSize, 0);
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  put64(&out[8], image_->size());
  put32(&out[16], uint32_t(count));
  put32(&out[20], kHeaderSize);
  put32(&out[kHeaderSize], kNoParent);
  out[kHeaderSize + 4] = kKindDirectory;
  // Position in index equals record number, with the root at 0.
  std::vector<Node*> index{root_};
  index.insert(index.end(), order.begin(), order.end());
  uint64_t data = out.size();
  for (uint64_t i = 1; i < count; ++i) {
    Node* n = index[i];
    uint8_t* r = &out[kHeaderSize + i * kRecordSize];
    // Searching only the first i entries is enough, as collect puts parents first.
    const uint32_t parent = uint32_t(std::find(index.begin(), index.begin() + i, n->parent) - index.begin());
    put32(r, parent);
    r[4] = n->isDirectory ? kKindDirectory : kKindFile;
    r[5] = uint8_t(n->name.size());
    std::memcpy(r + 24, n->name.data(), n->name.size());
    if (!n->isDirectory) {
      const uint64_t size = static_cast<File*>(n)->data.size();
      // Files are packed back to back after the table. If it ends at D, sizes 10, 0 and 5 get
      // offsets D, 0 and D + 10.
      put64(r + 8, size != 0 ? data : 0);
      put64(r + 16, size);
      data += size;
    }
  }
  if (!image_->write(0, out.data(), out.size())) return kIoFailed;
  for (uint64_t i = 1; i < count; ++i) {
    Node* n = index[i];
    if (n->isDirectory) {
      static_cast<Directory*>(n)->dirty = 0;
      continue;
    }
    const std::vector<uint8_t>& bytesOf = static_cast<File*>(n)->data;
    const uint64_t at = get64(&out[kHeaderSize + i * kRecordSize + 8]);
    if (!bytesOf.empty() && !image_->write(at, bytesOf.data(), bytesOf.size())) return kIoFailed;
  }
  // The loop above starts at record 1, so the root's flag is cleared separately.
  root_->dirty = 0;
  return kOk;
}

int32_t PartitionFs::read(File* file, int64_t position, void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (position < 0) return kBadArgument;
  const uint64_t size = file->data.size();
  // Reading at or past the end succeeds with zero bytes done. Near the end the count is cut: size
  // 10, position 8 and length 5 give 2 bytes.
  if (uint64_t(position) >= size) return kOk;
  const uint64_t count = std::min<uint64_t>(length, size - uint64_t(position));
  std::memcpy(buffer, file->data.data() + position, count);
  *done = uint32_t(count);
  return kOk;
}

int32_t PartitionFs::write(File* file, int64_t position, const void* buffer, uint32_t length, uint32_t* done) {
  *done = 0;
  if (position < 0) return kBadArgument;
  const uint64_t end = uint64_t(position) + length;
  if (end > file->data.size()) {
    // Only growth is charged, and a refusal leaves the file untouched.
    if (!_fits(end - file->data.size())) return kNoSpace;
    // A gap before position is filled with zeros: size 10, position 15 and length 5 give size 20
    // with bytes 10 to 14 zero.
    file->data.resize(end);
  }
  std::memcpy(file->data.data() + position, buffer, length);
  *done = length;
  return kOk;
}

int32_t PartitionFs::setSize(File* file, int64_t size) {
  if (size < 0) return kBadArgument;
  // Shrinking skips the space check; growth appends zero bytes.
  if (uint64_t(size) > file->data.size() && !_fits(uint64_t(size) - file->data.size())) return kNoSpace;
  file->data.resize(uint64_t(size));
  return kOk;
}

}  // namespace disk
