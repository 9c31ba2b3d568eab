// Any image: load either refuses it or gives a tree that flushes back into
// the image and loads again to the same shape.
#include "disk/partition_fs.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

uint64_t countNodes(const disk::Directory* dir) {
  uint64_t n = 1;
  for (const disk::Node* c : dir->children) n += c->isDirectory ? countNodes(static_cast<const disk::Directory*>(c)) : 1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  disk::MemoryImage image(bytes.data(), bytes.size());
  disk::PartitionFs fs(&image);
  if (fs.load() != disk::kOk) return 0;
  const uint64_t nodes = countNodes(fs.root());
  if (fs.imageBytes() > bytes.size()) std::abort();
  if (fs.flush() != disk::kOk) std::abort();
  disk::PartitionFs again(&image);
  if (again.load() != disk::kOk || countNodes(again.root()) != nodes) std::abort();
  return 0;
}
