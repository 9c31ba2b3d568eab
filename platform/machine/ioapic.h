// An I/O APIC: register select byte and data window, ID, version and the
// redirection table. Chips whose ID register reads 0 until written, or that
// ignore ID writes, are options: both exist in the field.
#pragma once

#include "machine/device_windows.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace machine {

class IoApicModel {
 public:
  struct Options {
    uint64_t address = 0xFEC00000;
    uint8_t id = 0;
    uint32_t entries = 24;
    bool idReadsZero = false;   // the ID register reads 0 until an ID is written
    bool ignoresIdWrites = false;
  };
  explicit IoApicModel(Options options);
  ~IoApicModel();
  IoApicModel(const IoApicModel&) = delete;
  IoApicModel& operator=(const IoApicModel&) = delete;

  uint64_t entry(uint32_t input);
  uint32_t registerValue(uint8_t index);
  // Every data write, in order, as (register, value): tests check sequences.
  struct Write {
    uint8_t index;
    uint32_t value;
  };
  std::vector<Write> writes();

 private:
  uint64_t read(uint64_t offset);
  void write(uint64_t offset, uint32_t value);

  Options options_;
  std::mutex lock_;
  uint8_t select_ = 0;
  uint32_t idRegister_;
  std::vector<uint64_t> table_;
  std::vector<Write> writes_;
  DeviceWindows::Token token_ = 0;
};

}  // namespace machine
