// The producer's own declarations of the GenTL 1.5 C interface: handle types,
// result codes, info and command values and the 59 exports, laid out as the
// standard lays them out so that any consumer built against the standard's
// header links to them. Consumers of ours (tests, the demo) include this file.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

using GC_ERROR = int32_t;
using INFO_DATATYPE = int32_t;
using TL_INFO_CMD = int32_t;
using INTERFACE_INFO_CMD = int32_t;
using DEVICE_ACCESS_FLAGS = int32_t;
using DEVICE_ACCESS_STATUS = int32_t;
using DEVICE_INFO_CMD = int32_t;
using ACQ_STOP_FLAGS = int32_t;
using ACQ_START_FLAGS = int32_t;
using ACQ_QUEUE_TYPE = int32_t;
using STREAM_INFO_CMD = int32_t;
using BUFFER_INFO_CMD = int32_t;
using BUFFER_PART_INFO_CMD = int32_t;
using PORT_INFO_CMD = int32_t;
using URL_INFO_CMD = int32_t;
using EVENT_TYPE = int32_t;
using EVENT_INFO_CMD = int32_t;
using EVENT_DATA_INFO_CMD = int32_t;
using bool8_t = bool;

using TL_HANDLE = void*;
using IF_HANDLE = void*;
using DEV_HANDLE = void*;
using DS_HANDLE = void*;
using PORT_HANDLE = void*;
using BUFFER_HANDLE = void*;
using EVENTSRC_HANDLE = void*;
using EVENT_HANDLE = void*;

// All 64 bits set. It serves as a timeout without limit and, as iNumToAcquire of
// DSStartAcquisition, as an acquisition that runs until it is stopped.
constexpr uint64_t GENTL_INFINITE = 0xFFFFFFFFFFFFFFFFULL;

// Zero is success and the errors are negative. The standard ones run without a gap from -1001 to
// -1023, and consumers compare the numbers, so none may be renumbered.
constexpr GC_ERROR GC_ERR_SUCCESS = 0;
constexpr GC_ERROR GC_ERR_ERROR = -1001;
constexpr GC_ERROR GC_ERR_NOT_INITIALIZED = -1002;
constexpr GC_ERROR GC_ERR_NOT_IMPLEMENTED = -1003;
constexpr GC_ERROR GC_ERR_RESOURCE_IN_USE = -1004;
constexpr GC_ERROR GC_ERR_ACCESS_DENIED = -1005;
constexpr GC_ERROR GC_ERR_INVALID_HANDLE = -1006;
constexpr GC_ERROR GC_ERR_INVALID_ID = -1007;
// A consumer may take this as an absent value and not as a failure: printInfo in
// gentl_consumer.cpp accepts it, GC_ERR_NOT_IMPLEMENTED and GC_ERR_NOT_AVAILABLE from an info
// query and counts other errors.
constexpr GC_ERROR GC_ERR_NO_DATA = -1008;
constexpr GC_ERROR GC_ERR_INVALID_PARAMETER = -1009;
constexpr GC_ERROR GC_ERR_IO = -1010;
constexpr GC_ERROR GC_ERR_TIMEOUT = -1011;
// Tells a cancelled wait from one that ran out of time (GC_ERR_TIMEOUT). The test consumer expects
// it from EventGetData after EventKill.
constexpr GC_ERROR GC_ERR_ABORT = -1012;
constexpr GC_ERROR GC_ERR_INVALID_BUFFER = -1013;
constexpr GC_ERROR GC_ERR_NOT_AVAILABLE = -1014;
constexpr GC_ERROR GC_ERR_INVALID_ADDRESS = -1015;
constexpr GC_ERROR GC_ERR_BUFFER_TOO_SMALL = -1016;
constexpr GC_ERROR GC_ERR_INVALID_INDEX = -1017;
constexpr GC_ERROR GC_ERR_PARSING_CHUNK_DATA = -1018;
constexpr GC_ERROR GC_ERR_INVALID_VALUE = -1019;
constexpr GC_ERROR GC_ERR_RESOURCE_EXHAUSTED = -1020;
constexpr GC_ERROR GC_ERR_OUT_OF_MEMORY = -1021;
constexpr GC_ERROR GC_ERR_BUSY = -1022;
constexpr GC_ERROR GC_ERR_AMBIGUOUS = -1023;
// Vendor-specific codes start here and go further down, clear of the standard range.
constexpr GC_ERROR GC_ERR_CUSTOM_ID = -10000;

