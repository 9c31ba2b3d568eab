// Object manager: reference-counted kernel objects, the object namespace
// (directories such as \Device and \Driver, symbolic links such as \??\X) and
// the handle table behind every Zw routine that takes a HANDLE.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The type of an object; the Ob routines check it where a caller names one.
struct OBJECT_TYPE {
  const char* Name;
};
using POBJECT_TYPE = OBJECT_TYPE*;

extern POBJECT_TYPE* IoDriverObjectType;
extern POBJECT_TYPE* IoDeviceObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* SeTokenObjectType;

namespace nt {

extern OBJECT_TYPE driverObjectType;
extern OBJECT_TYPE deviceObjectType;
extern OBJECT_TYPE fileObjectType;
extern OBJECT_TYPE processObjectType;
extern OBJECT_TYPE threadObjectType;
extern OBJECT_TYPE eventObjectType;
extern OBJECT_TYPE tokenObjectType;
extern OBJECT_TYPE keyObjectType;
extern OBJECT_TYPE sectionObjectType;
extern OBJECT_TYPE directoryObjectType;
extern OBJECT_TYPE symbolicLinkObjectType;

// Upper-cases ASCII letters only, as object names compare.
std::u16string upcase(std::u16string_view text);
std::u16string toWide(std::string_view text);
std::string toNarrow(std::u16string_view text);
std::u16string fromCounted(const UNICODE_STRING* text);

// An object directory opened by ZwOpenDirectoryObject: its full path.
struct DirectoryObject {
  std::u16string path;
};

class ObjectManager {
 public:
  ObjectManager();
  ~ObjectManager();

  // Makes body a kernel object with one reference; destroy runs when the last
  // reference goes.
  void insert(void* body, OBJECT_TYPE* type, std::function<void(void*)> destroy);
  bool isObject(const void* body) const;
  OBJECT_TYPE* typeOf(const void* body) const;
  void reference(void* body);
  void dereference(void* body);
  LONG referenceCount(const void* body) const;

  // Names an object; path is absolute ("\Device\X"). The parent directory
  // must exist.
  NTSTATUS name(void* body, std::u16string_view path);
  void unname(void* body);
  std::u16string nameOf(const void* body) const;
  // Finds a named object, following symbolic links; returns it referenced,
  // or null.
  void* lookup(std::u16string_view path, OBJECT_TYPE* type, NTSTATUS* status);
  // Resolves symbolic links in path once per component, from the left.
  std::u16string resolve(std::u16string_view path) const;

  NTSTATUS createDirectory(std::u16string_view path);
  bool directoryExists(std::u16string_view path) const;
  // Names below a directory, in name order, each with its type name.
  std::vector<std::pair<std::u16string, std::string>> list(std::u16string_view directory) const;

  NTSTATUS createLink(std::u16string_view link, std::u16string_view target);
  NTSTATUS deleteLink(std::u16string_view link);
  bool linkTarget(std::u16string_view link, std::u16string* target) const;

  // Handles. A handle holds a reference on its object.
  HANDLE open(void* body, ACCESS_MASK access, bool kernelHandle);
  NTSTATUS close(HANDLE handle);
  // Returns the object referenced; STATUS_INVALID_HANDLE,
  // STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED otherwise.
  NTSTATUS referenceByHandle(HANDLE handle, ACCESS_MASK access, OBJECT_TYPE* type, void** body);
  size_t handleCount() const;
  size_t objectCount() const;
  // Live objects per type name (for finding what a component left behind).
  std::map<std::string, size_t> objectsByType() const;

 private:
  struct Header {
    OBJECT_TYPE* type;
    LONG references;
    std::u16string name;
    std::function<void(void*)> destroy;
  };
  struct HandleEntry {
    void* body;
    ACCESS_MASK access;
  };
  std::u16string resolveLocked(std::u16string_view path) const;
  std::u16string linkKeyLocked(std::u16string_view link) const;
  bool parentExistsLocked(const std::u16string& upperPath) const;

  mutable std::recursive_mutex lock_;
  std::unordered_map<const void*, Header> headers_;
  std::map<std::u16string, void*> names_;           // upper-case path -> object
  std::map<std::u16string, std::u16string> dirs_;   // upper-case path -> path as created
  std::map<std::u16string, std::u16string> links_;  // upper-case link -> target
  std::vector<HandleEntry> handles_;
};

}  // namespace nt

// Reference counting of any kernel object.
void ObfReferenceObject(PVOID object);
void ObfDereferenceObject(PVOID object);
inline void ObReferenceObject(PVOID object) { ObfReferenceObject(object); }
inline void ObDereferenceObject(PVOID object) { ObfDereferenceObject(object); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handleInformation);
NTSTATUS ObReferenceObjectByName(UNICODE_STRING* name, ULONG attributes, PVOID accessState,
                                 ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                 PVOID parseContext, PVOID* object);
NTSTATUS ZwClose(HANDLE handle);

constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;

// One entry of ZwQueryDirectoryObject: two counted strings, followed in the
// buffer by their characters.
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;
  UNICODE_STRING TypeName;
};
static_assert(sizeof(OBJECT_DIRECTORY_INFORMATION) == 32);

NTSTATUS ZwOpenDirectoryObject(HANDLE* directory, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Returns entries from *context on; with returnSingleEntry one per call.
// STATUS_NO_MORE_ENTRIES after the last.
NTSTATUS ZwQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length,
                                BOOLEAN returnSingleEntry, BOOLEAN restartScan, ULONG* context,
                                ULONG* returnLength);
