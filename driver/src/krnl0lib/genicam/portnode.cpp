/*
 * Reads a port node's chunk id from the description and forwards register transfers to the
 * attached port object, answering GENICAM_NO_PORT while none is attached.
 */
#include "krnl0lib/genicam/portnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

bool PortNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute) {
  // The base class gets each element first; the switch sees only what it declined.
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemChunkID:
      // The text is hexadecimal without a prefix.
      chunkId.setConstant(_textToInt64(GString("0x") + text));
      hasChunkId = true;
      return true;
    case kElemPChunkID:
      chunkId.reference = reader.newReference(text);
      // Set for the reference form too, so the flag tells that an id was described, not that its
      // value can be read.
      hasChunkId = true;
      return true;
    default:
      return false;
  }
}

QXError PortImpl::read(void* buffer, uint64_t address, int64_t length) const {
  // Looked up on each transfer, so a port object attached after the node map was built takes
  // effect at once.
  PortImp* port = node()->portObject;
  return port ? port->read(buffer, address, length) : GENICAM_NO_PORT;
}

QXError PortImpl::write(const void* buffer, uint64_t address, int64_t length) {
  PortImp* port = node()->portObject;
  return port ? port->write(buffer, address, length) : GENICAM_NO_PORT;
}

}  // namespace QXC::GeniCam
