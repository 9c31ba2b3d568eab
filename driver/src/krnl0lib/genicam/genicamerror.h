// Result codes of the GenICam node map. Node operations report every failure
// through one of these (or pass on a code they got from a node they used);
// nothing in the node map raises.
#pragma once

#include "qxerror.h"

namespace QXC::GeniCam {

constexpr QXError GENICAM_FILE_NOT_READABLE = 0x27800000;
constexpr QXError GENICAM_NOT_IMPLEMENTED = 0x27810000;
// Also: no chunk or event data for a chunk or event port's id.
constexpr QXError GENICAM_NOT_AVAILABLE = 0x27820000;
// Not readable (reads) or not writable (writes); also the integer-copy
// increment conflict and a float write to an index without entry.
constexpr QXError GENICAM_ACCESS_DENIED = 0x27830000;
constexpr QXError GENICAM_FEATURE_NOT_FOUND = 0x27840000;
constexpr QXError GENICAM_ENTRY_NOT_FOUND = 0x27850000;
constexpr QXError GENICAM_UNBOUND_REFERENCE = 0x27860000;
constexpr QXError GENICAM_NO_PORT = 0x27870000;
constexpr QXError GENICAM_NO_REPRESENTATION = 0x27880000;
constexpr QXError GENICAM_ABOVE_MAXIMUM = 0x27890000;
constexpr QXError GENICAM_BELOW_MINIMUM = 0x278A0000;
constexpr QXError GENICAM_OFF_GRID = 0x278B0000;
// Structural errors of the description; the sub-codes tell the cases apart.
constexpr QXError GENICAM_STRUCTURE = 0x278C0000;
constexpr QXError GENICAM_NOT_INTEGER = 0x278C1000;
constexpr QXError GENICAM_NOT_DOUBLE = 0x278C2000;
constexpr QXError GENICAM_REGISTER_PORT_READ = 0x278C3000;
constexpr QXError GENICAM_REGISTER_PORT_WRITE = 0x278C4000;
constexpr QXError GENICAM_STRING_PORT_READ = 0x278C5000;
constexpr QXError GENICAM_STRING_PORT_WRITE = 0x278C6000;
constexpr QXError GENICAM_ENTRY_UNNAMED_GET = 0x278C7000;
constexpr QXError GENICAM_ENTRY_UNNAMED_SET = 0x278C8000;
constexpr QXError GENICAM_NO_INTEGER_TARGET = 0x278C8100;
constexpr QXError GENICAM_NO_DOUBLE_TARGET = 0x278C8200;

}  // namespace QXC::GeniCam
