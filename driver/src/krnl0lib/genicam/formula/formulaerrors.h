// Result codes of formula compilation and evaluation, as sub-coded forms of
// their families.
#pragma once

#include "krnl0lib/genicam/genicamerror.h"
#include "qxerror.h"

namespace QXC::GeniCam {

// Compilation.
constexpr QXError QXERROR_FORMULA_INVALID_CHARACTER = qxErrorCode(QXERROR_FAILED, 1);
constexpr QXError QXERROR_FORMULA_TOKEN_REFUSED = qxErrorCode(QXERROR_FAILED, 2);
constexpr QXError QXERROR_FORMULA_INCOMPLETE = qxErrorCode(QXERROR_FAILED, 3);

// Evaluation, under the node map's structural family. An integer division or
// remainder by zero fails the evaluation rather than trapping or inventing a
// value.
constexpr QXError QXERROR_FORMULA_DIVISION_BY_ZERO = qxErrorCode(GENICAM_STRUCTURE, 0xD);
constexpr QXError QXERROR_FORMULA_BAD_OPCODE = qxErrorCode(GENICAM_STRUCTURE, 0xE);
constexpr QXError QXERROR_FORMULA_BAD_VARIABLE = qxErrorCode(GENICAM_STRUCTURE, 0xF);

}  // namespace QXC::GeniCam
