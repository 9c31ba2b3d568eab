// libFuzzer target of the image reader: any bytes are offered to both kinds;
// what passes the header check is loaded into a buffer of exactly SizeOfImage
// bytes, so that any read or write outside the file or the image is a
// sanitizer error. A refusal must carry a code and hand out no record, and
// what a load hands out must point into the image.
#include "krnl_shared/pefile.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace QXC;

template <typename T>
void offer(const uint8_t* data, size_t size) {
  _PeFile<T> reader(data, size);
  if (reader.check() != 0) return;
  reader.findSection(_string<char>(".text"));
  (void)reader.exceptionEntryCount();
  const uint32_t sizeOfImage = reader.sizeOfImage();
  if (sizeOfImage == 0 || sizeOfImage > (4u << 20)) return;
  std::vector<uint8_t> memory(sizeOfImage);
  const uint64_t loadAddress = 0x7FF000010000ull;
  PeFunctionSet exports;
  PeImportSet imports;
  if (!reader.load(memory.data(), loadAddress, exports, imports)) {
    if (reader.error == 0) abort();
    if (!imports.empty()) abort();
    if (!exports.empty()) abort();
    return;
  }
  for (const _Ptr<PeFunction>& f : exports) {
    if (!f->name.isEmpty() && reader.findExport(memory.data(), loadAddress, f->name.c_str()) == 0) abort();
  }
  const uint64_t low = reinterpret_cast<uint64_t>(memory.data());
  for (PeImport* record : imports) {
    for (const _Ptr<PeFunction>& f : record->functions) {
      if (f->function < low || f->function + sizeof(typename T::Address) > low + memory.size()) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  offer<Image32PeTypes>(data, size);
  offer<Image64PeTypes>(data, size);
  (void)_checkKernelDllImage(data, size);
  return 0;
}
