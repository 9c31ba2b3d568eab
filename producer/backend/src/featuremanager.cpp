// Feature access through QX_configCamera; the manager knows no feature names.
#include "nxi/featuremanager.h"

#include "nxi/exceptions.h"

#include "OrvaneDrv.h"

#include <cstring>
#include <stdexcept>

namespace NXI {
namespace {

constexpr int32_t kTypeEnumeration = 3;
constexpr int32_t kTypeInteger = 4;
constexpr int32_t kTypeFloat = 6;
// In setString this answer and the next one mean that an enumeration entry is passed over and the
// search goes on.
constexpr int32_t kEntryNotAvailable = 0x27810000;
constexpr int32_t kEntryNotImplemented = 0x27820000;
constexpr int32_t kStringBuffer = 512;
constexpr int32_t kEntryBuffer = 256;

[[noreturn]] void notImplemented() { throw std::runtime_error("This method is not implemented!"); }

}  // namespace

int32_t FeatureManagerVelora::reserved1(const char*) { notImplemented(); }
int32_t FeatureManagerVelora::reserved2(const char*) { notImplemented(); }
int32_t FeatureManagerVelora::reserved13(const char*) { notImplemented(); }

// The driver writes a single byte. Like getInt and getFloat, this returns the raw driver code and
// leaves the check to the caller, while getString throws.
int32_t FeatureManagerVelora::getBool(const char* featureName, uint8_t* value) {
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, value, 1, 0);
}

int32_t FeatureManagerVelora::getString(const char* featureName, std::string* value) {
  char data[kStringBuffer] = {};
  const int32_t result = QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, data, kStringBuffer, 0);
  // A failure throws before value is assigned, so the caller's string keeps its old content and a
  // normal return is always 0.
  reportAndThrow(result, "QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, data, (int)size, 0)",
                 ": Error running command QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, data, (int)size, 0)");
  // The length is bounded by the buffer, so an answer that fills all 512 bytes without a
  // terminator is still read correctly.
  value->assign(data, strnlen(data, sizeof data));
  return result;
}

int32_t FeatureManagerVelora::getInt(const char* featureName, int64_t* value) {
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, value, 8, 0);
}

int32_t FeatureManagerVelora::getFloat(const char* featureName, double* value) {
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, value, 8, 0);
}

