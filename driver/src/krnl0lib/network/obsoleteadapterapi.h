// The first generation of the adapter functions, kept for old applications
// and kernel DLLs: open by name or connection, raw frames or IPv4 payloads,
// adapter commands and the state record in its older sizes.
#pragma once

#include "qxnetwork.h"

#include <cstdint>

namespace QXC {

int QX_openAdapter(int32_t* phAdapter, const char* name, int32_t recvPoolLength, int32_t sendPoolLength, int32_t flags);
int QX_openAdapterEx(int32_t* phAdapter, int32_t hConnection, int32_t recvPoolLength, int32_t sendPoolLength,
                     int32_t flags);
// The quiet bit travels in bit 30 of the handle.
int QX_closeAdapter(int32_t hAdapter);
int QX_getAdapterState(int32_t hAdapter, QXAdapterState* pAdapterState, int32_t flags);
int QX_execAdapterCommand(int32_t hAdapter, int32_t command, void* pParam, int32_t flags);
int QX_aggregateAdapter(int32_t hAdapter, int32_t hLink, int32_t flags);
int QX_requestPacket(int32_t hAdapter, void** ppPacket, int32_t flags);
int QX_releasePacket(int32_t hAdapter, void* pPacket, int32_t flags);
int QX_sendPacket(int32_t hAdapter, void* pPacket, int32_t size, int32_t flags);
int QX_recvPacket(int32_t hAdapter, void** ppPacket, int32_t flags);
int QX_recvPacketEx(int32_t hAdapter, void** ppPacket, int32_t* pLength, int32_t flags);
int QX_installPacketHandler(int32_t hAdapter, int32_t eventCode, int32_t hSignal, int32_t flags);

// Parameter bytes an old adapter command copies for a Windows caller.
constexpr int32_t QX_adapterCommandSize(int32_t command) {
  constexpr int32_t kSizes[11] = {0, 0, 10, 12, 6, 4, 6, 0, 12, 6, 4};
  return command >= 0 && command <= 10 ? kSizes[command] : 0;
}

}  // namespace QXC