// Info functions return one of these through piType, so that the caller knows how to read the
// untyped bytes in pBuffer.
constexpr INFO_DATATYPE INFO_DATATYPE_UNKNOWN = 0;
constexpr INFO_DATATYPE INFO_DATATYPE_STRING = 1;
constexpr INFO_DATATYPE INFO_DATATYPE_STRINGLIST = 2;
constexpr INFO_DATATYPE INFO_DATATYPE_INT16 = 3;
constexpr INFO_DATATYPE INFO_DATATYPE_UINT16 = 4;
constexpr INFO_DATATYPE INFO_DATATYPE_INT32 = 5;
constexpr INFO_DATATYPE INFO_DATATYPE_UINT32 = 6;
constexpr INFO_DATATYPE INFO_DATATYPE_INT64 = 7;
constexpr INFO_DATATYPE INFO_DATATYPE_UINT64 = 8;
constexpr INFO_DATATYPE INFO_DATATYPE_FLOAT64 = 9;
constexpr INFO_DATATYPE INFO_DATATYPE_PTR = 10;
constexpr INFO_DATATYPE INFO_DATATYPE_BOOL8 = 11;
// Its width follows the platform, as that of PTR and PTRDIFF does: 8 bytes in the 64-bit layout
// asserted below.
constexpr INFO_DATATYPE INFO_DATATYPE_SIZET = 12;
constexpr INFO_DATATYPE INFO_DATATYPE_BUFFER = 13;
constexpr INFO_DATATYPE INFO_DATATYPE_PTRDIFF = 14;

// One set of commands for two calls: GCGetInfo asks the library before a system is open, TLGetInfo
// asks an open system. gentl_consumer.cpp repeats these as plain numbers, so a changed value would
// not show up when compiling.
constexpr TL_INFO_CMD TL_INFO_ID = 0;
constexpr TL_INFO_CMD TL_INFO_VENDOR = 1;
constexpr TL_INFO_CMD TL_INFO_MODEL = 2;
constexpr TL_INFO_CMD TL_INFO_VERSION = 3;
constexpr TL_INFO_CMD TL_INFO_TLTYPE = 4;
constexpr TL_INFO_CMD TL_INFO_NAME = 5;
constexpr TL_INFO_CMD TL_INFO_PATHNAME = 6;
constexpr TL_INFO_CMD TL_INFO_DISPLAYNAME = 7;
constexpr TL_INFO_CMD TL_INFO_CHAR_ENCODING = 8;
constexpr TL_INFO_CMD TL_INFO_GENTL_VER_MAJOR = 9;
constexpr TL_INFO_CMD TL_INFO_GENTL_VER_MINOR = 10;

constexpr int32_t TL_CHAR_ENCODING_ASCII = 0;

// Used both by TLGetInterfaceInfo, which names an interface by its ID, and by IFGetInfo, which
// needs an open handle.
constexpr INTERFACE_INFO_CMD INTERFACE_INFO_ID = 0;
constexpr INTERFACE_INFO_CMD INTERFACE_INFO_DISPLAYNAME = 1;
constexpr INTERFACE_INFO_CMD INTERFACE_INFO_TLTYPE = 2;

