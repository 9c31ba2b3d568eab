// The network adapter API: open adapters and VLANs, exchange frames through
// the handles' pools, install handlers, run commands, aggregate adapters and
// read state, statistics and module data.
#pragma once

#include "qxnetwork.h"

#include <cstdint>

namespace QXC {

// The byte a driver-side copy of a caller's buffer is filled with when the
// caller named no buffer.
constexpr uint8_t kDriverFillByte = 0xCD;

int QX_openNetworkAdapter(int32_t* phAdapter, const char* name, QXNetworkAdapterConfig* pConfig, int32_t flags);
int QX_openNetworkAdapterEx(int32_t* phAdapter, int32_t hConnection, QXNetworkAdapterConfig* pConfig, int32_t flags);
int QX_getNetworkAdapterConfig(const char* deviceName, QXNetworkAdapterConfig* pConfig, int32_t flags);
int QX_openNetworkVlan(int32_t* phVlan, int32_t hAdapter, QXNetworkVlanConfig* pConfig, int32_t flags);
int QX_closeNetwork(int32_t hInterface, int32_t flags);
int QX_requestNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags);
int QX_releaseNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags);
int QX_sendNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags);
int QX_recvNetworkPacket(int32_t hInterface, QXNetworkPacket* pNetworkPacket, int32_t flags);
int QX_getNetworkAdapterState(int32_t hAdapter, QXNetworkAdapterState* pState, int32_t flags);
int QX_getNetworkStatistic(int32_t hAdapter, int32_t valueId, uint64_t* pValue, int32_t flags);
int QX_aggregateNetworkAdapter(int32_t hAdapter, int32_t hLink, int32_t flags);
int QX_execNetworkCommand(int32_t hInterface, int32_t command, void* pParam, int32_t flags);
int QX_installNetworkHandler(int32_t hInterface, int32_t eventCode, int32_t hSignal, int32_t flags);
int QX_readNetworkModuleData(int32_t hAdapter, int32_t offset, void* pData, int32_t size, int32_t flags);

}  // namespace QXC
