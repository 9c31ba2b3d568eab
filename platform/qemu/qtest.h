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

namespace machine {
class Machine;
}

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
  // QEMU's process id (-1 when it did not start).
  pid_t pid() const { return pid_; }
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

  // A memory write whose answer is not waited for, as a PCI memory write is
  // posted: the next request that waits for its own answer (a read) comes
  // back after QEMU has carried out every write before it. Until QEMU has
  // answered them all, the simulated machine's time holds, so that no wait
  // of the driver ends before a write it made has taken effect.
  bool postWrite(uint64_t address, unsigned width, uint64_t value);

  // Makes the physical range answer from QEMU's devices in the simulated
  // PC: driver accesses through a mapping of it become qtest accesses, its
  // writes posted or each answered before the access returns. False when
  // the range is already claimed.
  enum class Writes { Answered, Posted };
  bool forward(uint64_t physical, uint64_t size, Writes writes = Writes::Answered);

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

  // What the connection carried since the last resetTraffic: requests by
  // kind, with the host time spent on them (sending the request until its
  // answer was read), and per register address the memory and port requests
  // that named it.
  struct Traffic {
    uint64_t memoryReads = 0, memoryWrites = 0, portReads = 0, portWrites = 0, others = 0;
    uint64_t nanoseconds = 0;
    struct Key {
      char kind;  // 'r', 'w' (memory), 'i', 'o' (port)
      uint64_t address;
      bool operator<(const Key& other) const {
        return kind != other.kind ? kind < other.kind : address < other.address;
      }
    };
    std::map<Key, uint64_t> byAddress;
    uint64_t requests() const { return memoryReads + memoryWrites + portReads + portWrites + others; }
  };
  Traffic traffic();
  void resetTraffic();

 private:
  bool readLine(std::string& line);
  // One request of kind (see Traffic::Key, 0 for others) at address, with
  // its answer.
  bool _request(char kind, uint64_t address, const std::string& line, std::string* answer);
  bool _send(const std::string& line);
  void _count(char kind, uint64_t address);
  static std::string _writeLine(uint64_t address, unsigned width, uint64_t value);
  void _answerPosted(const std::string& reply);
  void _takeWaiting();
  void _releaseClock();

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
  Traffic traffic_;  // under lock_
  // Posted writes not yet answered, and the machine whose time they hold
  // (under lock_).
  // Beyond the limit a write waits for answers: QEMU stops reading requests
  // once the answers it writes fill the socket.
  static constexpr uint32_t kMaxUnanswered = 256;
  uint32_t unanswered_ = 0;
  machine::Machine* heldMachine_ = nullptr;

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
  std::atomic<bool> watcherStarted_{false};
  int wake_ = -1;  // eventfd: changes are waiting
  std::string interceptedIn_;
};

}  // namespace qemu
