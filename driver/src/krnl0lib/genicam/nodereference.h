// A node's link to another node, named in the description by a reference
// element ("pValue", "pMin", "pPort", ...). Created unbound by the reader and
// bound once by name after the parse; a reference whose name named no node
// stays unbound for ever.
#pragma once

#include "interfaces.h"
#include "kptr.h"

#include <cstdint>

namespace QXC::GeniCam {

// How many references a single value operation may follow, one inside the
// other. A description is untrusted: a reference cycle (A's value read
// through B, B's through A) or a chain longer than any real camera needs ends
// here with GENICAM_STRUCTURE instead of exhausting the stack.
constexpr int32_t kMaxReferenceDepth = 256;
// How many references one value operation may follow in all. Depth alone
// does not bound the work: nodes that each read the next one three times
// make one read cost 3^depth. Past this the operation fails with
// GENICAM_STRUCTURE; real descriptions stay far below it.
constexpr int64_t kMaxReferenceSteps = 20000;
// How much stack one value operation may use below its outermost reference.
// Node reads run on real-time tasks of 64 KiB stacks, and a formula node
// takes a few KiB a level: depth alone does not keep the stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kMaxReferenceStack = 96 * 1024;  // instrumented frames are several times larger
#else
constexpr uintptr_t kMaxReferenceStack = 32 * 1024;
#endif

// What a node map's value operation has followed so far.
struct ReferenceWalkState {
  int32_t depth = 0;       // references being followed right now
  int64_t steps = 0;       // followed since the outermost one began
  uintptr_t stackTop = 0;  // the stack where the outermost one began
};

class NodeReference : public SmartObj {
 public:
  // walk: the node map's state of the operation under way (null: no limit,
  // for references made outside a node map).
  explicit NodeReference(ReferenceWalkState* walk = nullptr) : target(nullptr), walk(walk) {}

  IQuery* target;
  ReferenceWalkState* walk;
};

using NodeRef = _Ptr<NodeReference>;

// Counts one reference being followed for as long as it lives.
class _ReferenceWalk {
 public:
  explicit _ReferenceWalk(const NodeReference* reference) : walk_(reference->walk) {
    if (walk_ == nullptr) return;
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (walk_->depth == 0) {
      // An outermost walk starts the budget.
      walk_->steps = 0;
      walk_->stackTop = here;
    }
    ++walk_->depth;
    ++walk_->steps;
    stackUsed_ = walk_->stackTop > here ? walk_->stackTop - here : 0;
  }
  ~_ReferenceWalk() {
    if (walk_) --walk_->depth;
  }
  _ReferenceWalk(const _ReferenceWalk&) = delete;
  _ReferenceWalk& operator=(const _ReferenceWalk&) = delete;
  bool tooDeep() const {
    return walk_ != nullptr && (walk_->depth > kMaxReferenceDepth || walk_->steps > kMaxReferenceSteps ||
                                stackUsed_ > kMaxReferenceStack);
  }

 private:
  ReferenceWalkState* walk_;
  uintptr_t stackUsed_ = 0;
};

}  // namespace QXC::GeniCam
