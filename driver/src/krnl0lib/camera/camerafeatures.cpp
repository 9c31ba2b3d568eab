// A camera's GenICam features by name: value, type, text length and the
// lists of categories and enumerations.
//
// Every operation holds the camera's genicam mutex, reads included: the
// node map keeps state across one value operation (reference depth,
// caches), so a read beside a write on another task would race on it.
#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/krnlcameradevice.h"
#include "krnl0lib/genicam/elementcode.h"
#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/node.h"

#include <cstring>

namespace QXC {
namespace {

using GeniCam::GString;
using GeniCam::Node;

constexpr const char* kSource = "src/krnl0lib/camera/camerafeatures";

// At most length bytes; a shorter text is zero-filled to length, a longer
// one is cut without a terminating zero.
void copyText(const GString& text, void* buffer, int32_t length) {
  // A null buffer or a length of 0 or less copies nothing and is no error.
  if (buffer == nullptr || length <= 0) return;
  const size_t size = size_t(text.length());
  // With "Mono8" and a length of 8, five bytes are copied and three zeros follow; with a length of
  // 4 the buffer holds "Mono" and no zero.
  const size_t copied = size < size_t(length) ? size : size_t(length);
  std::memcpy(buffer, text.c_str(), copied);
  std::memset(static_cast<uint8_t*>(buffer) + copied, 0, size_t(length) - copied);
}

// The text of a value buffer: up to its first zero, never past length.
GString textOf(const void* value, int32_t length) {
  const char* text = static_cast<const char*>(value);
  // The search for the zero stops at length, so a value without a terminator is not read past its
  // end. A length of 0 or less gives an empty text without touching value.
  const size_t size = length > 0 ? strnlen(text, size_t(length)) : 0;
  return GString(text, int32_t(size));
}

// Translates the node map's interface kind into the type code given to callers. A kind outside
// this list becomes kFeatureTypeNone, which getFeatureType passes on as a success.
int32_t typeCodeOf(int32_t kind) {
  switch (kind) {
    case GeniCam::kInterfaceBoolean: return kFeatureTypeBoolean;
    case GeniCam::kInterfaceCommand: return kFeatureTypeCommand;
    case GeniCam::kInterfaceCategory: return kFeatureTypeCategory;
    case GeniCam::kInterfaceInteger: return kFeatureTypeInteger;
    case GeniCam::kInterfaceRegister: return kFeatureTypeRegister;
    case GeniCam::kInterfaceEnumeration: return kFeatureTypeEnumeration;
    case GeniCam::kInterfaceFloat: return kFeatureTypeFloat;
    case GeniCam::kInterfaceString: return kFeatureTypeString;
    default: return kFeatureTypeNone;
  }
}

// 0 when the entry is usable, else why not (its name or value is still given).
int32_t entryState(const GeniCam::INode* entry) {
  // An entry that is not implemented is reported as such, whatever its availability, because this
  // test comes first.
  if (!entry->isImplemented()) return GeniCam::GENICAM_NOT_IMPLEMENTED;
  if (!entry->isAvailable()) return GeniCam::GENICAM_NOT_AVAILABLE;
  return 0;
}

}  // namespace

// The node's interface kind decides what lands in buffer: a 4-byte word for a boolean, 8 bytes for
// an integer or a float, text for an enumeration or a string, raw bytes for a register. The caller
// therefore has to know the type, which getFeatureType tells, and size the buffer to match.
int32_t KrnlCameraDevice::getFeature(const char* name, void* buffer, int32_t length) {
  CameraGenicamLock lock(this);
  Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot get GenICam value, feature not found.", kSource,
                        __LINE__);
  }
  // Reading through a const pointer selects the const interface getters, so no case below can call
  // a method that changes the node.
  const Node* reader = node;
  switch (node->getInterfaceType()) {
    case GeniCam::kInterfaceBoolean: {
      const GeniCam::IBoolean* boolean = reader->getBoolean();
      if (boolean == nullptr) {
        return _reportError(CAMERA_FEATURE_NO_BOOLEAN, "Cannot get GenICam value, feature has no boolean interface.", kSource,
                            __LINE__);
      }
      bool value = false;
      const int32_t result = boolean->getValue(value);
      if (result != 0) return result;
      // The value is widened to a 32-bit 0 or 1, because the size of a bool is not part of what
      // the caller is promised.
      const int32_t word = value ? 1 : 0;
      if (buffer != nullptr) std::memcpy(buffer, &word, 4);
      return 0;
    }
    // Reading a command asks whether it has finished: 0 means done, QXERROR_FAILED means not yet.
    // The buffer is left alone.
    case GeniCam::kInterfaceCommand: {
      bool done = false;
      const int32_t result = reader->getCommand()->isDone(done);
      if (result != 0) return result;
      return done ? 0 : QXERROR_FAILED;
    }
    case GeniCam::kInterfaceInteger: {
      int64_t value = 0;
      const int32_t result = reader->getInteger()->getValue(value);
      // A null buffer still performs the read and returns its result, so a caller can test whether
      // the feature is readable. After a failed read the buffer keeps its old content.
      if (result == 0 && buffer != nullptr) std::memcpy(buffer, &value, 8);
      return result;
    }
    case GeniCam::kInterfaceRegister:
      return reader->getRegister()->get(buffer, length);
    // An enumeration is read as the symbolic name of its current entry, not as its number;
    // enumFeatureValues gives the numbers.
    case GeniCam::kInterfaceEnumeration: {
      GString symbolic;
      const int32_t result = reader->getEnumeration()->getSymbolic(symbolic);
      if (result == 0) copyText(symbolic, buffer, length);
      return result;
    }
    case GeniCam::kInterfaceFloat: {
      double value = 0;
      const int32_t result = reader->getFloat()->getValue(value);
      if (result == 0 && buffer != nullptr) std::memcpy(buffer, &value, 8);
      return result;
    }
    case GeniCam::kInterfaceString: {
      GString text;
      const int32_t result = reader->getString()->getValue(text);
      if (result == 0) copyText(text, buffer, length);
      return result;
    }
    default:
      return _reportError(CAMERA_FEATURE_NO_INTERFACE, "Cannot get GenICam value, feature has no supported interface.",
                          kSource, __LINE__);
  }
}

