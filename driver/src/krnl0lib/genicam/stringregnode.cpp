/*
 * Reads and writes a register as text through the port found by the register base class. Both
 * directions check access, resolve the port, length and address in that order, and cap the byte
 * count at kMaxStringRegBytes, which is also the size of their stack buffers. Reading stops at a
 * zero byte; writing pads with zeros.
 */
#include "krnl0lib/genicam/stringregnode.h"

#include "krnl0lib/genicam/genicamerror.h"

#include <cstring>

namespace QXC::GeniCam {

namespace {

// Limits the length to 0..1024, so the count fits both the buffer and an int32_t: 32 stays 32,
// 5000 becomes 1024 and -1 becomes 0.
int32_t _stringCount(int64_t length) {
  int64_t count = length < kMaxStringRegBytes ? length : kMaxStringRegBytes;
  return count < 0 ? 0 : static_cast<int32_t>(count);
}

}  // namespace

template <>
QXError _StringImp<StringRegNode>::getValue(GString& value) const {
  const StringRegNode* n = node();
  QXError result = n->_readCheck();
  if (result != 0) return result;
  const IPort* port = nullptr;
  if ((result = n->_readPort(port, GENICAM_STRING_PORT_READ)) != 0) return result;
  int64_t length = 0;
  int64_t address = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  if ((result = n->registerImp.getAddress(address)) != 0) return result;
  int32_t count = _stringCount(length);
  char bytes[kMaxStringRegBytes];
  if ((result = port->read(bytes, static_cast<uint64_t>(address), count)) != 0) return result;
  // The search for the zero byte is bounded by count, since a text that fills the register has no
  // terminator and the bytes behind it were not read.
  value = GString(bytes, static_cast<int32_t>(strnlen(bytes, static_cast<size_t>(count))));
  return 0;
}

template <>
QXError _StringImp<StringRegNode>::setValue(const GString& value) {
  StringRegNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  IPort* port = nullptr;
  if ((result = n->_writePort(port, GENICAM_STRING_PORT_WRITE)) != 0) return result;
  int64_t length = 0;
  int64_t address = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  if ((result = n->registerImp.getAddress(address)) != 0) return result;
  int32_t count = _stringCount(length);
  // A text longer than the register is refused, not cut.
  if (value.length() > count) return GENICAM_ABOVE_MAXIMUM;
  // Zero filled, because the whole register is written: a 6 byte text in a 32 byte register is
  // followed by 26 zeros, which wipe the rest of a longer old text.
  char bytes[kMaxStringRegBytes] = {};
  int32_t textBytes = value.length();
  std::memcpy(bytes, value.c_str(), static_cast<size_t>(textBytes));
  return port->write(bytes, static_cast<uint64_t>(address), count);
}

}  // namespace QXC::GeniCam