// Each command family has its own numbering: the transport layer type is 3 here, 4 in TL_INFO and
// 2 in INTERFACE_INFO. All of the command types are aliases of int32_t, so the compiler accepts a
// constant from the wrong family.
constexpr PORT_INFO_CMD PORT_INFO_ID = 0;
constexpr PORT_INFO_CMD PORT_INFO_VENDOR = 1;
constexpr PORT_INFO_CMD PORT_INFO_MODEL = 2;
constexpr PORT_INFO_CMD PORT_INFO_TLTYPE = 3;
constexpr PORT_INFO_CMD PORT_INFO_MODULE = 4;
constexpr PORT_INFO_CMD PORT_INFO_LITTLE_ENDIAN = 5;
constexpr PORT_INFO_CMD PORT_INFO_BIG_ENDIAN = 6;
constexpr PORT_INFO_CMD PORT_INFO_ACCESS_READ = 7;
constexpr PORT_INFO_CMD PORT_INFO_ACCESS_WRITE = 8;
constexpr PORT_INFO_CMD PORT_INFO_ACCESS_NA = 9;
constexpr PORT_INFO_CMD PORT_INFO_ACCESS_NI = 10;
constexpr PORT_INFO_CMD PORT_INFO_VERSION = 11;
constexpr PORT_INFO_CMD PORT_INFO_PORTNAME = 12;

// For a description in camera memory the URL has the form local:file;address;size with both
// numbers in hexadecimal. The register address and file size commands below give those parts as
// numbers, without parsing.
constexpr URL_INFO_CMD URL_INFO_URL = 0;
constexpr URL_INFO_CMD URL_INFO_SCHEMA_VER_MAJOR = 1;
constexpr URL_INFO_CMD URL_INFO_SCHEMA_VER_MINOR = 2;
constexpr URL_INFO_CMD URL_INFO_FILE_VER_MAJOR = 3;
constexpr URL_INFO_CMD URL_INFO_FILE_VER_MINOR = 4;
constexpr URL_INFO_CMD URL_INFO_FILE_VER_SUBMINOR = 5;
constexpr URL_INFO_CMD URL_INFO_FILE_SHA1_HASH = 6;
constexpr URL_INFO_CMD URL_INFO_FILE_REGISTER_ADDRESS = 7;
constexpr URL_INFO_CMD URL_INFO_FILE_SIZE = 8;
constexpr URL_INFO_CMD URL_INFO_SCHEME = 9;
constexpr URL_INFO_CMD URL_INFO_FILENAME = 10;

constexpr EVENT_TYPE EVENT_ERROR = 0;
// Registered on a data stream. Its data is an EVENT_NEW_BUFFER_DATA, fetched with EventGetData.
constexpr EVENT_TYPE EVENT_NEW_BUFFER = 1;
constexpr EVENT_TYPE EVENT_FEATURE_INVALIDATE = 2;
constexpr EVENT_TYPE EVENT_FEATURE_CHANGE = 3;
constexpr EVENT_TYPE EVENT_REMOTE_DEVICE = 4;
constexpr EVENT_TYPE EVENT_MODULE = 5;
constexpr EVENT_TYPE EVENT_CUSTOM_ID = 1000;

// Despite its prefix this is a command for EventGetInfo and not an event type; as a number it
// equals EVENT_ERROR.
constexpr EVENT_INFO_CMD EVENT_EVENT_TYPE = 0;
constexpr EVENT_INFO_CMD EVENT_NUM_IN_QUEUE = 1;
constexpr EVENT_INFO_CMD EVENT_NUM_FIRED = 2;
// Largest size EventGetData can deliver, for sizing the caller's buffer. The next command is the
// limit for the value that EventGetDataInfo extracts.
constexpr EVENT_INFO_CMD EVENT_SIZE_MAX = 3;
constexpr EVENT_INFO_CMD EVENT_INFO_DATA_SIZE_MAX = 4;

constexpr EVENT_DATA_INFO_CMD EVENT_DATA_ID = 0;
constexpr EVENT_DATA_INFO_CMD EVENT_DATA_VALUE = 1;
constexpr EVENT_DATA_INFO_CMD EVENT_DATA_NUMID = 2;

