// The UART chips behind a serial port's register window: 16550-compatible
// parts and the 16C950 with its enhanced registers. create tells them apart
// by the 16C950's identification bytes, measures the input clock by timing
// 256 characters in loop-back, and from then on the chip programs divisors,
// line format and FIFO as this driver wants them.
#pragma once

#include "cpl/blockalloc.h"
#include "qxapitable.h"

#include <cstdint>

namespace QXC {

class HwAccess;

constexpr int32_t kUart16550TypeId = 0x16C550;
constexpr int32_t kUart16950TypeId = 0x16C950;

// The plain base: settings, limits, the register window and the FCR shadow.
class Uart16x50Uart {
 public:
  Uart16x50Uart(HwAccess* access, const QXUartProperties& settings) : settings(settings), access(access) {}

  uint8_t readRegister(uint32_t reg);
  void writeRegister(uint32_t reg, uint8_t value);

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* chip) { _freeBlock(chip); }

  QXUartProperties settings;
  int32_t maxBaudRate = 0;
  HwAccess* access;  // not owned
  uint8_t fcrShadow = 0;
};

class Uart16450Uart : public Uart16x50Uart {
 public:
  using Uart16x50Uart::Uart16x50Uart;
  virtual ~Uart16450Uart() = default;
  virtual int32_t getTypeId() const = 0;
  // level 0 switches the FIFOs off; which: 1 transmit, 2 receive, 3 both.
  virtual void setFifo(int32_t level, int32_t which) = 0;
  // which: 1 transmit, 2 receive, 3 both, -1 rewrite the FCR.
  virtual void resetFifo(int32_t which) = 0;
  // 0 keeps the stored rate; the rate programmed is stored back.
  virtual void setBaudRate(int32_t baudRate) = 0;

  // LCR from the settings; parity 0 takes the stored one.
  void setLineFormat(char parity);

  // The chip behind access (a 16550 or a 16C950), its clock measured; null
  // when the measurement failed.
  static Uart16450Uart* create(HwAccess* access, const QXUartProperties& settings);
  // Whether the 16C950's identification bytes answer (ID1 to REV differ
  // pairwise); a 16550 reads its line status for each.
  static bool _is16950(HwAccess* access);
  // The rate a request gives within 1 .. maximal.
  static int32_t _effectiveRate(int32_t requested, int32_t maximal);
  static uint8_t _parityBits(char parity);
};

class Uart16550Uart : public Uart16450Uart {
 public:
  using Uart16450Uart::Uart16450Uart;
  int32_t getTypeId() const override { return kUart16550TypeId; }
  void setFifo(int32_t level, int32_t which) override;
  void resetFifo(int32_t which) override;
  void setBaudRate(int32_t baudRate) override;

  // The input clock divided by 16 from 256 characters in loop-back at
  // divisor 32; 0 (reported) when the transmitter never became idle.
  int32_t measureClock();
  void printInfo();

  int32_t clockFrequency = 0;
};

class Uart16950Uart final : public Uart16550Uart {
 public:
  using Uart16550Uart::Uart16550Uart;
  int32_t getTypeId() const override { return kUart16950TypeId; }
  void setFifo(int32_t level, int32_t which) override;
  void setBaudRate(int32_t baudRate) override;

  void writeIcr(uint8_t index, uint8_t value);
  // Reads with ICR reading switched on in ACR for the one access.
  uint8_t readIcr(uint8_t index);
  void writeAcr(uint8_t value);

  uint8_t acrShadow = 0;
  int32_t oversampling = 16;  // 4..16
  int32_t prescaler = 8;      // in eighths
};

}  // namespace QXC
