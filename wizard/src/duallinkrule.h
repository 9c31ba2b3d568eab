// Whether two adapters may form a dual link: both ports of one adapter, told
// by the PCI bus number in their display texts. A text without a location
// cannot be told apart and is let through.
#pragma once

#include <QString>

// The bus number of a text "... PCI Slot: <bus>, Port: <function>"; false
// when the text has no location. A bus that does not read as a number is 0.
bool busNumberOf(const QString& displayText, int* bus);
bool dualLinkAllowed(const QString& first, const QString& second);
