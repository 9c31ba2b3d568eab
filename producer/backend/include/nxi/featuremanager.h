// Feature access by name: every request goes to the driver's QX_configCamera.
#pragma once

#include <cstdint>
#include <string>

namespace NXI {

// Defines get, set and execute access to camera features addressed by a name string, as an
// abstract interface and one implementation bound to a driver device handle. Getters write their
// result through a pointer and return an int32_t beside it. The implementation keeps no state
// except the handle, so the device must be set before a feature call is meant to reach it.
// FeatureParameters carries a value with its increment and limits, once as integers and once as
// doubles, starting at zero.
struct FeatureParameters {
  int64_t valueInt = 0;
  int64_t incrementInt = 0;
  int64_t minimumInt = 0;
  int64_t maximumInt = 0;
  double valueFlt = 0;
  double incrementFlt = 0;
  double minimumFlt = 0;
  double maximumFlt = 0;
};

class FeatureManagerInterface {
 public:
  virtual ~FeatureManagerInterface() = default;
  // Pure like the rest: an implementation has to define the reserved entries too before it can be
  // instantiated.
  virtual int32_t reserved1(const char* featureName) = 0;
  virtual int32_t reserved2(const char* featureName) = 0;
  virtual int32_t getBool(const char* featureName, uint8_t* value) = 0;
  virtual int32_t getString(const char* featureName, std::string* value) = 0;
  virtual int32_t getInt(const char* featureName, int64_t* value) = 0;
  virtual int32_t getFloat(const char* featureName, double* value) = 0;
  virtual int32_t getFeatureParameters(const char* featureName, FeatureParameters* featParam) = 0;
  // Takes 32 bits although getBool writes a single byte, so one variable cannot serve both by
  // address.
  virtual int32_t setBool(const char* featureName, int32_t value) = 0;
  virtual int32_t setString(const char* featureName, const std::string& value) = 0;
  virtual int32_t setFloat(const char* featureName, double value) = 0;
  virtual int32_t setInt(const char* featureName, int64_t value) = 0;
  virtual int32_t execute(const char* featureName) = 0;
  virtual int32_t reserved13(const char* featureName) = 0;
};

class FeatureManagerVelora : public FeatureManagerInterface {
 public:
  explicit FeatureManagerVelora(int32_t dev = 0) : m_dev(dev) {}
  int32_t reserved1(const char* featureName) override;
  int32_t reserved2(const char* featureName) override;
  int32_t getBool(const char* featureName, uint8_t* value) override;
  int32_t getString(const char* featureName, std::string* value) override;
  int32_t getInt(const char* featureName, int64_t* value) override;
  int32_t getFloat(const char* featureName, double* value) override;
  int32_t getFeatureParameters(const char* featureName, FeatureParameters* featParam) override;
  int32_t setBool(const char* featureName, int32_t value) override;
  int32_t setString(const char* featureName, const std::string& value) override;
  int32_t setFloat(const char* featureName, double value) override;
  int32_t setInt(const char* featureName, int64_t value) override;
  int32_t execute(const char* featureName) override;
  int32_t reserved13(const char* featureName) override;

  // Swaps the handle that later calls use; nothing is opened or closed here, and the caller keeps
  // ownership of the device.
  void setDevice(int32_t dev) { m_dev = dev; }
  int32_t device() const { return m_dev; }

 private:
  int32_t m_dev;
};

}  // namespace NXI
