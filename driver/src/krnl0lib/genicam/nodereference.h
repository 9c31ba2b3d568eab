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
constexpr int32_t kMaxReferenceDepth = 64;

class NodeReference : public SmartObj {
 public:
  // walkDepth: the node map's count of references being followed right now
  // (null: no limit, for references made outside a node map).
  explicit NodeReference(int32_t* walkDepth = nullptr) : target(nullptr), walkDepth(walkDepth) {}

  IQuery* target;
  int32_t* walkDepth;
};

using NodeRef = _Ptr<NodeReference>;

// Counts one reference being followed for as long as it lives.
class _ReferenceWalk {
 public:
  explicit _ReferenceWalk(const NodeReference* reference) : depth_(reference->walkDepth) {
    if (depth_) ++*depth_;
  }
  ~_ReferenceWalk() {
    if (depth_) --*depth_;
  }
  _ReferenceWalk(const _ReferenceWalk&) = delete;
  _ReferenceWalk& operator=(const _ReferenceWalk&) = delete;
  bool tooDeep() const { return depth_ && *depth_ > kMaxReferenceDepth; }

 private:
  int32_t* depth_;
};

}  // namespace QXC::GeniCam
