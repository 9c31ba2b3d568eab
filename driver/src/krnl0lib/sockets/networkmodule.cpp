/*
 * Enters the network and socket functions into two lookups, one by dispatch code and one by export
 * ordinal. A single macro table supplies both: it expands once into compile-time checks of the
 * argument counts, once into the row array, and once into the dispatch calls inside registerApi().
 * Exports follow a separate list of ordinals, and each ordinal is looked up in the rows to find
 * its function. The module's registered flag makes the whole registration a one-time step.
 */
#include "krnl0lib/sockets/networkmodule.h"

#include "krnl0lib/frame/exportregistry.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/network/obsoleteadapterapi.h"
#include "krnl0lib/sockets/ipsocketapi.h"
#include "krnl0lib/sockets/socketapi.h"

namespace QXC {

// The table: every function with its dispatch code, ordinal (0: none) and
// argument count.
#define QXC_NETWORK_API_TABLE(X)                    \
  X(QX_openNetworkAdapter, 360, 511, 4)             \
  X(QX_openNetworkAdapterEx, 731, 516, 4)           \
  X(QX_getNetworkAdapterConfig, 385, 929, 3)        \
  X(QX_openNetworkVlan, 21, 784, 4)                 \
  X(QX_closeNetwork, 611, 512, 2)                   \
  X(QX_requestNetworkPacket, 8, 518, 3)             \
  X(QX_releaseNetworkPacket, 763, 519, 3)           \
  X(QX_sendNetworkPacket, 924, 750, 3)              \
  X(QX_recvNetworkPacket, 81, 751, 3)               \
  X(QX_getNetworkAdapterState, 741, 514, 3)         \
  X(QX_getNetworkStatistic, 337, 0, 4)              \
  X(QX_aggregateNetworkAdapter, 311, 513, 3)        \
  X(QX_execNetworkCommand, 835, 517, 4)             \
  X(QX_installNetworkHandler, 355, 515, 4)          \
  X(QX_readNetworkModuleData, 36, 796, 5)           \
  X(QX_openAdapter, 729, 220, 5)                    \
  X(QX_openAdapterEx, 131, 0, 5)                    \
  X(QX_closeAdapter, 568, 221, 1)                   \
  X(QX_getAdapterState, 358, 228, 3)                \
  X(QX_execAdapterCommand, 287, 222, 4)             \
  X(QX_aggregateAdapter, 785, 233, 3)               \
  X(QX_requestPacket, 790, 223, 3)                  \
  X(QX_releasePacket, 758, 224, 3)                  \
  X(QX_sendPacket, 403, 225, 4)                     \
  X(QX_recvPacket, 25, 226, 3)                      \
  X(QX_recvPacketEx, 770, 234, 4)                   \
  X(QX_installPacketHandler, 820, 227, 4)           \
  X(QX_openSocket, 324, 170, 5)                     \
  X(QX_closeSocket, 521, 171, 1)                    \
  X(QX_recvFromSocket, 32, 172, 6)                  \
  X(QX_sendToSocket, 157, 173, 6)                   \
  X(QX_recvSocket, 607, 174, 5)                     \
  X(QX_sendSocket, 394, 175, 5)                     \
  X(QX_installSocketHandler, 238, 176, 4)           \
  X(QX_connectSocket, 281, 177, 3)                  \
  X(QX_acceptSocket, 734, 178, 3)                   \
  X(QX_acceptSocketEx, 511, 754, 4)                 \
  X(QX_execSocketCommand, 894, 179, 4)              \
  X(QX_createIpSocket, 499, 935, 5)                 \
  X(QX_closeIpSocket, 190, 939, 2)                  \
  X(QX_acceptIpSocket, 269, 933, 6)                 \
  X(QX_connectIpSocket, 717, 932, 4)                \
  X(QX_disconnectIpSocket, 595, 934, 2)             \
  X(QX_installIpSocketHandler, 584, 941, 4)         \
  X(QX_execIpSocketCommand, 60, 940, 4)             \
  X(QX_getIpSocketState, 844, 938, 3)               \
  X(QX_sendIpSocket, 473, 937, 6)                   \
  X(QX_recvIpSocket, 932, 936, 6)

namespace {

// The argument count given with a function must be the function's own.
#define QXC_NETWORK_COUNT(name, code, ordinal, count) \
  static_assert(_apiParameterCount(&name) == (count), #name " takes another number of arguments");
// A row whose count differs from the function's real parameter count stops the build. This matters
// because the row's count is passed on to _registerExport() as plain data, where the compiler no
// longer compares it with the function.
QXC_NETWORK_API_TABLE(QXC_NETWORK_COUNT)
#undef QXC_NETWORK_COUNT

#define QXC_NETWORK_ROW(name, code, ordinal, count) {#name, code, ordinal, count, reinterpret_cast<const void*>(&name)},
const NetworkApiRow kRows[] = {QXC_NETWORK_API_TABLE(QXC_NETWORK_ROW)};
#undef QXC_NETWORK_ROW

// The adapter API, the sockets, then the obsolete adapter API.
const uint16_t kExportOrder[] = {511, 516, 929, 784, 512, 518, 519, 750, 751, 514, 513, 517, 515, 796, 170, 171,
                                 172, 173, 174, 175, 176, 177, 178, 754, 179, 935, 939, 933, 932, 934, 941, 940,
                                 938, 937, 936, 220, 221, 228, 222, 233, 223, 224, 225, 226, 234, 227};

}  // namespace

// count must not be null, as it is written without a test. The rows are static, so the caller must
// not free them and may keep the pointer.
const NetworkApiRow* _networkApiTable(int* count) {
  *count = int(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

// Holds 46 ordinals against 48 rows: QX_getNetworkStatistic and QX_openAdapterEx have ordinal 0
// and are left out. As above, count must be valid and the array is static.
const uint16_t* _networkExportOrder(int* count) {
  *count = int(sizeof kExportOrder / sizeof kExportOrder[0]);
  return kExportOrder;
}

// The base class sees each call, including the repeated ones and those with false. Passing false
// takes nothing back here, and the result is 0 in every case.
int32_t NetworkModule::registerApi(bool enable) {
  Module::registerApi(enable);
  if (!enable || registered) return 0;
#define QXC_NETWORK_DISPATCH(name, code, ordinal, count) _registerDispatchEntry(code, &name);
  // Dispatch entries are made for all rows, those with ordinal 0 included. Codes and ordinals are
  // separate number ranges: 511 is the dispatch code of QX_acceptSocketEx but the ordinal of
  // QX_openNetworkAdapter, so the two columns must not be mixed up.
  QXC_NETWORK_API_TABLE(QXC_NETWORK_DISPATCH)
#undef QXC_NETWORK_DISPATCH
  for (uint16_t ordinal : kExportOrder) {
    // The outer loop sets the export order and the inner one searches the whole table for the row.
    // Ordinal 511, for example, finds the first row and exports QX_openNetworkAdapter with 4
    // arguments. An ordinal without a row would be passed over silently, and a new row with an
    // ordinal is exported only once that ordinal is also added to kExportOrder.
    for (const NetworkApiRow& row : kRows) {
      if (row.ordinal == ordinal) {
        _registerExport(ordinal, row.name, row.argumentCount, row.function);
      }
    }
  }
  // Set only after both passes, so later calls return early and no function is entered a second
  // time.
  registered = true;
  return 0;
}

}  // namespace QXC
