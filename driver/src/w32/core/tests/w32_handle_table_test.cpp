// The handle table of a Win32 process: handles that validate while they are
// in the table and not after, the 32-bit values of file handles, objects
// shared by two handles, the search, and the address map of objects that
// DLL code embeds in its own memory. Called outside a task, where the table
// takes no task locks.
#include "w32/core/w32handles.h"

#include <gtest/gtest.h>

namespace QXC {
namespace {

// A counted object that tells when it goes.
template <int32_t Kind>
class Probe : public _W32CountedObject<Kind> {
 public:
  explicit Probe(int* destroyed) : destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(W32HandleTable, AHandleValidatesUntilItIsRemoved) {
  int destroyed = 0;
  W32HandleTable table;
  auto* event = new Probe<kW32Event>(&destroyed);
  const uint64_t handle = table.add(event, false);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(table.objectOf(handle), event);
  EXPECT_EQ(table.objectOf(handle)->kind, kW32Event);
  EXPECT_TRUE(table.remove(handle));
  EXPECT_EQ(destroyed, 1) << "the handle held the only reference";
  EXPECT_EQ(table.objectOf(handle), nullptr);
  EXPECT_FALSE(table.remove(handle)) << "a second close finds nothing";
}

TEST(W32HandleTable, ValuesThatAreNoHandleOfTheTableAreRejectedUnread) {
  int destroyed = 0;
  W32HandleTable table;
  W32HandleTable other;
  const uint64_t mine = table.add(new Probe<kW32Mutex>(&destroyed), false);
  const uint64_t theirs = other.add(new Probe<kW32Mutex>(&destroyed), false);
  // Addresses that would fault if read: they must be turned away by the set.
  for (uint64_t value : {uint64_t(0), uint64_t(1), uint64_t(0x10), theirs, mine + 8, ~uint64_t(0), ~uint64_t(1)}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(table.objectOf(value), nullptr);
  }
  EXPECT_NE(table.objectOf(mine), nullptr);
}

TEST(W32HandleTable, OnlyRegisteredHandlesAnswerTheirLow32Bits) {
  int destroyed = 0;
  W32HandleTable table;
  const uint64_t file = table.add(new Probe<kW32FilePointer>(&destroyed), true);
  const uint64_t thread = table.add(new Probe<kW32Thread>(&destroyed), false);
  EXPECT_EQ(table.fromLow32(uint32_t(file)), file);
  EXPECT_EQ(table.fromLow32(uint32_t(thread)), 0u);
  EXPECT_TRUE(table.remove(file));
  EXPECT_EQ(table.fromLow32(uint32_t(file)), 0u) << "removal drops the 32-bit entry";
}

TEST(W32HandleTable, TwoHandlesKeepTheirObjectUntilBothAreClosed) {
  int destroyed = 0;
  W32HandleTable table;
  auto* thread = new Probe<kW32Thread>(&destroyed);
  const uint64_t first = table.add(thread, false);
  const uint64_t second = table.add(thread, false);
  EXPECT_NE(first, second);
  EXPECT_TRUE(table.remove(first));
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(table.objectOf(second), thread);
  EXPECT_TRUE(table.remove(second));
  EXPECT_EQ(destroyed, 1);
}

TEST(W32HandleTable, ASearchThatMatchesNothingLeavesEveryCount) {
  int destroyed = 0;
  W32HandleTable table;
  auto* a = new Probe<kW32Semaphore>(&destroyed);
  auto* b = new Probe<kW32Thread>(&destroyed);
  const uint64_t ha = table.add(a, false);
  const uint64_t hb = table.add(b, false);
  EXPECT_EQ(table.findIf([](W32ObjectHandle*) { return false; }), 0u);
  EXPECT_EQ(a->refCount, 1);
  EXPECT_EQ(b->refCount, 1);
  EXPECT_EQ(reinterpret_cast<W32ObjectHandle*>(ha)->refCount, 1);
  EXPECT_EQ(table.findIf([](W32ObjectHandle* h) { return h->object->kind == kW32Thread; }), hb);
  EXPECT_EQ(table.handleCount(), 2);
}

TEST(W32HandleTable, OneAddressHasOneEntry) {
  int destroyed = 0;
  W32HandleTable table;
  int made = 0;
  auto factory = [&]() -> W32CountedObject* {
    ++made;
    return new Probe<kW32ConditionVariable>(&destroyed);
  };
  W32ObjectHandle* first = table.findOrCreateForAddressWith(0x1000, factory);
  W32ObjectHandle* again = table.findOrCreateForAddressWith(0x1000, factory);
  EXPECT_EQ(first, again);
  EXPECT_EQ(made, 1);
  // An existing entry stays when another object is added for the address.
  auto* late = new Probe<kW32ConditionVariable>(&destroyed);
  late->refCount = 1;  // held by the test, so the refused handle cannot take it down
  EXPECT_EQ(table.addForAddress(0x1000, late), reinterpret_cast<uint64_t>(first));
  EXPECT_EQ(table.addressCount(), 1);
  EXPECT_EQ(table.findAddress(0x1000), first);
  EXPECT_EQ(table.objectOf(reinterpret_cast<uint64_t>(first)), nullptr) << "address-map handles are no HANDLEs";
  EXPECT_TRUE(table.removeAddress(0x1000));
  EXPECT_FALSE(table.removeAddress(0x1000));
  EXPECT_EQ(destroyed, 1);
  delete late;
}

TEST(W32HandleTable, TheTableReleasesItsListedObjectsAndHandles) {
  int destroyed = 0;
  {
    W32HandleTable table;
    table.add(new Probe<kW32Event>(&destroyed), false);
    table.addForAddress(0x2000, new Probe<kW32ConditionVariable>(&destroyed));
    auto* section = new Probe<kW32CriticalSection>(&destroyed);
    table.linkObject(section);
    auto* unlinked = new Probe<kW32CriticalSection>(&destroyed);
    table.linkObject(unlinked);
    EXPECT_TRUE(table.unlinkObject(unlinked));
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 4);
}

}  // namespace
}  // namespace QXC
