/*
 * Owns the nodes and ports of one description and finds nodes by key. What addNode and keepPort
 * take in lives until destroy, which the destructor also runs. Chunk and event data are kept as a
 * bare pointer and length, so an entry must be erased or replaced before its buffer goes away.
 */
#include "krnl0lib/genicam/nodemap.h"

#include "krnl0lib/genicam/node.h"
#include "krnl0lib/genicam/portimp.h"

namespace QXC::GeniCam {

NodeMap::NodeMap() : nodes(true), schemaVersion(kDefaultSchemaVersion), _unlisted(true), _ports(true) {}

NodeMap::~NodeMap() {
  destroy();
}

Node* NodeMap::find(const GString& key) const {
  auto i = nodes.find(key);
  return i == nodes.end() ? nullptr : i->value;
}

bool NodeMap::addNode(Node* node) {
  // An entry named "On" is stored as "__enumentry_On" and leaves the key "On" free for a feature.
  GString key = node->getNodeType() == kNodeTypeEnumEntry ? GString(kEnumEntryKeyPrefix) + node->name : node->name;
  if (nodes.insert(key, node).inserted) return true;
  // Two enumerations may each have an entry "On": the second lands here, where find does not see
  // it but destroy still deletes it.
  _unlisted.append(node);
  return false;
}

void NodeMap::keepPort(PortImp* port) {
  _ports.append(port);
}

void NodeMap::putChunkData(uint32_t chunkId, const void* data, int32_t length) {
  chunkData[chunkId] = NodeMapData{static_cast<const uint8_t*>(data), length};
}

void NodeMap::eraseChunkData(uint32_t chunkId) {
  chunkData.eraseKey(chunkId);
}

const NodeMapData* NodeMap::findChunkData(uint32_t chunkId) const {
  auto i = chunkData.find(chunkId);
  return i == chunkData.end() ? nullptr : &i->value;
}

void NodeMap::putEventData(int32_t eventId, const void* data, int32_t length) {
  eventData[eventId] = NodeMapData{static_cast<const uint8_t*>(data), length};
}

void NodeMap::eraseEventData(int32_t eventId) {
  eventData.eraseKey(eventId);
}

const NodeMapData* NodeMap::findEventData(int32_t eventId) const {
  auto i = eventData.find(eventId);
  return i == eventData.end() ? nullptr : &i->value;
}

void NodeMap::destroy() {
  // Nodes first: a port node keeps a pointer to its port object, never the
  // other way round.
  nodes.deleteAll(false);
  for (Node* node : _unlisted) delete node;
  // Emptying the list keeps a second destroy, such as the destructor's after an explicit call,
  // from deleting the same nodes again.
  _unlisted.clear();
  for (PortImp* port : _ports) delete port;
  _ports.clear();
  chunkData.clear();
  eventData.clear();
}

bool _hasDevicePort(const NodeMap* nodeMap) {
  return nodeMap->find(GString("Device")) != nullptr;
}

}  // namespace QXC::GeniCam
