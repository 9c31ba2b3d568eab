// The I/O APICs named by the firmware tables, each with its register window,
// id, entry count and whether its registers can be read back.
#pragma once

#include "hw/bios.h"
#include "klock.h"

namespace QXC {

namespace ioapic {
constexpr uint32_t kSelect = 0x00;
constexpr uint32_t kData = 0x10;
constexpr uint8_t kIdRegister = 0;
constexpr uint8_t kVersionRegister = 1;
constexpr uint8_t kRedirection = 0x10;  // + 2 per input
constexpr uint32_t kMasked = 1u << 16;
constexpr uint32_t kWindowLength = 80;
}  // namespace ioapic

class IoApics;

class IoApic : public _HwComponent<IoApics> {
 public:
  IoApic(IoApics* owner, int32_t firmwareId, volatile uint8_t* window);
  const char* getName() const override { return "IoApic"; }
  int32_t getId() const override { return 11; }
  bool isRealTime() const override { return true; }

  // The entry of input as two halves; false when input is out of range.
  bool writeEntry(uint32_t input, uint32_t low, uint32_t high);
  // False when the chip's registers cannot be read back.
  bool readEntry(uint32_t input, uint32_t* low, uint32_t* high);
  uint32_t _read(uint8_t index);
  void _write(uint8_t index, uint32_t value);

  volatile uint8_t* window;
  uint32_t apicId = 0;
  uint32_t entryCount = 0;
  uint8_t readable = 0;
  SpinLock lock;
};

class IoApics : public _HwComponent<HwComponent> {
 public:
  IoApics(HwComponent* hardware, Bios* bios);
  ~IoApics() override;
  const char* getName() const override { return "IoApics"; }
  int32_t getId() const override { return 10; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override;
  void unprepare() override;

  _Vector<IoApic*> ioApics;
  int32_t count = 0;

 private:
  Bios* bios_;
};

}  // namespace QXC
