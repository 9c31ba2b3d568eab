// A small file system on a partition image: the stand-in for the file
// systems that disk files live on. The image is a header, a table of node
// records and the files' bytes; load reads it into a tree of directories and
// files (every length, offset and index checked against the image), the
// operations work on that tree, and flush writes the whole tree back.
//
// Image layout, little-endian:
//   header (64 bytes): magic "ORVFS\1\0\0", u64 image size, u32 node count,
//                      u32 node table offset, the rest zero
//   node record (64 bytes): u32 parent index (0xFFFFFFFF for the root),
//                      u8 kind (1 directory, 2 file), u8 name length,
//                      u16 zero, u64 data offset, u64 size, char name[40]
// Node 0 is the root directory; a node's parent comes before it, so the
// table is a tree. Files' bytes follow the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace disk {

// Results of the operations (0 is success).
enum : int32_t {
  kOk = 0,
  kBadImage = 1,     // the image holds no valid file system
  kNoSpace = 2,      // the tree does not fit the image
  kBadArgument = 3,  // a name or a node the operation cannot take
  kIoFailed = 4,     // the image could not be read or written
};

// Where the image lies.
class PartitionImage {
 public:
  virtual ~PartitionImage() = default;
  virtual uint64_t size() const = 0;
  virtual bool read(uint64_t offset, void* buffer, uint64_t length) = 0;
  virtual bool write(uint64_t offset, const void* buffer, uint64_t length) = 0;
};

// An image in memory owned by the caller.
class MemoryImage final : public PartitionImage {
 public:
  MemoryImage(uint8_t* bytes, uint64_t size) : bytes_(bytes), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* buffer, uint64_t length) override;
  bool write(uint64_t offset, const void* buffer, uint64_t length) override;

 private:
  uint8_t* bytes_;
  uint64_t size_;
};

// An image in a host file, read and written in place.
class HostFileImage final : public PartitionImage {
 public:
  explicit HostFileImage(const std::string& path);
  ~HostFileImage() override;
  bool isOpen() const { return fd_ >= 0; }
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, void* buffer, uint64_t length) override;
  bool write(uint64_t offset, const void* buffer, uint64_t length) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

class Directory;

// A node of the tree, reference-counted: its directory holds one reference,
// every user another.
class Node {
 public:
  virtual ~Node() = default;
  void addReference() { references.fetch_add(1); }
  void release() {
    if (references.fetch_sub(1) == 1) delete this;
  }

  std::string name;
  uint8_t isDirectory = 0;
  Directory* parent = nullptr;  // not referenced: a directory outlives its children's use
  std::atomic<int32_t> references{1};
};

class Directory final : public Node {
 public:
  Directory() { isDirectory = 1; }
  ~Directory() override;
  // The first child named name, or null.
  Node* child(const std::string& name, bool directory) const;

  std::vector<Node*> children;
  int32_t childCount = 0;
  uint8_t dirty = 0;
};

class File final : public Node {
 public:
  int64_t size() const { return int64_t(data.size()); }

  std::vector<uint8_t> data;  // cleared when the file is removed
  uint8_t inUse = 0;          // one open at a time; close clears it
};

class PartitionFs {
 public:
  // The file system of image (not owned; it must outlive the file system).
  explicit PartitionFs(PartitionImage* image);
  ~PartitionFs();
  PartitionFs(const PartitionFs&) = delete;
  PartitionFs& operator=(const PartitionFs&) = delete;

  // Writes an empty file system into image.
  static int32_t format(PartitionImage* image);

  // Reads the tree from the image the first time; later calls keep it.
  int32_t load();
  Directory* root() const { return root_; }

  // A new empty file (out referenced for the caller) or directory in dir.
  int32_t createFile(Directory* dir, const std::string& name, File** out);
  int32_t createDirectory(Directory* dir, const std::string& name, Directory** out);
  // Unlinks node from its directory and drops the directory's reference.
  int32_t unlink(Node* node);
  // Writes the whole tree to the image.
  int32_t flush();

  // File contents. A read past the end gives what is there (done 0 at or
  // beyond the end); a write past the end extends the file.
  int32_t read(File* file, int64_t position, void* buffer, uint32_t length, uint32_t* done);
  int32_t write(File* file, int64_t position, const void* buffer, uint32_t length, uint32_t* done);
  int32_t setSize(File* file, int64_t size);
  void close(File* file) { __atomic_store_n(&file->inUse, uint8_t(0), __ATOMIC_SEQ_CST); }
  void discard(File* file) { file->data.clear(); }

  // The bytes that the tree takes in an image.
  uint64_t imageBytes() const;

  static constexpr uint32_t kHeaderSize = 64;
  static constexpr uint32_t kRecordSize = 64;
  static constexpr uint32_t kMaxName = 40;
  static constexpr uint32_t kNoParent = 0xFFFFFFFFu;

 private:
  int32_t _parse();
  bool _fits(uint64_t extraBytes) const;

  PartitionImage* image_;
  Directory* root_ = nullptr;
};

// A name a directory can hold: 1 to 40 bytes, no separator, no zero byte,
// not "." or "..".
bool validName(const std::string& name);

}  // namespace disk
