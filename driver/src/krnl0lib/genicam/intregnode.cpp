/*
 * Converts between the bytes of a register and an int64_t. A read checks access, asks registerImp
 * for the length, fetches the bytes into a local buffer and assembles them by byte order and sign.
 * A write takes the path backwards, after comparing the value with getMin and getMax. Both limits
 * are worked out from the register's length and isSigned on each call, so they follow a length
 * that changes.
 */
#include "krnl0lib/genicam/intregnode.h"

#include "krnl0lib/genicam/genicamerror.h"

namespace QXC::GeniCam {

IntRegNode::IntRegNode(const GString& name)
    : RegisterNode(name), bigEndian(false), isSigned(false), integerImp(this) {}

bool IntRegNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (RegisterNode::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemEndianess:
      bigEndian = text == "BigEndian";
      return true;
    case kElemSign:
      isSigned = text == "Signed";
      return true;
    default:
      return false;
  }
}

int64_t _bytesToInteger(const uint8_t* bytes, int32_t length, bool bigEndian, bool isSigned) {
  uint64_t raw = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Both orders feed the most significant byte first. The little-endian bytes 34 12 are walked
    // from the last one, so raw becomes 0x12 and then 0x1234.
    uint8_t b = bigEndian ? bytes[i] : bytes[length - 1 - i];
    raw = (raw << 8) | b;
  }
  int32_t bits = 8 * length;
  // Copies the sign bit into the bits above the register: the single byte 0xFE has bit 7 set and
  // becomes -2. Eight bytes skip this, since a shift by 64 is undefined and the cast already gives
  // the sign. A signed length must be at least 1, which getValue ensures.
  if (isSigned && bits < 64 && (raw >> (bits - 1)) & 1) raw |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(raw);
}

void _integerToBytes(int64_t value, uint8_t* bytes, int32_t length, bool bigEndian) {
  uint64_t raw = static_cast<uint64_t>(value);
  for (int32_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(raw >> (8 * i));
    if (bigEndian) {
      bytes[length - 1 - i] = b;
    } else {
      bytes[i] = b;
    }
  }
}

template <>
QXError _IntegerImp<IntRegNode>::getValue(int64_t& value) const {
  const IntRegNode* n = node();
  QXError result = n->_readCheck();
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  if (length < 1 || length > kMaxIntRegLength) return GENICAM_NO_REPRESENTATION;
  uint8_t bytes[kMaxIntRegLength] = {};
  if ((result = n->registerImp.get(bytes, length)) != 0) return result;
  value = _bytesToInteger(bytes, static_cast<int32_t>(length), n->bigEndian, n->isSigned);
  return 0;
}

template <>
QXError _IntegerImp<IntRegNode>::setValue(int64_t value) {
  IntRegNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  if (length < 1 || length > kMaxIntRegLength) return GENICAM_NO_REPRESENTATION;
  // A value the register cannot hold is refused, not cut to its bytes (-1
  // into an unsigned 2-byte register is no 0xFFFF).
  int64_t lowest = 0, highest = 0;
  if ((result = getMin(lowest)) != 0 || (result = getMax(highest)) != 0) return result;
  if (value < lowest) return GENICAM_BELOW_MINIMUM;
  if (value > highest) return GENICAM_ABOVE_MAXIMUM;
  uint8_t bytes[kMaxIntRegLength] = {};
  _integerToBytes(value, bytes, static_cast<int32_t>(length), n->bigEndian);
  return n->registerImp.set(bytes, length);
}

template <>
QXError _IntegerImp<IntRegNode>::getMin(int64_t& value) const {
  int64_t length = 0;
  QXError result = node()->registerImp.getLength(length);
  if (result != 0) return result;
  if (!node()->isSigned || length < 1) {
    value = 0;
  } else if (length >= 8) {
    value = INT64_MIN;
  } else {
    // Two bytes give -(1 << 15), which is -32768.
    value = -(int64_t{1} << (8 * length - 1));
  }
  return 0;
}

template <>
QXError _IntegerImp<IntRegNode>::getMax(int64_t& value) const {
  int64_t length = 0;
  QXError result = node()->registerImp.getLength(length);
  if (result != 0) return result;
  // This test comes first because the shifts below would overflow at 8 bytes. An unsigned 8-byte
  // register stops at INT64_MAX too, the largest value an int64_t can carry.
  if (length >= 8) {
    value = INT64_MAX;
  } else if (length < 1) {
    value = 0;
  } else if (node()->isSigned) {
    value = (int64_t{1} << (8 * length - 1)) - 1;
  } else {
    // Two unsigned bytes give (1 << 16) - 1, which is 65535.
    value = (int64_t{1} << (8 * length)) - 1;
  }
  return 0;
}

template <>
QXError _IntegerImp<IntRegNode>::getInc(int64_t& value) const {
  value = 1;
  return 0;
}

}  // namespace QXC::GeniCam
