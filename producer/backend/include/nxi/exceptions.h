// The exception family of the backend and the report of failed driver calls.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace NXI {

class GenericException : public std::exception {
 public:
  GenericException(int32_t code, std::string message) : m_message(std::move(message)), code(code) {}
  const char* what() const noexcept override { return m_message.c_str(); }

 private:
  std::string m_message;

 public:
  int32_t code;
};

#define NXI_EXCEPTION(name, value)                                                       \
  class name : public GenericException {                                                 \
   public:                                                                               \
    static constexpr int32_t kCode = value;                                              \
    explicit name(std::string message) : GenericException(kCode, std::move(message)) {} \
    name(const name&) = default;                                                         \
  };
NXI_EXCEPTION(NotInitializedException, -100)
NXI_EXCEPTION(InvalidStateException, -101)
NXI_EXCEPTION(NotOpenedException, -102)
NXI_EXCEPTION(NoImageDataAvailableException, -103)
NXI_EXCEPTION(NotFoundException, -104)
NXI_EXCEPTION(InvalidParameterException, -105)
NXI_EXCEPTION(NotAvailableException, -106)
NXI_EXCEPTION(FunctionNotAvailableException, -107)
NXI_EXCEPTION(TimeoutException, -108)
NXI_EXCEPTION(AbortedException, -109)
NXI_EXCEPTION(FileOperationFailureException, -110)
NXI_EXCEPTION(FileOperationFatalErrorException, -111)
NXI_EXCEPTION(NoAccessException, -112)
NXI_EXCEPTION(WrongBufferSizeException, -113)
NXI_EXCEPTION(InvalidBufferException, -114)
NXI_EXCEPTION(ResourceInUseException, -115)
NXI_EXCEPTION(NotImplementedException, -116)
NXI_EXCEPTION(InvalidHandleException, -117)
NXI_EXCEPTION(IOErrorException, -118)
NXI_EXCEPTION(ParsingErrorException, -119)
NXI_EXCEPTION(InvalidValueException, -120)
NXI_EXCEPTION(ResourceExhaustedException, -121)
NXI_EXCEPTION(OutOfMemoryException, -122)
NXI_EXCEPTION(BusyException, -123)
#undef NXI_EXCEPTION

// The code of a driver error the table does not know.
constexpr int32_t kUnknownDriverError = -200;

// QXError -> NXI code.
int32_t mapDriverError(int32_t result);
// "Code: [<code>] - Error description: ErrCode: <code>".
std::string describeCode(int32_t code);
// Returns for 0, else throws the class of the code (GenericException outside -100..-123).
void throwForCode(int32_t code);
// Console report of a failed driver call; nothing for 0.
void printDriverError(int32_t result, const char* command, const char* message);
// Report, then throw the mapped code.
void reportAndThrow(int32_t result, const char* command, const char* message);

}  // namespace NXI