// The return value has two meanings. For integer and float features it is 0 and the four matching
// fields are filled. For other types it is the type number itself, 3 for an enumeration for
// example, and featParam is left untouched. Driver failures come as exceptions, not as a return
// value.
int32_t FeatureManagerVelora::getFeatureParameters(const char* featureName, FeatureParameters* featParam) {
  int32_t type = 0;
  reportAndThrow(QX_configCamera(m_dev, QX_CAMERA_CONFIG_TYPE, featureName, 0, &type, sizeof(int32_t), 0),
                 "QX_configCamera(m_dev, QX_CAMERA_CONFIG_TYPE, featureName, 0, &type, sizeof(int32_t), 0)",
                 ": Error running command QX_configCamera(m_dev, QX_CAMERA_CONFIG_TYPE, featureName, 0, &type, "
                 "sizeof(int32_t), 0)");
  // One query: the command, the field that receives the answer, and the command text for the error
  // report.
  struct Read {
    int32_t command;
    void* target;
    const char* text;
  };
  // Runs the four queries in order and stops at the first failure by throwing; fields read before
  // it keep their new values. The size is shared, so all four targets must be equally wide.
  auto readAll = [&](const Read (&reads)[4], int32_t size) {
    for (const Read& read : reads) {
      const std::string message = std::string(": Error running command ") + read.text;
      reportAndThrow(QX_configCamera(m_dev, read.command, featureName, 0, read.target, size, 0), read.text,
                     message.c_str());
    }
  };
  // The integer and float fields are separate members, so the type decides which set is written,
  // and the other set is not touched.
  if (type == kTypeInteger) {
    const Read reads[4] = {
        {QX_CAMERA_CONFIG_GET, &featParam->valueInt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, (void*)&(featParam.valueInt), sizeof(int64_t), "
         "QXF_NO_FLAGS)"},
        {QX_CAMERA_CONFIG_MIN, &featParam->minimumInt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_MIN, featureName, 0, &featParam.minimumInt, sizeof(int64_t), 0)"},
        {QX_CAMERA_CONFIG_MAX, &featParam->maximumInt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_MAX, featureName, 0, &featParam.maximumInt, sizeof(int64_t), 0)"},
        {QX_CAMERA_CONFIG_INC, &featParam->incrementInt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_INC, featureName, 0, &featParam.incrementInt, sizeof(int64_t), 0)"}};
    readAll(reads, sizeof(int64_t));
    return 0;
  }
  if (type == kTypeFloat) {
    const Read reads[4] = {
        {QX_CAMERA_CONFIG_GET, &featParam->valueFlt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_GET, featureName, 0, (void*)&(featParam.valueFlt), sizeof(double), "
         "QXF_NO_FLAGS)"},
        {QX_CAMERA_CONFIG_MIN, &featParam->minimumFlt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_MIN, featureName, 0, &featParam.minimumFlt, sizeof(double), 0)"},
        {QX_CAMERA_CONFIG_MAX, &featParam->maximumFlt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_MAX, featureName, 0, &featParam.maximumFlt, sizeof(double), 0)"},
        {QX_CAMERA_CONFIG_INC, &featParam->incrementFlt,
         "QX_configCamera(m_dev, QX_CAMERA_CONFIG_INC, featureName, 0, &featParam.incrementFlt, sizeof(double), 0)"}};
    readAll(reads, sizeof(double));
    return 0;
  }
  return type;
}

int32_t FeatureManagerVelora::setBool(const char* featureName, int32_t value) {
  // The driver is given one byte, as in getBool, so the value is narrowed first; 0 and 1 pass
  // unchanged.
  uint8_t byte = uint8_t(value);
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, &byte, 1, 0);
}

// Enumerations are set only to a name that the driver itself lists; other types are handed over
// directly.
int32_t FeatureManagerVelora::setString(const char* featureName, const std::string& value) {
  int32_t type = 0;
  // The result is not checked. If the query fails and type stays 0, the direct path below runs and
  // reports its own error.
  QX_configCamera(m_dev, QX_CAMERA_CONFIG_TYPE, featureName, 0, &type, sizeof(int32_t), 0);
  if (type == kTypeEnumeration) {
    // No entry count is asked for. The index rises until an entry matches or the driver answers
    // with something other than success and the two skip codes.
    for (int32_t index = 0;; ++index) {
      // Cleared on each pass, so nothing of a longer earlier name is left behind a shorter one.
      char entry[kEntryBuffer] = {};
      const int32_t answer = QX_configCamera(m_dev, QX_CAMERA_CONFIG_ENUM, featureName, index, entry, kEntryBuffer, 0);
      if (answer != 0 && answer != kEntryNotAvailable && answer != kEntryNotImplemented) return 0;
      // The comparison is exact, including case, and is made only when the driver has filled in
      // the entry.
      if (answer == 0 && value == std::string(entry, strnlen(entry, sizeof entry))) {
        // The extra byte is the terminating zero.
        QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, const_cast<char*>(value.c_str()),
                        int32_t(value.size() + 1), 0);
        return 0;
      }
    }
  }
  const int32_t result =
      QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, const_cast<char*>(value.data()), 0, 0);
  reportAndThrow(result, "QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, (void*)value.data(), 0, 0)",
                 ": Error running command QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, "
                 "(void*)value.data(), 0, 0)");
  return result;
}

int32_t FeatureManagerVelora::setFloat(const char* featureName, double value) {
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, &value, 8, 0);
}

int32_t FeatureManagerVelora::setInt(const char* featureName, int64_t value) {
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, &value, 8, 0);
}

int32_t FeatureManagerVelora::execute(const char* featureName) {
  // A command feature has no value, so the set call carries a null pointer and size 0.
  return QX_configCamera(m_dev, QX_CAMERA_CONFIG_SET, featureName, 0, nullptr, 0, 0);
}

}  // namespace NXI
