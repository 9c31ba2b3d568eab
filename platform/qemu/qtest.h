// A QEMU machine driven over its qtest protocol: QEMU's own device models
// (HPET, I/O APIC, Intel IOMMU, ...) answer register accesses that the
// simulated PC forwards to it, and its guest RAM is the simulated PC's
// physical memory, so what a QEMU device writes by DMA lands where the
// driver polls for it.
//
// The guest runs a BIOS that only halts; QEMU is a TCG machine without the
// qtest accelerator, so its clock runs in real time and cannot be stepped.
#pragma once

#include "machine/device_windows.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qemu {

class QtestMachine {
 public:
  struct Options {
    std::string machine = "q35";
    uint32_t cpus = 1;
    // Guest RAM backed by this file descriptor (shared), of memorySize
    // bytes; -1 gives QEMU RAM of its own.
    int memoryFd = -1;
    uint64_t memorySize = 128ull << 20;
    // Further arguments, such as "-device", "intel-iommu,intremap=on".
    std::vector<std::string> arguments;
  };

  // Starts QEMU and waits for it to connect; running() tells whether it did.
  explicit QtestMachine(Options options);
  ~QtestMachine();
  QtestMachine(const QtestMachine&) = delete;
  QtestMachine& operator=(const QtestMachine&) = delete;

  bool running() const { return connection_ >= 0; }
  // The reason QEMU did not start, or the last FAIL answer.
  const std::string& error() const { return error_; }

  // One request line; the answer after "OK" (possibly empty), or false on a
  // FAIL answer or a broken connection.
  bool command(const std::string& line, std::string* answer = nullptr);

  // Guest-physical memory and I/O ports; width 1, 2, 4 or 8 bytes. A failed
  // read gives all ones.
  uint64_t read(uint64_t address, unsigned width);
  bool write(uint64_t address, unsigned width, uint64_t value);
  uint32_t in(uint16_t port, unsigned width);
  bool out(uint16_t port, unsigned width, uint32_t value);

  // Makes the physical range answer from QEMU's devices in the simulated
  // PC: driver accesses through a mapping of it become qtest accesses.
  // False when the range is already claimed.
  bool forward(uint64_t physical, uint64_t size);

  // Interrupt lines of a QEMU device that were raised since the interception
  // began, as "IRQ raise N" lines report them (in order).
  bool interceptOut(const std::string& qomPath);
  std::vector<int> raisedLines();

  // Takes the interrupt inputs of a QEMU device (such as "ioapic", where the
  // PCI INTx lines end) away from it: their changes are reported instead.
  bool interceptIn(const std::string& qomPath);
  // Runs handler(raised) on a thread of the back end for each change of an
  // intercepted line, in order, and handler(true) again every 100 ms while
  // the line stays raised; null removes it. A handler may send commands.
  using LineHandler = std::function<void(bool raised)>;
  void onLine(int line, LineHandler handler);
  // The level of an intercepted line as of the last answer (a level-
  // triggered input is taken again while it stays raised).
  bool lineRaised(int line);

 private:
  bool readLine(std::string& line);

  Options options_;
  pid_t pid_ = -1;
  int listener_ = -1;
  int connection_ = -1;
  std::string directory_;
  std::string error_;
  std::string buffer_;
  std::mutex lock_;
  std::vector<int> raised_;
  std::vector<machine::DeviceWindows::Token> windows_;

  // Line changes arrive between answers or while no command is under way;
  // the watcher reads the latter and hands both to the handlers.
  void _noteLine(const std::string& reply);
  void _watch();
  void _startWatcher();
  std::vector<std::pair<int, bool>> changes_;  // under lock_
  std::map<int, bool> levels_;                 // under lock_
  std::mutex handlersLock_;
  std::map<int, LineHandler> handlers_;
  std::thread watcher_;
  std::atomic<bool> stopWatcher_{false};
  int wake_ = -1;  // eventfd: changes are waiting
  std::string interceptedIn_;
};

}  // namespace qemu
