// The port objects of chunk and event port nodes: they read and write the
// chunk data (by chunk id) and event data (by event id) that the camera
// service deposits in the node map.
#pragma once

#include "nodemap.h"
#include "portimp.h"
#include "valuesource.h"

namespace QXC::GeniCam {

class ChunkPort : public PortImp {
 public:
  ChunkPort(const IntValueSource& chunkId, NodeMap* nodeMap) : chunkId(chunkId), nodeMap(nodeMap) {}
  QXError read(void* buffer, uint64_t address, int64_t length) override;
  QXError write(const void* buffer, uint64_t address, int64_t length) override;

  IntValueSource chunkId;
  NodeMap* nodeMap;
};

class EventPort : public PortImp {
 public:
  EventPort(int32_t eventId, NodeMap* nodeMap) : eventId(eventId), nodeMap(nodeMap) {}
  QXError read(void* buffer, uint64_t address, int64_t length) override;
  QXError write(const void* buffer, uint64_t address, int64_t length) override;

  int32_t eventId;
  NodeMap* nodeMap;
};

// The bytes of data that a transfer of n bytes at address touches: none when
// the address lies at or beyond the end of the data.
int64_t _dataTransferCount(const NodeMapData& data, uint64_t address, int64_t n);

}  // namespace QXC::GeniCam
