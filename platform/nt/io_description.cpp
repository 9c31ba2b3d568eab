/*
 * Walks the numbered bus keys under kAdapters and passes the registry values of each bus that
 * meets the caller's filters to a callout, once for the bus itself or once for each matching
 * controller below it. The records and path strings are locals of the walk, so a callout must copy
 * whatever it wants to keep. Adapter order matters, because a bus's number is its position among
 * the buses of the same type.
 */
#include "nt/io_description.h"

#include "nt/object.h"
#include "nt/status.h"
#include "nt/system.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char16_t kAdapters[] = u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter";

const char16_t* controllerKeyName(CONFIGURATION_TYPE type) {
  switch (type) {
    case SerialController: return u"SerialController";
    case ParallelController: return u"ParallelController";
    case PointerController: return u"PointerController";
    case KeyboardController: return u"KeyboardController";
    default: return nullptr;
  }
}

// The three values of a description key as full-information records.
struct Information {
  // Owns the bytes that pointers refers to, so a copy of the struct would still point into the
  // original's buffers.
  std::vector<uint8_t> records[IoQueryDeviceMaxData];
  // An entry stays null when the key lacks that value; the callout receives the array with such
  // gaps.
  KEY_VALUE_FULL_INFORMATION* pointers[IoQueryDeviceMaxData] = {};
};

void readInformation(const std::u16string& key, Information& info) {
  static const char16_t* const names[IoQueryDeviceMaxData] = {u"Identifier", u"Configuration Data",
                                                              u"Component Information"};
  nt::Registry& registry = nt::windows().registry();
  for (ULONG i = 0; i < IoQueryDeviceMaxData; ++i) {
    nt::Registry::Value value;
    if (!registry.getValue(key, names[i], &value)) continue;
    const std::u16string name = names[i];
    const size_t nameBytes = name.size() * 2;
    // The data starts at the next multiple of 8 after the name: with Name at offset 20,
    // "Identifier" takes 20 bytes, and 20 + 20 + 7 = 47 rounds down to 40.
    const size_t dataOffset = (offsetof(KEY_VALUE_FULL_INFORMATION, Name) + nameBytes + 7) & ~size_t(7);
    std::vector<uint8_t>& record = info.records[i];
    record.assign(dataOffset + value.data.size(), 0);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(record.data());
    full->Type = value.type;
    full->DataOffset = ULONG(dataOffset);
    full->DataLength = ULONG(value.data.size());
    full->NameLength = ULONG(nameBytes);
    std::memcpy(record.data() + offsetof(KEY_VALUE_FULL_INFORMATION, Name), name.data(), nameBytes);
    if (!value.data.empty()) std::memcpy(record.data() + dataOffset, value.data.data(), value.data.size());
    info.pointers[i] = full;
  }
}

// The bus type a bus key describes: the interface type of its configuration
// data, Isa without one.
INTERFACE_TYPE busTypeOf(const std::u16string& key) {
  nt::Registry::Value value;
  // Data too short to hold the type is treated like a missing value and gives Isa.
  if (nt::windows().registry().getValue(key, u"Configuration Data", &value) &&
      value.data.size() >= sizeof(INTERFACE_TYPE)) {
    INTERFACE_TYPE type;
    std::memcpy(&type, value.data.data(), sizeof type);
    return type;
  }
  return Isa;
}

}  // namespace

NTSTATUS IoQueryDeviceDescription(INTERFACE_TYPE* busType, ULONG* busNumber, CONFIGURATION_TYPE* controllerType,
                                  ULONG* controllerNumber, CONFIGURATION_TYPE* peripheralType, ULONG*,
                                  PIO_QUERY_DEVICE_ROUTINE calloutRoutine, PVOID context) {
  if (calloutRoutine == nullptr || peripheralType != nullptr) return STATUS_INVALID_PARAMETER;
  nt::Registry& registry = nt::windows().registry();
  const char16_t* controllerName = controllerType != nullptr ? controllerKeyName(*controllerType) : nullptr;
  if (controllerType != nullptr && controllerName == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  bool matched = false;
  ULONG numberOfType[64] = {};
  for (ULONG adapter = 0; adapter < 256; ++adapter) {
    const std::u16string busKey = std::u16string(kAdapters) + u"\\" + nt::toWide(std::to_string(adapter));
    // Keys are expected to be numbered from 0 without gaps; the first missing one ends the walk.
    if (!registry.keyExists(busKey)) break;
    const INTERFACE_TYPE type = busTypeOf(busKey);
    // Counted before the filters, so that skipped buses still use up a number: adapters of type
    // Isa, Eisa, Isa get 0, 0, 1. A type outside the table gets 0 each time.
    const ULONG number = type >= 0 && type < 64 ? numberOfType[type]++ : 0;
    if (busType != nullptr && type != *busType) continue;
    if (busNumber != nullptr && number != *busNumber) continue;
    Information bus;
    readInformation(busKey, bus);
    if (controllerType == nullptr) {
      std::u16string path = busKey;
      UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
      matched = true;
      // Without a controller type the callout runs once per bus, with null controller and
      // peripheral information.
      NTSTATUS status = calloutRoutine(context, &name, type, number, bus.pointers, ArcSystem, 0, nullptr,
                                       ArcSystem, 0, nullptr);
      if (!NT_SUCCESS(status)) return status;
      continue;
    }
    for (ULONG n = 0; n < 256; ++n) {
      // Tested before the key lookup, so a request for number 2 succeeds even when keys 0 and 1
      // are absent.
      if (controllerNumber != nullptr && n != *controllerNumber) continue;
      std::u16string path = busKey + u"\\" + controllerName + u"\\" + nt::toWide(std::to_string(n));
      if (!registry.keyExists(path)) break;
      Information controller;
      readInformation(path, controller);
      UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
      matched = true;
      NTSTATUS status = calloutRoutine(context, &name, type, number, bus.pointers, *controllerType, n,
                                       controller.pointers, ArcSystem, 0, nullptr);
      // Informational statuses also pass NT_SUCCESS, so they neither end the walk nor reach the
      // caller.
      if (!NT_SUCCESS(status)) return status;
    }
  }
  return matched ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
