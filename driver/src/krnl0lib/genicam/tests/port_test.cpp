// Chunk and event ports: reads of the data the camera service deposits.
#include "described.h"
#include "krnl0lib/genicam/chunkport.h"

namespace QXC::GeniCam::testing {
namespace {

TEST(GenicamPorts, ChunkAndEventPortsAtFinalisation) {
  Described d(R"(<Port Name="Chunk"><ChunkID>A5</ChunkID></Port>
    <Port Name="BadChunk"><ChunkID>0x10</ChunkID></Port>
    <Port Name="Both"><ChunkID>A5</ChunkID><EventID>9001</EventID></Port>
    <Port Name="High"><ChunkID>80000000</ChunkID></Port>
    <IntReg Name="C"><pPort>Chunk</pPort><Address>4</Address><Length>4</Length><AccessMode>RO</AccessMode></IntReg>
    <IntReg Name="E"><pPort>Both</pPort><Address>0</Address><Length>2</Length><AccessMode>RO</AccessMode></IntReg>
    <IntReg Name="H"><pPort>High</pPort><Address>0</Address><Length>1</Length><AccessMode>RO</AccessMode></IntReg>)");
  ASSERT_EQ(d.result, 0);
  auto* chunk = static_cast<PortNode*>(d.map->find(GString("Chunk")));
  auto* bad = static_cast<PortNode*>(d.map->find(GString("BadChunk")));
  auto* both = static_cast<PortNode*>(d.map->find(GString("Both")));
  ASSERT_TRUE(chunk && bad && both);
  ASSERT_NE(dynamic_cast<ChunkPort*>(chunk->portObject), nullptr);
  EXPECT_EQ(chunk->chunkId.constant, 0xA5);
  EXPECT_EQ(bad->chunkId.constant, 0);  // '0x0x10' reads 0
  ASSERT_NE(dynamic_cast<EventPort*>(both->portObject), nullptr);
  EXPECT_EQ(both->eventId, 0x9001);

  d.readInt("C", GENICAM_NOT_AVAILABLE);
  // A 4-byte read at offset 4 of 6 bytes copies 2 and succeeds.
  uint8_t data[6] = {0, 0, 0, 0, 0x34, 0x12};
  d.map->putChunkData(0xA5, data, 6);
  EXPECT_EQ(d.readInt("C"), 0x1234);
  uint8_t event[2] = {7, 0};
  d.map->putEventData(0x9001, event, 2);
  EXPECT_EQ(d.readInt("E"), 7);
  d.map->eraseEventData(0x9001);
  d.readInt("E", GENICAM_NOT_AVAILABLE);
  uint8_t high[1] = {0x42};
  d.map->putChunkData(0x80000000u, high, 1);
  EXPECT_EQ(d.readInt("H"), 0x42);
  // An address beyond the data copies nothing and still succeeds.
  EXPECT_EQ(_dataTransferCount(NodeMapData{data, 6}, 8, 4), 0);
}

}  // namespace
}  // namespace QXC::GeniCam::testing
