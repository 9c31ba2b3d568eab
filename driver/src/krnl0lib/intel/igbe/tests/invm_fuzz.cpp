// The I210/I211 integrated NVM's record walk under libFuzzer: the 64 iNVM
// dwords are the input's bytes, read through a register window that answers
// only the iNVM range (any other read fails the run), and the word address
// and count come from the input too. A walk that ran past the records, or a
// word read beyond the range the caller asked for, is a fault.
#include "krnl0lib/intel/igbe/igbenvm.h"
#include "krnl0lib/intel/igbe/igberegs.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kDwords = 64;

// The iNVM dwords of the input; every other register is out of bounds.
class INvmWindow final : public QXC::HwAccess {
 public:
  explicit INvmWindow(const uint32_t* dwords) : HwAccess(0, 0x20000, 4), dwords_(dwords) {}
  ~INvmWindow() = default;

  uint32_t read32(uint32_t offset) override {
    const uint32_t first = QXC::igbe::INVM_DATA;
    if (offset < first || offset >= first + 4 * kDwords || (offset - first) % 4 != 0) std::abort();
    return dwords_[(offset - first) / 4];
  }
  HwAccess* create(uint64_t, uint32_t, int32_t) override { std::abort(); }
  uint32_t read(uint32_t) override { std::abort(); }
  void write(uint32_t, uint32_t) override { std::abort(); }
  uint8_t read8(uint32_t) override { std::abort(); }
  void write8(uint32_t, uint8_t) override { std::abort(); }
  uint16_t read16(uint32_t) override { std::abort(); }
  void write16(uint32_t, uint16_t) override { std::abort(); }
  void write32(uint32_t, uint32_t) override { std::abort(); }
  uint64_t read64(uint32_t) override { std::abort(); }
  void write64(uint32_t, uint64_t) override { std::abort(); }
  bool isIoPort() const override { return false; }

 private:
  const uint32_t* dwords_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint16_t wordCount = uint16_t(data[0] | data[1] << 8);
  const uint32_t offset = uint32_t(data[2] | data[3] << 8);
  const uint32_t count = uint32_t(data[4] | data[5] << 8) % 512;
  uint32_t dwords[kDwords] = {};
  std::memcpy(dwords, data + 6, size - 6 < sizeof dwords ? size - 6 : sizeof dwords);
  INvmWindow window(dwords);
  QXC::IgbeNvmINvm nvm(&window, wordCount, nullptr);
  // Exactly the words asked for: the vector has no room beyond them.
  std::vector<uint16_t> words(count);
  const bool ok = nvm.read(offset, count, words.data());
  if (ok && (count == 0 || offset >= wordCount || wordCount - offset < count)) std::abort();
  return 0;
}
