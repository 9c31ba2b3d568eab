// The in-place fix-up of a signer structure that the application wrote
// into the caller's buffer: pointers into the block are rewritten to the
// caller's buffer, others left alone, and nothing the application wrote can
// make the caller read past its buffer.
#include "w32/core/rpcfixup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace QXC {
namespace {

constexpr uint64_t kRemote = 0x7F0000100000;  // where the application saw the block

struct Answer {
  std::vector<uint8_t> bytes;
  explicit Answer(size_t size) : bytes(size, 0) {}
  void put64(int32_t at, uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }
  void put32(int32_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
  uint64_t get64(int32_t at) const {
    uint64_t value;
    std::memcpy(&value, bytes.data() + at, 8);
    return value;
  }
  uint64_t local(int32_t offset) const { return uint64_t(uintptr_t(bytes.data() + offset)); }
  void fixUp() {
    _rpcFixUpInPlace(bytes.data(), int32_t(bytes.size()), kRemote, kSignerInfoFields, kSignerInfoFieldCount);
  }
};

TEST(RpcFixUpInPlace, PointersIntoTheBlockReferToTheCallersBuffer) {
  Answer answer(256);
  // Issuer: 8 bytes at offset 136; hash algorithm identifier "1.2" at 144.
  answer.put32(8, 8);
  answer.put64(16, kRemote + 136);
  const uint8_t issuer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(answer.bytes.data() + 136, issuer, 8);
  answer.put64(40, kRemote + 144);
  std::memcpy(answer.bytes.data() + 144, "1.2", 4);
  answer.fixUp();
  EXPECT_EQ(answer.get64(16), answer.local(136));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(answer.get64(16)), issuer, 8), 0);
  EXPECT_EQ(answer.get64(40), answer.local(144));
  EXPECT_STREQ(reinterpret_cast<const char*>(answer.get64(40)), "1.2");
}

TEST(RpcFixUpInPlace, WhatTheApplicationWroteCannotReachPastTheBuffer) {
  struct Case {
    const char* what;
    int32_t field;        // pointer offset
    int32_t countField;   // -1: a string
    uint64_t pointer;
    uint32_t count;
    bool toNull;          // else unchanged
  } cases[] = {
      {"null stays null", 16, 8, 0, 8, false},
      {"outside the block stays as written", 16, 8, 0x1234, 8, false},
      {"just past the block stays as written", 16, 8, kRemote + 256, 8, false},
      {"a count past the end", 16, 8, kRemote + 250, 8, true},
      {"a count that wraps", 32, 24, kRemote + 200, 0xFFFFFFFF, true},
      {"a string without its end", 40, -1, kRemote + 250, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer(256);
    std::memset(answer.bytes.data() + 136, 'x', 120);  // no terminator in the tail
    answer.put64(c.field, c.pointer);
    if (c.countField >= 0) answer.put32(c.countField, c.count);
    answer.fixUp();
    EXPECT_EQ(answer.get64(c.field), c.toNull ? 0 : c.pointer);
  }
}

TEST(RpcFixUpInPlace, ABufferShorterThanTheStructureKeepsTheFieldsBeyondIt) {
  Answer answer(64);
  answer.put64(56, kRemote + 8);  // hash algorithm parameters, count field at 48
  answer.put32(48, 4);
  answer.fixUp();
  EXPECT_EQ(answer.get64(56), answer.local(8));
  // With 60 bytes the field at 56 lies partly outside and is left alone (an
  // address sanitizer run sees any read past the buffer); the one at 16 is
  // still rewritten.
  Answer shorter(60);
  shorter.put64(16, kRemote + 40);
  shorter.put32(8, 4);
  shorter.put32(48, 4);
  std::memcpy(shorter.bytes.data() + 56, "\x08\x00\x10\x00", 4);
  const std::vector<uint8_t> tail(shorter.bytes.begin() + 56, shorter.bytes.end());
  shorter.fixUp();
  EXPECT_EQ(shorter.get64(16), shorter.local(40));
  EXPECT_EQ(std::vector<uint8_t>(shorter.bytes.begin() + 56, shorter.bytes.end()), tail);
}

}  // namespace
}  // namespace QXC
