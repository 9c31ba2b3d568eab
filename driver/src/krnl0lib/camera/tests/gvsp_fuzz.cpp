// libFuzzer entry: a sequence of GVSP datagrams (leaders, payload packets,
// trailers, test packets, in any order and shape) through a stream's
// receiver into its reassembly and buffers. The input is a list of
// datagrams, each a length byte followed by that many UDP payload bytes.
#include "gvsp_datagrams.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/realtime/realtimer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace QXC;
using namespace QXC::gvsptest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LocalRealTimer::_clock = [] { return int64_t(std::chrono::steady_clock::now().time_since_epoch().count() / 100); };
  {
    DatagramMaker maker;
    std::vector<std::unique_ptr<GevBufferBase>> buffers;  // outlive the stream
    auto stream = std::make_unique<GevStream>(nullptr, 0);
    auto* receiver = new HeapReceiver(stream.get());
    uint8_t parcelId = 0;
    receiver->createPool(1, &parcelId);
    stream->link = receiver;
    stream->started = 1;
    stream->packetSize = 136;
    for (int i = 0; i < 2; ++i) {
      GevBufferBase* b = nullptr;
      receiver->createBuffer(&b, 600, 0);
      buffers.emplace_back(b);
      stream->queueBuffer(b);
    }
    size_t at = 0;
    while (at < size) {
      const size_t n = data[at++];
      if (n > size - at) break;
      receiver->onDatagram(maker.make(Bytes(data + at, data + at + n)));
      at += n;
      // A delivered buffer goes back, as the application would queue it.
      GenTlBuffer* out = nullptr;
      while (stream->popOutputBuffer(&out) == 0 && out != nullptr) stream->queueBuffer(out), out = nullptr;
    }
  }
  LocalRealTimer::_clock = nullptr;
  return 0;
}
