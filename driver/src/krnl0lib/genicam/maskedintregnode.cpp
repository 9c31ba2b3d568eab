/*
 * Presents a bit field of a register as an integer of its own. _fieldBits turns msb and lsb into
 * shift positions for the register's length and byte order. Reads take the whole register through
 * the inherited integerImp and cut the field out, while writes merge the field into the register's
 * other bits and hand the result to integerImp. The limits come from msb, lsb and the sign alone
 * and need no register access.
 */
#include "krnl0lib/genicam/maskedintregnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

MaskedIntRegNode::MaskedIntRegNode(const GString& name) : IntRegNode(name), msb(0), lsb(0), maskedImp(this) {}

bool MaskedIntRegNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                   const GString& attribute) {
  if (IntRegNode::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemLSB:
      lsb = static_cast<uint8_t>(_textToInt64(text));
      return true;
    case kElemMSB:
      msb = static_cast<uint8_t>(_textToInt64(text));
      return true;
    case kElemBit:
      // A single bit is a field whose two ends are the same, so its width is 1.
      msb = lsb = static_cast<uint8_t>(_textToInt64(text));
      return true;
    default:
      return false;
  }
}

bool MaskedIntRegNode::_fieldBits(int64_t length, int32_t& lo, int32_t& hi) const {
  if (length < 1 || length > kMaxIntRegLength) return false;
  int32_t top = static_cast<int32_t>(8 * length - 1);
  // Big-endian numbering starts at the top bit, so positions are mirrored: in 4 bytes, msb 0 and
  // lsb 7 become hi 31 and lo 24.
  if (bigEndian) {
    hi = top - msb;
    lo = top - lsb;
  } else {
    hi = msb;
    lo = lsb;
  }
  // A big-endian lsb past the register makes lo negative, and a little-endian msb past it exceeds
  // top. Passing this test keeps the callers' shifts within 0 to 63.
  return lo >= 0 && hi >= lo && hi <= top;
}

namespace {

uint64_t _fieldMask(int32_t width) {
  // A shift by 64 is undefined, so the full width has its own case. Width 4 gives 0xF.
  return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace

template <>
QXError _IntegerImp<MaskedIntRegNode>::getValue(int64_t& value) const {
  const MaskedIntRegNode* n = node();
  int64_t raw = 0;
  QXError result = n->integerImp.getValue(raw);
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  int32_t lo = 0;
  int32_t hi = 0;
  if (!n->_fieldBits(length, lo, hi)) return GENICAM_NO_REPRESENTATION;
  int32_t width = hi - lo + 1;
  uint64_t field = (static_cast<uint64_t>(raw) >> lo) & _fieldMask(width);
  // The field's own top bit is the sign: 0xE in a signed 4-bit field has bit 3 set and becomes -2.
  if (n->isSigned && width < 64 && (field >> (width - 1)) & 1) field |= ~uint64_t{0} << width;
  value = static_cast<int64_t>(field);
  return 0;
}

template <>
QXError _IntegerImp<MaskedIntRegNode>::setValue(int64_t value) {
  MaskedIntRegNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  int64_t length = 0;
  if ((result = n->registerImp.getLength(length)) != 0) return result;
  int32_t lo = 0;
  int32_t hi = 0;
  if (!n->_fieldBits(length, lo, hi)) return GENICAM_NO_REPRESENTATION;
  int64_t raw = 0;
  // Without read access raw stays 0, so the bits outside the field are merged as zeros.
  if (n->nodeImp.isReadable()) {
    if ((result = n->integerImp.getValue(raw)) != 0) return result;
  }
  uint64_t mask = _fieldMask(hi - lo + 1) << lo;
  // Writing 5 to bits 4 to 7 of an unsigned register holding 0xAB gives 0x50 | 0x0B, which is
  // 0x5B.
  uint64_t merged = ((static_cast<uint64_t>(value) << lo) & mask) | (static_cast<uint64_t>(raw) & ~mask);
  return n->integerImp.setValue(static_cast<int64_t>(merged));
}

namespace {

// One less than the field's width, whichever end is numbered higher: 7 and 4 give 3 for a 4-bit
// field.
int32_t _spanWidth(const MaskedIntRegNode* n) {
  return n->msb > n->lsb ? n->msb - n->lsb : n->lsb - n->msb;
}

}  // namespace

template <>
QXError _IntegerImp<MaskedIntRegNode>::getMin(int64_t& value) const {
  int32_t w = _spanWidth(node());
  if (!node()->isSigned) {
    value = 0;
  } else {
    value = w < 63 ? -(int64_t{1} << w) : INT64_MIN;
  }
  return 0;
}

template <>
QXError _IntegerImp<MaskedIntRegNode>::getMax(int64_t& value) const {
  int32_t w = _spanWidth(node());
  if (w >= 63) {
    value = INT64_MAX;
  } else {
    // With w = 3 a signed field ends at 7 and an unsigned one at 15.
    value = node()->isSigned ? (int64_t{1} << w) - 1 : (int64_t{2} << w) - 1;
  }
  return 0;
}

template <>
QXError _IntegerImp<MaskedIntRegNode>::getInc(int64_t& value) const {
  value = 1;
  return 0;
}

}  // namespace QXC::GeniCam
