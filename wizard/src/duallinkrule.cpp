/*
 * Parses the bus number back out of a display text and compares two of them to decide whether the
 * adapters may be paired.
 */
#include "duallinkrule.h"

namespace {
constexpr const char* kPciSlot = ". PCI Slot:";
constexpr const char* kPort = ", Port: ";
}  // namespace

bool busNumberOf(const QString& displayText, int* bus) {
  const int slot = displayText.indexOf(kPciSlot);
  const int port = displayText.indexOf(kPort);
  if (slot < 0 || port < 0) return false;
  // "Card. PCI Slot: 3, Port: 1" cuts out " 3" and gives 3.
  const int start = slot + int(qstrlen(kPciSlot));
  *bus = port > start ? displayText.mid(start, port - start).trimmed().toInt() : 0;
  return true;
}

bool dualLinkAllowed(const QString& first, const QString& second) {
  int firstBus = 0, secondBus = 0;
  if (!busNumberOf(first, &firstBus) || !busNumberOf(second, &secondBus)) return true;
  return firstBus == secondBus;
}
