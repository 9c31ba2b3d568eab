// Posted writes over qtest: QEMU carries them out in order before a later
// read answers, the simulated machine's time holds until QEMU has answered
// them (with no further request of ours to collect the answers), and the
// traffic counts name every request. QEMU's own RAM (not the machine's) is
// the target: what a write stores there a read gives back.
#include "machine/machine.h"
#include "qemu/qtest.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qemu {
namespace {

constexpr uint64_t kCell = 0x100000;  // guest RAM above the first megabyte

QtestMachine::Options ownMemory() {
  QtestMachine::Options options;
  options.memorySize = 64ull << 20;
  return options;
}

TEST(QtestPostedWrites, ComeBeforeALaterReadAndKeepTheirOrder) {
  QtestMachine qemu(ownMemory());
  ASSERT_TRUE(qemu.running()) << qemu.error();
  // More writes than may wait unanswered: the later ones wait for answers.
  constexpr uint32_t kWrites = 1000;
  for (uint32_t i = 1; i <= kWrites; ++i) ASSERT_TRUE(qemu.postWrite(kCell, 4, i));
  ASSERT_TRUE(qemu.postWrite(kCell + 4, 2, 0xBEEF));
  EXPECT_EQ(qemu.read(kCell, 4), kWrites);
  EXPECT_EQ(qemu.read(kCell + 4, 2), 0xBEEFu);
  // An answered write and a read after posted ones still pair with their
  // own answers.
  ASSERT_TRUE(qemu.postWrite(kCell, 4, 7));
  ASSERT_TRUE(qemu.write(kCell + 8, 4, 9));
  EXPECT_EQ(qemu.read(kCell, 4), 7u);
  EXPECT_EQ(qemu.read(kCell + 8, 4), 9u);
}

TEST(QtestPostedWrites, HoldTheMachineTimeUntilQemuAnswered) {
  machine::Machine machine(machine::MachineConfig::standard(1, 0));
  QtestMachine qemu(ownMemory());
  ASSERT_TRUE(qemu.running()) << qemu.error();
  // QEMU stopped cannot answer: the write waits in the socket.
  ASSERT_EQ(kill(qemu.pid(), SIGSTOP), 0);
  ASSERT_TRUE(qemu.postWrite(kCell, 4, 0x1234));
  const uint64_t before = machine.clock().now();
  std::atomic<bool> advanced{false};
  std::thread advancer([&] {
    machine.clock().advance(1000);
    advanced = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(advanced.load()) << "time moved on while QEMU had not taken the write";
  EXPECT_EQ(machine.clock().now(), before);
  ASSERT_EQ(kill(qemu.pid(), SIGCONT), 0);
  // Nobody asks QEMU anything more: the back end collects the answer itself.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!advanced.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(advanced.load()) << "time stayed held after QEMU answered";
  advancer.join();
  EXPECT_EQ(machine.clock().now(), before + 1000);
  EXPECT_EQ(qemu.read(kCell, 4), 0x1234u);
}

TEST(QtestTraffic, CountsEachRequestByKindAndAddress) {
  QtestMachine qemu(ownMemory());
  ASSERT_TRUE(qemu.running()) << qemu.error();
  qemu.resetTraffic();
  qemu.postWrite(kCell, 4, 1);
  qemu.postWrite(kCell, 4, 2);
  qemu.write(kCell + 4, 4, 3);
  qemu.read(kCell, 4);
  qemu.in(0xCFC, 4);
  qemu.out(0xCF8, 4, 0x80000000);
  const QtestMachine::Traffic t = qemu.traffic();
  EXPECT_EQ(t.memoryWrites, 3u);
  EXPECT_EQ(t.memoryReads, 1u);
  EXPECT_EQ(t.portReads, 1u);
  EXPECT_EQ(t.portWrites, 1u);
  EXPECT_EQ(t.requests(), 6u);
  using Key = QtestMachine::Traffic::Key;
  EXPECT_EQ(t.byAddress.at(Key{'w', kCell}), 2u);
  EXPECT_EQ(t.byAddress.at(Key{'w', kCell + 4}), 1u);
  EXPECT_EQ(t.byAddress.at(Key{'r', kCell}), 1u);
  EXPECT_EQ(t.byAddress.at(Key{'o', 0xCF8}), 1u);
  EXPECT_GT(t.nanoseconds, 0u);
  qemu.resetTraffic();
  EXPECT_EQ(qemu.traffic().requests(), 0u);
}

}  // namespace
}  // namespace qemu
