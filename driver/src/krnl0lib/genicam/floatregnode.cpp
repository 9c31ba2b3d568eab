/*
 * Reads and writes a device register as an IEEE float, single for 4 bytes and double for 8. The
 * register length is queried on every access and decides the format, and other lengths give
 * GENICAM_NO_REPRESENTATION. The register part moves the raw bytes, while this code converts them
 * and handles byte order.
 */
#include "krnl0lib/genicam/floatregnode.h"

#include "krnl0lib/genicam/genicamerror.h"

#include <cstring>

namespace QXC::GeniCam {

FloatRegNode::FloatRegNode(const GString& name) : RegisterNode(name), bigEndian(false), floatImp(this) {}

bool FloatRegNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  if (RegisterNode::setProperty(reader, code, text, attribute)) return true;
  if (code != kElemEndianess) return false;
  // The match is exact, and any other text selects little-endian.
  bigEndian = text == "BigEndian";
  return true;
}

namespace {

constexpr double kSingleMax = 3.4028234663852886e38;
constexpr double kDoubleMax = 1.7976931348623157e308;

// Swaps from both ends inwards: for n = 4, bytes 0 and 3, then 1 and 2.
void _reverse(uint8_t* bytes, int32_t n) {
  for (int32_t i = 0; i < n / 2; ++i) {
    uint8_t t = bytes[i];
    bytes[i] = bytes[n - 1 - i];
    bytes[n - 1 - i] = t;
  }
}

}  // namespace

template <>
QXError _FloatImp<FloatRegNode>::getValue(double& value) const {
  const FloatRegNode* n = node();
  QXError result = n->_readCheck();
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  // This check must precede the transfer, because the buffer holds only 8 bytes.
  if (length != 4 && length != 8) return GENICAM_NO_REPRESENTATION;
  uint8_t bytes[8] = {};
  if ((result = n->registerImp.get(bytes, length)) != 0) return result;
  // Reversal yields the little-endian layout that the copy below expects. For example, 1.0 as a
  // big-endian single is 3F 80 00 00 and becomes 00 00 80 3F.
  if (n->bigEndian) _reverse(bytes, static_cast<int32_t>(length));
  if (length == 4) {
    float f;
    std::memcpy(&f, bytes, 4);
    value = f;
  } else {
    std::memcpy(&value, bytes, 8);
  }
  return 0;
}

template <>
QXError _FloatImp<FloatRegNode>::setValue(double value) {
  FloatRegNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  if (length != 4 && length != 8) return GENICAM_NO_REPRESENTATION;
  uint8_t bytes[8] = {};
  if (length == 4) {
    // Narrowing rounds to single precision, so 0.1 reads back as about 0.100000001.
    float f = static_cast<float>(value);
    std::memcpy(bytes, &f, 4);
  } else {
    std::memcpy(bytes, &value, 8);
  }
  if (n->bigEndian) _reverse(bytes, static_cast<int32_t>(length));
  return n->registerImp.set(bytes, length);
}

namespace {

// The limits follow the register's format: length 4 gives the largest finite single and length 8
// the largest finite double, with sign -1 for the minimum.
QXError _limit(const FloatRegNode* n, double sign, double& value) {
  int64_t length = 0;
  QXError result = n->registerImp.getLength(length);
  if (result != 0) return result;
  if (length == 4) {
    value = sign * kSingleMax;
  } else if (length == 8) {
    value = sign * kDoubleMax;
  } else {
    return GENICAM_NO_REPRESENTATION;
  }
  return 0;
}

}  // namespace

template <>
QXError _FloatImp<FloatRegNode>::getMin(double& value) const {
  return _limit(node(), -1.0, value);
}

template <>
QXError _FloatImp<FloatRegNode>::getMax(double& value) const {
  return _limit(node(), 1.0, value);
}

template <>
QXError _FloatImp<FloatRegNode>::getInc(double& value) const {
  value = 0.0;
  return 0;
}

}  // namespace QXC::GeniCam
