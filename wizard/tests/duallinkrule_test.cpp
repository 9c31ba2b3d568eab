// The dual-link rule on display texts with and without a PCI location.
#include "duallinkrule.h"

#include <gtest/gtest.h>

namespace {

TEST(DualLinkRule, TwoPortsOfOneBusOrAnUnplacedAdapterFormALink) {
  struct Case {
    const char* first;
    const char* second;
    bool allowed;
  } cases[] = {
      {"I350. PCI Slot: 4, Port: 0", "I350. PCI Slot: 4, Port: 1", true},
      {"I350. PCI Slot: 4, Port: 0", "I210. PCI Slot: 5, Port: 0", false},
      {"I350. PCI Slot: 4, Port: 0", "PCI\\VEN_8086&DEV_1533", true},
      {"A", "B", true},
      {"A. PCI Slot: x, Port: 0", "B. PCI Slot: 0, Port: 1", true},   // not a number: 0
      {"A. PCI Slot: x, Port: 0", "B. PCI Slot: 3, Port: 1", false},
      {"A, Port: 1. PCI Slot: 2", "B. PCI Slot: 7, Port: 0", false},  // parts out of order: 0
  };
  for (const Case& c : cases) EXPECT_EQ(dualLinkAllowed(c.first, c.second), c.allowed) << c.first << " | " << c.second;
  int bus = -1;
  EXPECT_FALSE(busNumberOf("Intel(R) I210", &bus));
  EXPECT_TRUE(busNumberOf("I210. PCI Slot: 12, Port: 3", &bus));
  EXPECT_EQ(bus, 12);
}

}  // namespace
