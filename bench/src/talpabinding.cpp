/*
 * Fills the one table of TalpaLib entry points that the rest of the program calls through.
 * bindTalpaLib looks up each slot by ordinal, so it has to succeed before the first library call.
 */
#include "talpabinding.h"

namespace gevbench {

// The table is built on the first call and handed out by reference, so a slot changed here is
// changed for all callers.
TalpaBinding& talpa() {
  static TalpaBinding binding;
  return binding;
}

namespace {

// The target type comes from the slot, and the cast checks nothing: an ordinal paired with the
// wrong slot still compiles and binds.
template <typename F>
bool bind(F& slot, uint16_t ordinal) {
  slot = reinterpret_cast<F>(talpa::procedure(ordinal));
  return slot != nullptr;
}

}  // namespace

// Uses &= instead of &&, so the lookups go on after a failure. A missing function leaves its own
// slot null and the others bound.
bool bindTalpaLib() {
  TalpaBinding& t = talpa();
  bool ok = true;
  ok &= bind(t.init, 4);
  ok &= bind(t.close, 5);
  ok &= bind(t.discovery, 10);
  ok &= bind(t.acquisitionStart, 21);
  ok &= bind(t.acquisitionStop, 22);
  ok &= bind(t.initFilterDriver, 23);
  ok &= bind(t.endFilterDriver, 24);
  ok &= bind(t.registerMessageChannel, 29);
  ok &= bind(t.getFeatureInteger, 42);
  ok &= bind(t.setFeatureInteger, 43);
  ok &= bind(t.setPacketResend, 49);
  ok &= bind(t.getFeatureParameter, 52);
  ok &= bind(t.getFeatureString, 57);
  ok &= bind(t.getFeatureBoolean, 59);
  ok &= bind(t.getFeatureDouble, 68);
  ok &= bind(t.setFeatureDouble, 69);
  ok &= bind(t.setHeartbeatRate, 74);
  ok &= bind(t.getHeartbeatRate, 75);
  ok &= bind(t.testPacket, 76);
  ok &= bind(t.getFilterDriverVersion, 77);
  ok &= bind(t.setChannelParameter, 78);
  ok &= bind(t.openStreamChannel, 89);
  ok &= bind(t.releaseFirst, 90);
  ok &= bind(t.initXml, 92);
  ok &= bind(t.setDetailedLog, 94);
  ok &= bind(t.testFindMaxPacketSize, 97);
  ok &= bind(t.setBufferCount, 99);
  ok &= bind(t.getBufferCount, 100);
  ok &= bind(t.getImage, 103);
  ok &= bind(t.getImageIndexed, 104);
  ok &= bind(t.returnBuffer, 105);
  ok &= bind(t.registerBuffer, 106);
  ok &= bind(t.releaseBuffers, 107);
  ok &= bind(t.setPacketsOutOfOrder, 112);
  return ok;
}

}  // namespace gevbench
