// The node map: the nodes of one camera description by key, the chunk and
// event data the camera service deposits for chunk and event ports, and the
// description's schema version. It takes no locks: the camera service
// serialises every use of a camera's node map under the camera's lock.
#pragma once

#include "interfaces.h"
#include "krnl0lib/genicam/nodereference.h"
#include "ktree.h"
#include "kvector.h"

#include <cstdint>

namespace QXC::GeniCam {

class Node;
class PortImp;

// Data the node map does not own (it points into an image or event buffer).
struct NodeMapData {
  const uint8_t* data;
  int32_t length;
};

constexpr uint32_t kDefaultSchemaVersion = 0x10000;
// Enumeration entries are keyed apart from features of the same name.
constexpr const char* kEnumEntryKeyPrefix = "__enumentry_";

class NodeMap {
 public:
  NodeMap();
  ~NodeMap();  // destroys every node
  NodeMap(const NodeMap&) = delete;
  NodeMap& operator=(const NodeMap&) = delete;

  Node* find(const GString& key) const;
  // Takes ownership of node and enters it under its key (its name, or the
  // entry prefix and its name for an enumeration entry). A key already present
  // keeps its first node: the new one is not entered (false) and is only kept
  // alive for its holders (an enumeration still lists its entry).
  bool addNode(Node* node);
  // Keeps an object whose life ends with the node map (ports made at
  // finalisation).
  void keepPort(PortImp* port);

  void putChunkData(uint32_t chunkId, const void* data, int32_t length);
  void eraseChunkData(uint32_t chunkId);
  const NodeMapData* findChunkData(uint32_t chunkId) const;
  void putEventData(int32_t eventId, const void* data, int32_t length);
  void eraseEventData(int32_t eventId);
  const NodeMapData* findEventData(int32_t eventId) const;

  // Destroys every node and clears the three maps.
  void destroy();

  _Map<GString, Node*> nodes;
  _Map<uint32_t, NodeMapData> chunkData;
  _Map<int32_t, NodeMapData> eventData;
  uint32_t schemaVersion;

  // Nodes owned but not entered (duplicate keys), and finalisation's ports.
  _Vector<Node*> _unlisted;
  _Vector<PortImp*> _ports;
  // What the value operation under way on this map has followed (see
  // kMaxReferenceDepth).
  ReferenceWalkState _walk;
};

// True when the node map has a node with key "Device".
bool _hasDevicePort(const NodeMap* nodeMap);

// Compiles the formula nodes, checks that "Device" is a port node and gives
// the chunk and event port nodes their port objects. False when "Device" is
// missing or not a port.
bool _finalizeNodeMap(NodeMap* nodeMap);

}  // namespace QXC::GeniCam
