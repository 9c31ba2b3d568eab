// The base of every GenTL module of the producer: its port (information,
// URLs, register description at 0x10000, stacked access) and its event
// source (one event object per event type).
#pragma once

#include "ZvString.h"
#include "include/QnGenTL.h"

#include <memory>
#include <mutex>
#include <vector>

class ZvGenTLEvent;

// Port address of the register description of every module but the remote device.
constexpr uint64_t kZvDescriptionAddress = 0x10000;

// Module kinds as their port information names them; the handle lookups
// compare against these.
constexpr const char* kZvModuleSystem = "TLSystem";
constexpr const char* kZvModuleInterface = "TLInterface";
constexpr const char* kZvModuleDevice = "TLDevice";
constexpr const char* kZvModuleDataStream = "TLDataStream";
constexpr const char* kZvModuleRemoteDevice = "Device";

constexpr const char* kZvPortID = "QNGenTLGevVelora";
constexpr const char* kZvVendor = "Orvane Tech.";
constexpr const char* kZvModel = "ZUVERERED";
constexpr const char* kZvTLType = "GEV";

class ZvGenTLModuleBase {
 public:
  ZvGenTLModuleBase(ZvString id, ZvGenTLModuleBase* parent);
  virtual ~ZvGenTLModuleBase();
  ZvGenTLModuleBase(const ZvGenTLModuleBase&) = delete;
  ZvGenTLModuleBase& operator=(const ZvGenTLModuleBase&) = delete;

  virtual bool HasPort() = 0;
  virtual GC_ERROR ReadPort(uint64_t address, void* buffer, size_t* size) = 0;
  virtual GC_ERROR WritePort(uint64_t address, const void* buffer, size_t* size) = 0;
  virtual GC_ERROR ReadPortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* count);
  virtual GC_ERROR WritePortStacked(PORT_REGISTER_STACK_ENTRY* entries, size_t* count);
  virtual GC_ERROR GetPortURL(char* buffer, size_t* size);
  virtual GC_ERROR GetPortInfo(PORT_INFO_CMD command, INFO_DATATYPE* type, void* buffer, size_t* size);
  virtual GC_ERROR GetNumPortURLs(uint32_t* count);
  virtual GC_ERROR GetPortURLInfo(uint32_t index, URL_INFO_CMD command, INFO_DATATYPE* type, void* buffer,
                                  size_t* size);
  virtual bool IsEventTypeSupported(EVENT_TYPE type) = 0;

  void SetURLs(std::vector<ZvString> urls);
  ZvString GetID() const;
  ZvString GetModuleType() const;
  ZvGenTLModuleBase* Parent() const { return parent_; }

  GC_ERROR RegisterEvent(EVENT_TYPE type, EVENT_HANDLE* handle);
  GC_ERROR UnregisterEvent(EVENT_TYPE type);
  // Held by the caller until it returns: an unregistered event stays alive
  // for a thread that still uses it.
  std::shared_ptr<ZvGenTLEvent> FindEvent(const void* handle) const;
  std::shared_ptr<ZvGenTLEvent> FindEventOfType(EVENT_TYPE type, bool remove);

 protected:
  // Port values and, unless resourceId is 0, the register description
  // resource with its one "local:" URL.
  void _setupPort(const char* module, const char* portName, int resourceId, const char* fileName);
  // The register description at 0x10000: the smaller of the description
  // and the given size is copied, the size is left as it is.
  GC_ERROR _readDescription(void* buffer, const size_t* size) const;
  // The access flags of a port whose camera has just been opened.
  void _setAccess(bool read, bool write, bool bigEndian);
  // The module's open flag, read under its lock.
  bool _isOpen(const uint8_t& opened) const;
  // Clears the module's open flag under its lock; false, logged as name's
  // GC_ERR_ERROR, when it was already clear.
  bool _markClosed(uint8_t& opened, const char* name);

  mutable std::recursive_mutex lock_;

 private:
  ZvString portID_, portVendor_, portModel_, portTLType_, portModule_;
  uint8_t littleEndian_ = 0;
  uint8_t bigEndian_ = 1;
  uint8_t accessRead_ = 0;
  uint8_t accessWrite_ = 0;
  uint8_t accessNA_ = 0;
  uint8_t accessNI_ = 0;
  ZvString portVersion_, portName_;
  ZvString descriptionFileName_;
  std::vector<char> description_;  // the XML text with its terminating zero
  uint64_t descriptionSize_ = 0;
  ZvGenTLModuleBase* parent_;
  std::vector<std::shared_ptr<ZvGenTLEvent>> events_;
  std::vector<ZvString> urls_;
  ZvString id_;
};
