// Masked integer registers ("MaskedIntReg", and the entries of a
// "StructReg"): a bit field of an integer register. MSB and LSB count in the
// register's own order: bit 0 is the least significant bit of a little-endian
// register and the most significant bit of a big-endian one.
#pragma once

#include "intregnode.h"

namespace QXC::GeniCam {

class MaskedIntRegNode : public IntRegNode {
 public:
  explicit MaskedIntRegNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeMaskedIntReg; }
  IInteger* getInteger() override { return &maskedImp; }
  const IInteger* getInteger() const override { return &maskedImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // The field's lowest and highest bit in integer order for a register of
  // length bytes; false when the field does not lie inside a 64-bit integer
  // of that length.
  bool _fieldBits(int64_t length, int32_t& lo, int32_t& hi) const;

  uint8_t msb;
  uint8_t lsb;
  _IntegerImp<MaskedIntRegNode> maskedImp;
};

// The operations of MaskedIntRegNode's IInteger, defined with the node class.
template <>
QXError _IntegerImp<MaskedIntRegNode>::getValue(int64_t& value) const;
template <>
QXError _IntegerImp<MaskedIntRegNode>::setValue(int64_t value);
template <>
QXError _IntegerImp<MaskedIntRegNode>::getMin(int64_t& value) const;
template <>
QXError _IntegerImp<MaskedIntRegNode>::getMax(int64_t& value) const;
template <>
QXError _IntegerImp<MaskedIntRegNode>::getInc(int64_t& value) const;

}  // namespace QXC::GeniCam
