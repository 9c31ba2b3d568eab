// Integer registers: the register's bytes as an integer of the register's
// length (1 to 8 bytes), in its byte order, signed or unsigned.
#pragma once

#include "registernode.h"

namespace QXC::GeniCam {

class IntRegNode : public RegisterNode {
 public:
  explicit IntRegNode(const GString& name);

  int32_t getNodeType() const override { return kNodeTypeIntReg; }
  int32_t getInterfaceType() const override { return kInterfaceInteger; }
  IInteger* getInteger() override { return &integerImp; }
  const IInteger* getInteger() const override { return &integerImp; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  bool bigEndian;
  bool isSigned;
  _IntegerImp<IntRegNode> integerImp;
};

// The longest integer register: 8 bytes. Longer or empty registers have no
// integer value (GENICAM_NO_REPRESENTATION) rather than a transfer sized by
// an untrusted length.
constexpr int64_t kMaxIntRegLength = 8;

// Bytes in address order -> integer (sign-extended when isSigned), and back.
int64_t _bytesToInteger(const uint8_t* bytes, int32_t length, bool bigEndian, bool isSigned);
void _integerToBytes(int64_t value, uint8_t* bytes, int32_t length, bool bigEndian);

// The operations of IntRegNode's IInteger, defined with the node class.
template <>
QXError _IntegerImp<IntRegNode>::getValue(int64_t& value) const;
template <>
QXError _IntegerImp<IntRegNode>::setValue(int64_t value);
template <>
QXError _IntegerImp<IntRegNode>::getMin(int64_t& value) const;
template <>
QXError _IntegerImp<IntRegNode>::getMax(int64_t& value) const;
template <>
QXError _IntegerImp<IntRegNode>::getInc(int64_t& value) const;

}  // namespace QXC::GeniCam
