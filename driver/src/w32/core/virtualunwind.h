// One unwind step of a frame of PE code, on the published x64 unwind data.
#pragma once

#include "w32/core/exceptionrecords.h"
#include "w32/core/unwindimage.h"

namespace QXC::W32 {

// Unwinds dispatcher.ContextRecord in place by one frame of the function
// dispatcher.FunctionEntry (null: a leaf) of image, reading saved registers
// only inside stack. Writes the establisher frame, and for kUnwindHandler the
// language handler and its data (the function entry becomes the last chained
// one). kUnwindFailed after a report when the unwind data or a saved
// register lies outside its bounds or holds a refused code.
int32_t _virtualUnwind(DISPATCHER_CONTEXT& dispatcher, uint32_t kind, const UnwindImage& image,
                       const StackBounds& stack);

}  // namespace QXC::W32
