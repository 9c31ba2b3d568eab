/*
 * Completes a loaded node map: it compiles the formula nodes, requires a port node named "Device",
 * and gives event and chunk ports their port objects. It returns false without that port, before
 * any port object is made.
 */
#include "krnl0lib/genicam/chunkport.h"
#include "krnl0lib/genicam/nodemap.h"
#include "krnl0lib/genicam/portnode.h"

namespace QXC::GeniCam {

bool _finalizeNodeMap(NodeMap* nodeMap) {
  for (auto i = nodeMap->nodes.begin(); i != nodeMap->nodes.end(); ++i) {
    int32_t type = i->value->getNodeType();
    // The range test relies on the formula node types having consecutive codes. A failed compile
    // does not stop the loop.
    if (type >= kNodeTypeConverter && type <= kNodeTypeIntSwissKnife) i->value->compile();
  }
  Node* device = nodeMap->find(GString("Device"));
  if (device == nullptr || device->getNodeType() != kNodeTypePort) return false;
  for (auto i = nodeMap->nodes.begin(); i != nodeMap->nodes.end(); ++i) {
    if (i->value->getNodeType() != kNodeTypePort) continue;
    auto* port = static_cast<PortNode*>(i->value);
    PortImp* object = nullptr;
    // A nonzero event id takes precedence over a chunk id.
    if (port->eventId != 0) {
      object = new EventPort(port->eventId, nodeMap);
    } else if (port->hasChunkId) {
      object = new ChunkPort(port->chunkId, nodeMap);
    }
    if (object) {
      // The node map ends the port object's life; the port node only uses it.
      nodeMap->keepPort(object);
      port->portObject = object;
    }
  }
  return true;
}

}  // namespace QXC::GeniCam
