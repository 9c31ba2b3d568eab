// Bounds on one XML text that the driver reads, whoever reads it (a camera's
// GenICam description, an XML file an application opens): the text is
// untrusted input, and a text past one of them is refused whole.
#pragma once

#include <cstdint>

namespace QXC {

constexpr int32_t kMaxXmlTextBytes = 32 * 1024 * 1024;
// Open elements at once, the outermost included.
constexpr int32_t kMaxXmlDepth = 256;
// One element's character data, raw.
constexpr int32_t kMaxXmlCharacterBytes = 64 * 1024;
// An attribute's name, and its raw value.
constexpr int32_t kMaxXmlAttributeBytes = 4096;

}  // namespace QXC
