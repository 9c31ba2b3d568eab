// A node map built from a description text over a register space in memory:
// the port object the camera service would attach to "Device", here a
// 64 KiB byte array that records every transfer.
#pragma once

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/node.h"
#include "krnl0lib/genicam/nodemap.h"
#include "krnl0lib/genicam/portimp.h"
#include "krnl0lib/genicam/portnode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QXC::GeniCam::testing {

// Supplies the fixture the tests share: description text goes in, and a node map bound to an
// in-memory register space comes out. Constructing a Described builds the map and attaches its
// port, after which a test checks the result and fetches nodes by name through typed accessors.
// Register accesses by nodes arrive at MemoryPort, which logs each as a Transfer, while tests set
// up and inspect bytes directly without touching that log.
struct Transfer {
  bool write;
  uint64_t address;
  int64_t length;
  bool operator==(const Transfer&) const = default;
};

class MemoryPort : public PortImp {
 public:
  static constexpr uint64_t kSize = 0x10000;
  QXError read(void* buffer, uint64_t address, int64_t length) override {
    // Logged before the range check, so refused transfers appear in the list too.
    transfers.push_back({false, address, length});
    // Subtracting from kSize avoids the overflow that address + length could have, and testing the
    // address first keeps the subtraction from wrapping. At 0xFFFE a length of 2 passes and 4 is
    // refused; a negative length becomes a huge unsigned number and is refused as well.
    if (address > kSize || static_cast<uint64_t>(length) > kSize - address) return QXERROR_OUT_OF_RANGE;
    std::memcpy(buffer, memory.data() + address, static_cast<size_t>(length));
    return 0;
  }
  QXError write(const void* buffer, uint64_t address, int64_t length) override {
    transfers.push_back({true, address, length});
    if (address > kSize || static_cast<uint64_t>(length) > kSize - address) return QXERROR_OUT_OF_RANGE;
    std::memcpy(memory.data() + address, buffer, static_cast<size_t>(length));
    return 0;
  }
  // Has no range check, so the caller must keep address plus size within kSize.
  void put(uint64_t address, std::vector<uint8_t> bytes) {
    std::memcpy(memory.data() + address, bytes.data(), bytes.size());
  }
  std::vector<uint8_t> at(uint64_t address, size_t n) const {
    return std::vector<uint8_t>(memory.begin() + address, memory.begin() + address + n);
  }
  // Starts zeroed, so a register reads as 0 until something is stored in it.
  std::vector<uint8_t> memory = std::vector<uint8_t>(kSize);
  std::vector<Transfer> transfers;
};

inline std::string wrapDescription(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<RegisterDescription SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" "
         "SchemaSubMinorVersion=\"0\">\n<Port Name=\"Device\"/>\n" +
         body + "\n</RegisterDescription>\n";
}

// Builds the node map of a description body (wrapped with a root and a
// "Device" port) and attaches the memory port to "Device".
class Described {
 public:
  explicit Described(const std::string& body, bool wrap = true) : text(wrap ? wrapDescription(body) : body) {
    result = _buildNodeMap(text.data(), static_cast<int32_t>(text.size()), &map, &failLine);
    if (map) {
      Node* device = map->find(GString("Device"));
      // An unwrapped description may give the name "Device" to another kind of node, so the type
      // is checked before the cast.
      if (device && device->getNodeType() == kNodeTypePort) static_cast<PortNode*>(device)->portObject = &port;
    }
  }
  // The map is deleted before the members are destroyed, so the port it points to is still alive
  // at that moment.
  ~Described() { delete map; }

  // An unknown name records a test failure and yields null, which the typed accessors below pass
  // on to the test.
  IQuery* query(const char* name) const {
    Node* n = map ? map->find(GString(name)) : nullptr;
    EXPECT_NE(n, nullptr) << name;
    return n;
  }
  IInteger* integer(const char* name) const { return query(name) ? query(name)->getInteger() : nullptr; }
  IFloat* floating(const char* name) const { return query(name) ? query(name)->getFloat() : nullptr; }
  IBoolean* boolean(const char* name) const { return query(name) ? query(name)->getBoolean() : nullptr; }
  ICommand* command(const char* name) const { return query(name) ? query(name)->getCommand() : nullptr; }
  IEnumeration* enumeration(const char* name) const {
    return query(name) ? query(name)->getEnumeration() : nullptr;
  }
  IString* string(const char* name) const { return query(name) ? query(name)->getString() : nullptr; }
  IRegister* reg(const char* name) const { return query(name) ? query(name)->getRegister() : nullptr; }

  int64_t readInt(const char* name, QXError expected = 0) const {
    // A recognisable start value, returned unchanged if getValue fails without writing.
    int64_t v = -12345;
    EXPECT_EQ(integer(name)->getValue(v), expected) << name;
    return v;
  }

  std::string text;
  NodeMap* map = nullptr;
  QXError result = 0;
  int32_t failLine = 0;
  MemoryPort port;
};

}  // namespace QXC::GeniCam::testing
