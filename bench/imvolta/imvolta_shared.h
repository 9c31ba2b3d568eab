/* TestSharedData: the 312-byte record in driver shared memory that GevBench
   and its kernel DLL Imvolta share. C, so that the DLL and the program
   compile the same layout. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#pragma pack(push, 1)
/* The DLL and the program pass handles, image geometry, counters and finished images through this
   record. The program stores the camera id and virtual adapter before it calls _initFunction,
   which fills in the event, callbacks, camera, stream and image size. The image callback then
   hands over one image at a time through imageData. Packing is set to one byte, so the align
   fields spell out the padding: cameraId ends at 28 + 80 = 108, and align108 moves adapterHandles
   to 112. */
typedef struct TestSharedData {
  int32_t hKernel;          /* 0 */
  int32_t hImageEvent;      /* 4 */
  int32_t hImageCallBack;   /* 8 (the DLL's) */
  int32_t hLossCallBack;    /* 12 (the DLL's) */
  int32_t reserved16;       /* 16 */
  int32_t hCamera;          /* 20 */
  int32_t hStream;          /* 24 */
  char cameraId[80];        /* 28 */
  int32_t align108;         /* 108 */
  /* An address in the program's own memory; the storage behind it must stay in place while this is
     non-zero. */
  uint64_t adapterHandles;  /* 112: the program's array of link handles */
  int32_t hVirtualAdapter;  /* 120 */
  int32_t align124;         /* 124 */
  uint64_t width;           /* 128 */
  uint64_t lineSize;        /* 136 */
  uint64_t height;          /* 144 */
  int32_t linkCount;        /* 152 */
  /* Low 32 bits of the last block id; zero makes the callbacks ignore lastBlockId. */
  uint32_t imageNumber;     /* 156 */
  uint32_t receivedImages;  /* 160 (FG) */
  uint32_t backgroundImages; /* 164 (BG) */
  uint32_t reserved168;     /* 168 */
  uint32_t lostPackets;     /* 172 */
  uint32_t resentPackets;   /* 176 */
  uint32_t align180;        /* 180 */
  uint64_t packetSize;      /* 184 */
  uint64_t lastBlockId;     /* 192 (the DLL's) */
  uint32_t lostFrames;      /* 200 */
  uint32_t field204;        /* 204 */
  double lineTime;          /* 208 */
  double minLineTime;       /* 216 */
  uint32_t reserved224;     /* 224 */
  uint32_t reserved228;     /* 228 */
  uint32_t stopped;         /* 232 */
  uint32_t reserved236;     /* 236 */
  uint32_t reserved240;     /* 240 */
  uint32_t firstCpu;        /* 244 */
  uint32_t secondCpu;       /* 248 */
  uint32_t receiverAlive;   /* 252 */
  /* Non-zero makes the image callback give new images back and count them as background. */
  uint32_t stopRequested;   /* 256 */
  uint32_t pixelFormat;     /* 260 */
  uint32_t reserved264;     /* 264 */
  uint32_t reserved268;     /* 268 */
  /* Doubles as the hand-over flag: non-zero means the program still holds an image. The callback
     writes imageBuffer before it, so a reader that sees imageData set finds both filled. */
  uint64_t imageData;       /* 272 */
  uint64_t imageBuffer;     /* 280 */
  uint8_t reserved288[16];  /* 288 */
  uint8_t display;          /* 304 */
  uint8_t align305[7];      /* 305 */
} TestSharedData;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TestSharedData) == 312, "TestSharedData is 312 bytes");
static_assert(offsetof(TestSharedData, cameraId) == 28 && offsetof(TestSharedData, adapterHandles) == 112 &&
                  offsetof(TestSharedData, width) == 128 && offsetof(TestSharedData, linkCount) == 152 &&
                  offsetof(TestSharedData, packetSize) == 184 && offsetof(TestSharedData, lostFrames) == 200 &&
                  offsetof(TestSharedData, lineTime) == 208 && offsetof(TestSharedData, stopped) == 232 &&
                  offsetof(TestSharedData, firstCpu) == 244 && offsetof(TestSharedData, pixelFormat) == 260 &&
                  offsetof(TestSharedData, imageData) == 272 && offsetof(TestSharedData, display) == 304,
              "TestSharedData offsets");
#else
/* The C build checks the size and two late offsets, which shift if an earlier field changes its
   size. */
_Static_assert(sizeof(TestSharedData) == 312, "TestSharedData is 312 bytes");
_Static_assert(offsetof(TestSharedData, imageData) == 272 && offsetof(TestSharedData, display) == 304,
               "TestSharedData offsets");
#endif
