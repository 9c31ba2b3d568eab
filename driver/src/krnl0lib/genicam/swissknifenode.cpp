/*
 * Compiles the formula text of both node kinds into byte code and evaluates it at each read.
 * setProperty keeps the formula, compile turns it into byte code and then drops the text, and
 * getValue runs the byte code after the access check. The values cannot be written, and the limits
 * are the full range of the result type. The two kinds differ in the constants they offer and in
 * the parser's last argument.
 */
#include "krnl0lib/genicam/swissknifenode.h"

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/genicam/genicamerror.h"

#include <limits>

namespace QXC::GeniCam {

namespace {

// Runs after each compile, whether or not the formula parsed. Since the text is emptied and the
// tables are cleared, a second compile would have nothing left to work on.
template <typename N>
void _finishCompile(N& node) {
  node.formula = _emptyString<char>();
  node._clearTables();
}

}  // namespace

// --- SwissKnife -------------------------------------------------------------

bool SwissKnifeNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                 const GString& attribute) {
  // The formula is taken here; all other elements go to the base class.
  if (code == kElemFormula) {
    formula = text;
    return true;
  }
  return FormulaBaseNode::setProperty(reader, code, text, attribute);
}

bool SwissKnifeNode::compile() {
  Parser parser;
  // Named constants exist for the double formula only; IntSwissKnife adds neither.
  parser.addFloatConstant(GString("PI"), kFormulaPi);
  parser.addFloatConstant(GString("E"), kFormulaE);
  prepareCompile(parser);
  const QXError rc = parser.compile(formula.c_str(), byteCode, true);
  if (rc != QXERROR_SUCCESS)
    _logWarning("Genicam: unable to interpret formula for SwissKnife '%S', error=%08X", name.rep(), rc);
  _finishCompile(*this);
  // True even after a parse error: the error goes to the log, and a node without byte code reports
  // GENICAM_NO_REPRESENTATION when read.
  return true;
}

template <>
QXError _FloatImp<SwissKnifeNode>::getValue(double& value) const {
  const SwissKnifeNode* n = node();
  if (QXError rc = n->_readCheck()) return rc;
  if (!n->byteCode) return GENICAM_NO_REPRESENTATION;
  // Marks this node as being evaluated until the function returns. A formula that reaches itself
  // through the nodes it reads then gets GENICAM_STRUCTURE instead of recursing without end.
  FormulaBaseNode::_Evaluation evaluation(n);
  if (evaluation.reentered()) return GENICAM_STRUCTURE;
  return n->byteCode->evaluateFloat(&value);
}

template <>
QXError _FloatImp<SwissKnifeNode>::setValue(double) {
  return GENICAM_ACCESS_DENIED;
}

template <>
QXError _FloatImp<SwissKnifeNode>::getMin(double& value) const {
  // lowest(), not min(): for a double, min() is the smallest positive normal number.
  value = std::numeric_limits<double>::lowest();
  return QXERROR_SUCCESS;
}

template <>
QXError _FloatImp<SwissKnifeNode>::getMax(double& value) const {
  value = std::numeric_limits<double>::max();
  return QXERROR_SUCCESS;
}

template <>
QXError _FloatImp<SwissKnifeNode>::getInc(double& value) const {
  // 0 stands for no fixed step, whereas the integer formula below answers 1.
  value = 0.0;
  return QXERROR_SUCCESS;
}

// --- IntSwissKnife ----------------------------------------------------------

bool IntSwissKnifeNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                    const GString& attribute) {
  if (code == kElemFormula) {
    formula = text;
    return true;
  }
  return FormulaBaseNode::setProperty(reader, code, text, attribute);
}

bool IntSwissKnifeNode::compile() {
  Parser parser;
  prepareCompile(parser);
  // The false selects the integer form, matching the evaluateInt call in getValue.
  const QXError rc = parser.compile(formula.c_str(), byteCode, false);
  if (rc != QXERROR_SUCCESS)
    _logWarning("Genicam: unable to interpret formula for IntSwissKnife '%S', error=%08X", name.rep(), rc);
  _finishCompile(*this);
  return true;
}

template <>
QXError _IntegerImp<IntSwissKnifeNode>::getValue(int64_t& value) const {
  const IntSwissKnifeNode* n = node();
  if (QXError rc = n->_readCheck()) return rc;
  if (!n->byteCode) return GENICAM_NO_REPRESENTATION;
  FormulaBaseNode::_Evaluation evaluation(n);
  // The guard must exist before the byte code runs, as the nested reads happen inside evaluateInt.
  if (evaluation.reentered()) return GENICAM_STRUCTURE;
  return n->byteCode->evaluateInt(&value);
}

template <>
QXError _IntegerImp<IntSwissKnifeNode>::setValue(int64_t) {
  return GENICAM_ACCESS_DENIED;
}

template <>
QXError _IntegerImp<IntSwissKnifeNode>::getMin(int64_t& value) const {
  value = std::numeric_limits<int64_t>::min();
  return QXERROR_SUCCESS;
}

template <>
QXError _IntegerImp<IntSwissKnifeNode>::getMax(int64_t& value) const {
  value = std::numeric_limits<int64_t>::max();
  return QXERROR_SUCCESS;
}

template <>
QXError _IntegerImp<IntSwissKnifeNode>::getInc(int64_t& value) const {
  value = 1;
  return QXERROR_SUCCESS;
}

}  // namespace QXC::GeniCam