// These report a state and are not open flags. The numbers overlap: the test consumer passes 3 to
// IFOpenDevice to get control, while 3 as a status means no access.
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_UNKNOWN = 0;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_READWRITE = 1;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_READONLY = 2;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_NOACCESS = 3;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_BUSY = 4;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5;
constexpr DEVICE_ACCESS_STATUS DEVICE_ACCESS_STATUS_OPEN_READONLY = 6;

#pragma pack(push, 1)
// pUserPointer hands back the pPrivate given when the buffer was announced, so a consumer can find
// its own object without a lookup by handle.
struct EVENT_NEW_BUFFER_DATA {
  BUFFER_HANDLE BufferHandle;
  void* pUserPointer;
};
// One register access of a stacked call. The caller owns the array and the memory behind each
// pBuffer.
struct PORT_REGISTER_STACK_ENTRY {
  uint64_t Address;
  void* pBuffer;
  size_t Size;
};
// ChunkOffset counts from the start of the buffer and is no pointer, so it holds wherever the
// buffer lies.
struct SINGLE_CHUNK_DATA {
  uint64_t ChunkID;
  ptrdiff_t ChunkOffset;
  size_t ChunkLength;
};
#pragma pack(pop)
// These structures cross the library boundary, so their layout is fixed at compile time: two
// 8-byte fields make 16, three make 24. A 32-bit build stops here, since its two 4-byte pointers
// would make 8.
static_assert(sizeof(EVENT_NEW_BUFFER_DATA) == 16);
static_assert(sizeof(PORT_REGISTER_STACK_ENTRY) == 24 && offsetof(PORT_REGISTER_STACK_ENTRY, Size) == 16);
static_assert(sizeof(SINGLE_CHUNK_DATA) == 24);

// Holds the return type as well as the visibility, which is why the declarations below show none.
// The attribute keeps a symbol exported even where a build hides symbols by default.
#define QN_GENTL_API __attribute__((visibility("default"))) GC_ERROR

// Library functions.
QN_GENTL_API GCGetInfo(TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
QN_GENTL_API GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize);
// Comes before the other library calls and is paired with GCCloseLib. The test consumer repeats
// the pair in rounds on one loaded library.
QN_GENTL_API GCInitLib(void);
QN_GENTL_API GCCloseLib(void);
// piSize carries the buffer's size in and the number of bytes read out. The bytes come as raw
// memory: the test consumer assembles a 32-bit camera register itself, most significant byte
// first.
QN_GENTL_API GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
QN_GENTL_API GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
QN_GENTL_API GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize);
// Info calls are commonly made twice: first with a null pBuffer to learn the size through piSize,
// then with a buffer of that size. For strings the size includes the terminating zero.
QN_GENTL_API GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize);
QN_GENTL_API GCRegisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
// Takes the source and type, not the event handle. The test consumer kills the event first and
// unregisters it before closing the stream.
QN_GENTL_API GCUnregisterEvent(EVENTSRC_HANDLE hEventSrc, EVENT_TYPE iEventID);
QN_GENTL_API GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs);
QN_GENTL_API GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                              void* pBuffer, size_t* piSize);
// piNumEntries is the array's length on entry and the number of entries handled on return, which
// shows where a failing call stopped.
QN_GENTL_API GCReadPortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries);
QN_GENTL_API GCWritePortStacked(PORT_HANDLE hPort, PORT_REGISTER_STACK_ENTRY* pEntries, size_t* piNumEntries);

// Events.
QN_GENTL_API EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
// Works on a block that EventGetData has already delivered, passed as pInBuffer; it takes nothing
// from the queue.
QN_GENTL_API EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                              EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                              size_t* piOutSize);
QN_GENTL_API EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                          size_t* piSize);
QN_GENTL_API EventFlush(EVENT_HANDLE hEvent);
// Ends a wait in EventGetData, whereas EventFlush discards the events that are queued.
QN_GENTL_API EventKill(EVENT_HANDLE hEvent);

