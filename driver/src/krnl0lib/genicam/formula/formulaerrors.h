// Result codes of formula compilation and evaluation, as sub-coded forms of
// their families.
#pragma once

#include "qxerror.h"

namespace QXC::GeniCam {

// Compilation.
constexpr QXError QXERROR_FORMULA_INVALID_CHARACTER = qxErrorCode(QXERROR_FAILED, 1);
constexpr QXError QXERROR_FORMULA_TOKEN_REFUSED = qxErrorCode(QXERROR_FAILED, 2);
constexpr QXError QXERROR_FORMULA_INCOMPLETE = qxErrorCode(QXERROR_FAILED, 3);

// Evaluation. An integer division or remainder by zero fails the evaluation
// rather than trapping or inventing a value.
constexpr QXError QXERROR_FORMULA_DIVISION_BY_ZERO = qxErrorCode(QXERROR_GENICAM_STRUCTURE, 0xD);
constexpr QXError QXERROR_FORMULA_BAD_OPCODE = qxErrorCode(QXERROR_GENICAM_STRUCTURE, 0xE);
constexpr QXError QXERROR_FORMULA_BAD_VARIABLE = qxErrorCode(QXERROR_GENICAM_STRUCTURE, 0xF);

}  // namespace QXC::GeniCam