// The counterpart of getFeature, with the same value layout for each kind. The result of the
// node's own setter is returned unchanged.
int32_t KrnlCameraDevice::setFeature(const char* name, const void* value, int32_t length) {
  CameraGenicamLock lock(this);
  Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot set GenICam value, feature not found.", kSource,
                        __LINE__);
  }
  const int32_t kind = node->getInterfaceType();
  // Handled before the null test, since a command takes no value: value may be null and length is
  // ignored. The return tells how execute went; whether the command has finished is asked through
  // getFeature.
  if (kind == GeniCam::kInterfaceCommand) return node->getCommand()->execute();
  if (value == nullptr) {
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot set GenICam value, no value given.", kSource, __LINE__);
  }
  switch (kind) {
    case GeniCam::kInterfaceBoolean: {
      int32_t word = 0;
      // Copied rather than read through a cast pointer, so value needs no particular alignment.
      // Any word other than 0 counts as true, 2 as well as 1.
      std::memcpy(&word, value, 4);
      return node->getBoolean()->setValue(word != 0);
    }
    case GeniCam::kInterfaceInteger: {
      int64_t number = 0;
      std::memcpy(&number, value, 8);
      return node->getInteger()->setValue(number);
    }
    case GeniCam::kInterfaceRegister:
      return node->getRegister()->set(value, length);
    case GeniCam::kInterfaceEnumeration:
      // The entry is chosen by its symbolic name. The text may end at a zero or fill length
      // exactly.
      return node->getEnumeration()->setSymbolic(textOf(value, length));
    case GeniCam::kInterfaceFloat: {
      double number = 0;
      std::memcpy(&number, value, 8);
      return node->getFloat()->setValue(number);
    }
    case GeniCam::kInterfaceString:
      return node->getString()->setValue(textOf(value, length));
    default:
      return _reportError(CAMERA_FEATURE_NO_INTERFACE, "Cannot set GenICam value, feature has no supported interface.",
                          kSource, __LINE__);
  }
}

// Writes *type only when the feature exists; after a failed lookup it keeps its old value.
int32_t KrnlCameraDevice::getFeatureType(const char* name, int32_t* type) {
  CameraGenicamLock lock(this);
  Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot get GenICam type, feature not found.", kSource,
                        __LINE__);
  }
  *type = typeCodeOf(node->getInterfaceType());
  return 0;
}

