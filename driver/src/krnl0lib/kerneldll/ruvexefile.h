// One loaded PE image as a kernel object: its normalised path, where the
// image lies, its exports and import records, and the name queries that the
// kernel-DLL API answers from them (address of an export, the n-th export
// name, the image base). The steps that load an image and call into it
// belong to the derived file class.
#pragma once

#include "cpl/filepath.h"
#include "kernel/krnlobject.h"
#include "krnl_shared/pefile.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC {

// "No such export": a name that the image does not export.
constexpr QXError QXERROR_NO_SUCH_EXPORT = qxErrorCode(QXERROR_OUT_OF_RANGE, 1);
// enumFunctions: index past the last export.
constexpr QXError QXERROR_EXPORT_INDEX = QXERROR_OUT_OF_RANGE;
// enumFunctions: no buffer for the name.
constexpr QXError QXERROR_EXPORT_NAME_BUFFER = qxErrorCode(QXERROR_BAD_PARAMETER, 3);

// Length of the name buffer of enumFunctions, its terminating zero included.
constexpr int32_t kExportNameBufferSize = 256;

// execCommand: store the 64-bit image base at the parameter.
constexpr int32_t kKernelCommandImageBase = 1;

// The normalised form of a file name: root and "\", each directory and "\",
// then the file name with its extension; "/" separates like "\".
_string<char> _normalisedPath(const char* name);
// The root followed by "\", or empty without a root.
_string<char> _rootPrefix(const FilePath& path);
// The directory components each followed by "\", or empty without any.
_string<char> _directoryPrefix(const FilePath& path);
// Root prefix, directory prefix and file name with extension.
_string<char> _pathToString(const FilePath& path);

class RuvExeFile : public KrnlHandle {
 public:
  // The object takes the normalised path as its name.
  RuvExeFile(int32_t type, const _string<char>& name, uint32_t flags);
  ~RuvExeFile() override;

  // Only a loaded file runs code.
  virtual int32_t execFunction(const char* name, void* pArgs, void* pContext, uint32_t flags);
  // 0 and the export's address; QXERROR_NO_SUCH_EXPORT without writing it.
  virtual int32_t getFunction(const char* name, uint64_t* address, uint32_t flags);
  // The name of the export at index of the export set into the 256 bytes at
  // pName, cut to 255 characters and zero-filled.
  virtual int32_t enumFunctions(int32_t index, char* pName, uint32_t flags);
  virtual int32_t execCommand(int32_t command, void* pParam, uint32_t flags);
  // A new reader of the image kind over the bytes at image; the caller deletes it.
  virtual _PeFileBase* createPeFile(const void* image) = 0;
  // Memory for the image, or 0.
  virtual uint64_t allocImage(uint64_t size) = 0;
  // The record that stands for an import that nothing exports.
  virtual PeFunction* createMissingFunction(PeImport* record, const _string<char>& name, int32_t ordinal) = 0;

  FilePath path;
  uint64_t imageBase = 0;
  uint64_t imageAllocation = 0;
  uint32_t imageSize = 0;
  PeFunctionSet exportSet;
  PeImportSet importRecords;
};

// Drops one leading "_" and everything from the first "@" on: the name a
// decorated export stands for.
_string<char> _undecoratedName(const _string<char>& name);

}  // namespace QXC