// System.
QN_GENTL_API TLOpen(TL_HANDLE* phTL);
QN_GENTL_API TLClose(TL_HANDLE hTL);
QN_GENTL_API TLGetInfo(TL_HANDLE hTL, TL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
QN_GENTL_API TLGetNumInterfaces(TL_HANDLE hTL, uint32_t* piNumIfaces);
QN_GENTL_API TLGetInterfaceID(TL_HANDLE hTL, uint32_t iIndex, char* sID, size_t* piSize);
QN_GENTL_API TLGetInterfaceInfo(TL_HANDLE hTL, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
QN_GENTL_API TLOpenInterface(TL_HANDLE hTL, const char* sIfaceID, IF_HANDLE* phIface);
// Refreshes the list that the count and ID calls read, so it comes before them, and an index taken
// earlier may mean another interface afterwards. The timeout is in milliseconds.
QN_GENTL_API TLUpdateInterfaceList(TL_HANDLE hTL, bool8_t* pbChanged, uint64_t iTimeout);

// Interface.
QN_GENTL_API IFClose(IF_HANDLE hIface);
QN_GENTL_API IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize);
QN_GENTL_API IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
QN_GENTL_API IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sIDeviceID, size_t* piSize);
// The same pattern one level down: update, then count, then fetch IDs by index.
QN_GENTL_API IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
QN_GENTL_API IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                             INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
QN_GENTL_API IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                          DEV_HANDLE* phDevice);
QN_GENTL_API IFGetParentTL(IF_HANDLE hIface, TL_HANDLE* phSystem);

// Device.
QN_GENTL_API DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice);
QN_GENTL_API DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
QN_GENTL_API DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize);
QN_GENTL_API DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream);
QN_GENTL_API DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                        size_t* piSize);
// Streams opened from the device are closed first, in the reverse order of opening.
QN_GENTL_API DevClose(DEV_HANDLE hDevice);
QN_GENTL_API DevGetParentIF(DEV_HANDLE hDevice, IF_HANDLE* phIface);

// Data stream.
QN_GENTL_API DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                              BUFFER_HANDLE* phBuffer);
// The producer provides the memory here, unlike DSAnnounceBuffer, where the consumer's memory must
// outlive the announcement.
QN_GENTL_API DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
// Announcing does not queue a buffer. The test consumer passes 3 to move its unqueued buffers to
// the input pool, and 4 to discard all queues before revoking.
QN_GENTL_API DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
QN_GENTL_API DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
QN_GENTL_API DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
QN_GENTL_API DSGetInfo(DS_HANDLE hDataStream, STREAM_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize);
QN_GENTL_API DSGetBufferID(DS_HANDLE hDataStream, uint32_t iIndex, BUFFER_HANDLE* phBuffer);
QN_GENTL_API DSClose(DS_HANDLE hDataStream);
// Gives back the memory and private pointer from the announcement. The test consumer passes null
// for both when it has no use for them.
QN_GENTL_API DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate);
// A delivered buffer stays with the consumer until it is queued again; if none is returned, the
// acquisition runs out of buffers to fill.
QN_GENTL_API DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
QN_GENTL_API DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                             INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
// piNumChunks counts array entries, not bytes.
QN_GENTL_API DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                                  size_t* piNumChunks);
QN_GENTL_API DSGetParentDev(DS_HANDLE hDataStream, DEV_HANDLE* phDevice);
QN_GENTL_API DSGetNumBufferParts(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t* piNumParts);
QN_GENTL_API DSGetBufferPartInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, uint32_t iPartIndex,
                                 BUFFER_PART_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);

// Vendor functions.
QN_GENTL_API ZvForceIPConfig(IF_HANDLE hIface, uint64_t iMacAddress, uint32_t iIpAddress, uint32_t iSubnetMask,
                             uint32_t iGateway);
// Needs an open device, while ZvForceIPConfig goes through the interface and picks the camera by
// its MAC address.
QN_GENTL_API ZvSetIPConfig(DEV_HANDLE hDevice, uint8_t bPersistent, uint8_t bDhcp, uint32_t iIpAddress,
                           uint32_t iSubnetMask, uint32_t iGateway);

}  // extern "C"