// Tells how large a buffer getFeature needs for a feature of variable size. The current text has
// to be read to measure it, so a failing read is returned here too, and a later change of the
// value can make the answer outdated.
int32_t KrnlCameraDevice::getFeatureStringLength(const char* name, int32_t* length) {
  CameraGenicamLock lock(this);
  const Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot get GenICam string length, feature not found.",
                        kSource, __LINE__);
  }
  // Tested by the interfaces the node offers, not by its kind, and the order matters: a node that
  // offers both a string and a register answers with its text length.
  if (const GeniCam::IEnumeration* enumeration = node->getEnumeration()) {
    GString symbolic;
    const int32_t result = enumeration->getSymbolic(symbolic);
    // One more for the terminating zero: "Mono8" gives 6, and with that length copyText leaves the
    // text terminated.
    if (result == 0) *length = symbolic.length() + 1;
    return result;
  }
  if (const GeniCam::IString* string = node->getString()) {
    GString text;
    const int32_t result = string->getValue(text);
    if (result == 0) *length = text.length() + 1;
    return result;
  }
  if (const GeniCam::IRegister* reg = node->getRegister()) {
    int64_t size = 0;
    const int32_t result = reg->getLength(size);
    // A register holds raw bytes, so its length is given without an extra byte.
    if (result == 0) *length = int32_t(size);
    return result;
  }
  return _reportError(GeniCam::GENICAM_ACCESS_DENIED, "Cannot get GenICam string length, access denied.", kSource,
                      __LINE__);
}

// Gives the name of one child: a feature of a category or an entry of an enumeration. Callers
// count index up from 0 until GENICAM_ENTRY_NOT_FOUND; the list is fetched anew on each call, so
// no state is kept between calls.
int32_t KrnlCameraDevice::enumFeatures(const char* name, int32_t index, GenTlText* text) {
  CameraGenicamLock lock(this);
  const Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot enumerate GenICam feature, feature not found.",
                        kSource, __LINE__);
  }
  GeniCam::NodeVector nodes;
  if (const GeniCam::ICategory* category = node->getCategory()) {
    const int32_t result = category->getFeatures(nodes);
    if (result != 0) return result;
    // With three features the indices 0 to 2 are valid; 3 ends the walk, and an empty category
    // ends it at 0.
    if (index < 0 || index >= nodes.size()) return GeniCam::GENICAM_ENTRY_NOT_FOUND;
    *text = (*nodes.at(index))->getName();
    return 0;
  }
  if (const GeniCam::IEnumeration* enumeration = node->getEnumeration()) {
    const int32_t result = enumeration->getEntries(nodes);
    if (result != 0) return result;
    if (index < 0 || index >= nodes.size()) return GeniCam::GENICAM_ENTRY_NOT_FOUND;
    const GeniCam::INode* entry = (*nodes.at(index));
    *text = entry->getName();
    // The name is already written, so a non-zero state describes this entry only and does not mean
    // that the list has ended.
    return entryState(entry);
  }
  return _reportError(CAMERA_FEATURE_NO_INTERFACE,
                      "Cannot enumerate GenICam feature, feature has no enumeratable interface.", kSource, __LINE__);
}

// Gives the number of an enumeration entry. It takes its entries from the same getEntries call as
// enumFeatures, so the same index is meant to pair a name with its number.
int32_t KrnlCameraDevice::enumFeatureValues(const char* name, int32_t index, int64_t* value) {
  CameraGenicamLock lock(this);
  const Node* node = _findNode(name);
  if (node == nullptr) {
    return _reportError(GeniCam::GENICAM_FEATURE_NOT_FOUND, "Cannot enumerate GenICam value, feature not found.",
                        kSource, __LINE__);
  }
  const GeniCam::IEnumeration* enumeration = node->getEnumeration();
  if (enumeration == nullptr) {
    return _reportError(CAMERA_FEATURE_NO_INTERFACE,
                        "Cannot enumerate GenICam value, feature has no enumeratable interface.", kSource, __LINE__);
  }
  GeniCam::NodeVector nodes;
  GeniCam::Int64Vector values;
  // Names and numbers come in two separate vectors; the second is requested only when the first
  // succeeded, and a failure of either leaves *value unwritten.
  int32_t result = enumeration->getEntries(nodes);
  if (result == 0) result = enumeration->getEntryValues(values);
  if (result != 0) return result;
  // The index has to lie within both vectors, since each of them is read at it below.
  if (index < 0 || index >= nodes.size() || index >= values.size()) return GeniCam::GENICAM_ENTRY_NOT_FOUND;
  *value = (*values.at(index));
  // As in enumFeatures, the value is given even when the entry is not usable.
  return entryState((*nodes.at(index)));
}

}  // namespace QXC
