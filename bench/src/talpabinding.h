// The functions of TalpaLib the program uses, bound by ordinal when the
// program loads (bindTalpaLib); tests may bind others.
#pragma once

#include "talpa/talpalib.h"

namespace gevbench {

// Slots are null until bound, and calling a null one is undefined behaviour. The declared type of
// a slot is the signature its ordinal is cast to, so slot, type and the ordinal in bindTalpaLib
// have to be changed together.
struct TalpaBinding {
  talpa::Init init = nullptr;                          // 4 GEVInit
  // Called by releaseTalpaDevice after releaseFirst.
  talpa::DeviceCall close = nullptr;                   // 5 second release call
  talpa::Discovery discovery = nullptr;                // 10 GEVDiscovery
  talpa::AcquisitionStart acquisitionStart = nullptr;  // 21
  talpa::DeviceCall acquisitionStop = nullptr;         // 22
  talpa::DeviceCall initFilterDriver = nullptr;        // 23
  talpa::DeviceCall endFilterDriver = nullptr;         // 24
  talpa::RegisterMessageChannel registerMessageChannel = nullptr;  // 29
  talpa::GetInteger getFeatureInteger = nullptr;       // 42
  talpa::SetInteger setFeatureInteger = nullptr;       // 43
  talpa::SetFlag setPacketResend = nullptr;            // 49
  talpa::GetParameter getFeatureParameter = nullptr;   // 52
  talpa::GetString getFeatureString = nullptr;         // 57
  talpa::GetBoolean getFeatureBoolean = nullptr;       // 59
  talpa::GetDouble getFeatureDouble = nullptr;         // 68
  talpa::SetDouble setFeatureDouble = nullptr;         // 69
  talpa::SetHeartbeat setHeartbeatRate = nullptr;      // 74
  talpa::GetHeartbeat getHeartbeatRate = nullptr;      // 75
  talpa::DeviceCall testPacket = nullptr;              // 76
  talpa::FilterVersion getFilterDriverVersion = nullptr;  // 77
  talpa::SetChannelParameter setChannelParameter = nullptr;  // 78
  talpa::OpenStream openStreamChannel = nullptr;       // 89
  talpa::DeviceCall releaseFirst = nullptr;            // 90 first release call
  talpa::DeviceCall initXml = nullptr;                 // 92
  talpa::SetFlag setDetailedLog = nullptr;             // 94
  talpa::FindMaxPacketSize testFindMaxPacketSize = nullptr;  // 97
  talpa::SetBufferCount setBufferCount = nullptr;      // 99
  // Writes the count in force into the settings, where prepareBuffers takes the number of slots
  // from.
  talpa::GetBufferCount getBufferCount = nullptr;      // 100
  // Fills a buffer the caller passes with each call, along with its size.
  talpa::GetImage getImage = nullptr;                  // 103
  // Works with buffers given to registerBuffer beforehand and reports the index of the one used,
  // which goes back through returnBuffer.
  talpa::GetImageIndexed getImageIndexed = nullptr;    // 104
  talpa::ReturnBuffer returnBuffer = nullptr;          // 105
  talpa::RegisterBuffer registerBuffer = nullptr;      // 106
  talpa::DeviceCall releaseBuffers = nullptr;          // 107
  talpa::SetPacketsOutOfOrder setPacketsOutOfOrder = nullptr;  // 112
};

// Shares its name with the namespace talpa. Both can be used side by side because lookup before ::
// ignores functions; the namespace must stay outside gevbench, where the two names would clash.
TalpaBinding& talpa();
// Binds every function by its ordinal; false when one is missing.
bool bindTalpaLib();

}  // namespace gevbench
