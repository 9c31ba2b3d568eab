// The common base of the four formula node kinds: the formula variables
// (pVariable), constants and named sub-expressions of one node, registered
// with the parser before its formulas compile. Never created on its own.
#pragma once

#include "kptr.h"
#include "ktree.h"
#include "kvector.h"
#include "krnl0lib/genicam/formula/bytecode.h"
#include "krnl0lib/genicam/formula/parser.h"
#include "node.h"

#include <cstdint>

namespace QXC::GeniCam {

class FormulaBaseNode : public Node {
 public:
  explicit FormulaBaseNode(const GString& name) : Node(name) {}

  int32_t getInterfaceType() const override { return kInterfaceValueless; }
  bool setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) override;

  // Registers the variables, then the float and integer constants, then the
  // expressions (each compiled by the same parser), every table in name
  // order; a name registered before keeps its first registration.
  bool prepareCompile(Parser& parser);

  // Drops the tables once the formulas are compiled; the byte codes keep
  // what they use.
  void _clearTables();

  // A formula node that is asked for its value while computing it depends
  // on itself: the description is refused that read instead of recursing for
  // ever (and instead of running one byte code inside itself).
  struct _Evaluation {
    explicit _Evaluation(const FormulaBaseNode* node) : flag_(node->evaluating_), reentered_(node->evaluating_) {
      flag_ = true;
    }
    ~_Evaluation() {
      if (!reentered_) flag_ = false;
    }
    _Evaluation(const _Evaluation&) = delete;
    _Evaluation& operator=(const _Evaluation&) = delete;
    bool reentered() const { return reentered_; }

   private:
    bool& flag_;
    bool reentered_;
  };

  // Fields in their order.
  _Map<GString, NodeRef> variables;
  _Map<GString, GString> floatConstants;
  _Map<GString, int64_t> intConstants;
  _Map<GString, GString> expressions;
  _Vector<_Ptr<ByteCode>> compiledExpressions;

 private:
  void _registerVariable(Parser& parser, const GString& variable, const NodeRef& reference);

  mutable bool evaluating_ = false;
};

// The values of the constants "PI" and "E" of the float formula kinds.
constexpr double kFormulaPi = 3.141592653589793;
constexpr double kFormulaE = 2.718281828459045;

}  // namespace QXC::GeniCam
