/*
 * Keeps the object namespace and the handle table that the Ob and Zw routines at the end work on.
 * A header per object body holds its type, reference count, optional name and destroy callback,
 * while separate tables map upper-cased paths to objects, directories and links. A body enters
 * through insert with one reference, may get a name and handles, and is destroyed when its last
 * reference goes. Lookups by path or by handle add a reference that the caller must drop. The
 * tables share lock_, and methods whose names end in Locked expect the caller to hold it already.
 */
#include "nt/object.h"

#include "nt/bugcheck.h"
#include "nt/system.h"

#include <cstring>

namespace nt {

// Types are compared by address, so there must be exactly one instance of each. The name strings
// are used for listings and counts, not for type checks.
OBJECT_TYPE driverObjectType{"Driver"};
OBJECT_TYPE deviceObjectType{"Device"};
OBJECT_TYPE fileObjectType{"File"};
OBJECT_TYPE processObjectType{"Process"};
OBJECT_TYPE threadObjectType{"Thread"};
OBJECT_TYPE eventObjectType{"Event"};
OBJECT_TYPE tokenObjectType{"Token"};
OBJECT_TYPE keyObjectType{"Key"};
OBJECT_TYPE sectionObjectType{"Section"};
OBJECT_TYPE directoryObjectType{"Directory"};
OBJECT_TYPE symbolicLinkObjectType{"SymbolicLink"};

namespace {
// The exported type variables further down are pointers to pointers, so each needs a pointer
// variable with static lifetime to refer to.
POBJECT_TYPE driverTypePointer = &driverObjectType;
POBJECT_TYPE deviceTypePointer = &deviceObjectType;
POBJECT_TYPE fileTypePointer = &fileObjectType;
POBJECT_TYPE processTypePointer = &processObjectType;
POBJECT_TYPE threadTypePointer = &threadObjectType;
POBJECT_TYPE eventTypePointer = &eventObjectType;
POBJECT_TYPE tokenTypePointer = &tokenObjectType;

// Kernel handles carry the top bits, as on Windows, so that a kernel handle
// can never be mistaken for a handle of a process.
constexpr uint64_t kernelHandleBits = 0xFFFFFFFF80000000ull;

// "\Device\Foo" gives "\Device", and "\Device" gives the root. The root is its own parent, which
// list has to allow for.
std::u16string parentOf(const std::u16string& path) {
  size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos || slash == 0) return u"\\";
  return path.substr(0, slash);
}
}  // namespace

// Folds ASCII letters only and maps one character to one, so an offset found in the folded text is
// also valid in the original. resolveLocked relies on that.
std::u16string upcase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

std::u16string toWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The unsigned type prevents sign extension: byte 0xE9 becomes U+00E9 and not U+FFE9.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// Lossy: a character outside ASCII becomes a question mark, so the result must not be turned back
// into a lookup key.
std::string toNarrow(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Length counts bytes, so 10 means five characters, and the buffer needs no terminator. A null
// string or null buffer gives an empty path, which the lookups then reject.
std::u16string fromCounted(const UNICODE_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

ObjectManager::ObjectManager() {
  // The root is entered directly because createDirectory demands an existing parent. It must come
  // before the loop, whose directories all hang off it.
  dirs_[u"\\"] = u"\\";
  for (auto dir : {u"\\Device", u"\\Driver", u"\\FileSystem", u"\\??", u"\\ObjectTypes",
                   u"\\KernelObjects", u"\\Callback"}) {
    createDirectory(dir);
  }
  // \GLOBAL?? and \DosDevices are other names of the one DOS-device directory.
  links_[upcase(u"\\GLOBAL??")] = u"\\??";
  links_[upcase(u"\\DosDevices")] = u"\\??";
}

ObjectManager::~ObjectManager() = default;

// The object starts with one reference, which belongs to the caller, and without a name. The
// destroy callback may be empty; dereference then just forgets the body.
void ObjectManager::insert(void* body, OBJECT_TYPE* type, std::function<void(void*)> destroy) {
  std::lock_guard guard(lock_);
  headers_[body] = Header{type, 1, {}, std::move(destroy)};
}

bool ObjectManager::isObject(const void* body) const {
  std::lock_guard guard(lock_);
  return headers_.count(body) != 0;
}

OBJECT_TYPE* ObjectManager::typeOf(const void* body) const {
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  return it == headers_.end() ? nullptr : it->second.type;
}

void ObjectManager::reference(void* body) {
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  if (it == headers_.end()) {
    KeBugCheckEx(INVALID_OBJECT_REFERENCE, reinterpret_cast<ULONG_PTR>(body), 0, 0, 0);
  }
  ++it->second.references;
}

// Dropping the last reference also removes the name and the header, so by the time the callback
// runs neither a path nor isObject finds the body any more.
void ObjectManager::dereference(void* body) {
  std::function<void(void*)> destroy;
  {
    std::lock_guard guard(lock_);
    auto it = headers_.find(body);
    if (it == headers_.end() || it->second.references <= 0) {
      // The second parameter is 1 here and 0 in reference, which tells the two cases apart in a
      // crash report.
      KeBugCheckEx(INVALID_OBJECT_REFERENCE, reinterpret_cast<ULONG_PTR>(body), 1, 0, 0);
    }
    if (--it->second.references > 0) return;
    if (!it->second.name.empty()) names_.erase(upcase(it->second.name));
    // Moved out of the header because the next line destroys the header, while the callback may
    // run only after the lock is released.
    destroy = std::move(it->second.destroy);
    headers_.erase(it);
  }
  // Runs without lock_, so a destroy callback can call back into this manager, for example to drop
  // references to other objects.
  if (destroy) destroy(body);
}

LONG ObjectManager::referenceCount(const void* body) const {
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  return it == headers_.end() ? 0 : it->second.references;
}

// Expects an upper-cased path, since the keys of dirs_ are upper-cased.
bool ObjectManager::parentExistsLocked(const std::u16string& upperPath) const {
  return dirs_.count(parentOf(upperPath)) != 0;
}

// The path is taken as written, without following links, and its parent directory must already
// exist. Objects, directories and links share one namespace, so a clash with any of them is a
// collision. The name holds no reference of its own: it vanishes with the object.
NTSTATUS ObjectManager::name(void* body, std::u16string_view path) {
  if (path.empty() || path[0] != u'\\' || path.size() < 2) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  if (it == headers_.end()) return STATUS_INVALID_PARAMETER;
  std::u16string upper = upcase(path);
  if (names_.count(upper) || dirs_.count(upper) || links_.count(upper)) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (!parentExistsLocked(upper)) return STATUS_OBJECT_PATH_NOT_FOUND;
  names_[upper] = body;
  // The header keeps the original spelling for nameOf and list; only the key is folded.
  it->second.name = std::u16string(path);
  return STATUS_SUCCESS;
}

// Takes away the name alone. References and open handles stay valid, and an object without a name
// is left as it is.
void ObjectManager::unname(void* body) {
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  if (it == headers_.end() || it->second.name.empty()) return;
  names_.erase(upcase(it->second.name));
  it->second.name.clear();
}

std::u16string ObjectManager::nameOf(const void* body) const {
  std::lock_guard guard(lock_);
  auto it = headers_.find(body);
  return it == headers_.end() ? std::u16string() : it->second.name;
}

std::u16string ObjectManager::resolveLocked(std::u16string_view input) const {
  std::u16string path(input);
  // Each replacement shortens nothing in general; bound the walk so that a
  // link that names itself cannot loop.
  for (int round = 0; round < 32; ++round) {
    std::u16string upper = upcase(path);
    bool replaced = false;
    size_t end = 0;
    // The search starts at offset 1, past the leading backslash. When no further backslash is
    // found, end is npos and the prefix is the entire path, so the last component is tested too
    // before the loop ends.
    while (end != std::u16string::npos) {
      end = upper.find(u'\\', end + 1);
      std::u16string prefix = upper.substr(0, end);
      auto link = links_.find(prefix);
      if (link != links_.end()) {
        path = link->second + (end == std::u16string::npos ? u"" : path.substr(end));
        replaced = true;
        // Starts over from the beginning, because the link's target may itself pass through
        // another link.
        break;
      }
    }
    if (!replaced) return path;
  }
  return path;
}

std::u16string ObjectManager::resolve(std::u16string_view path) const {
  std::lock_guard guard(lock_);
  return resolveLocked(path);
}

// On success the object carries an extra reference that the caller must release; on failure the
// result is null and no count changes. A null type accepts any object, and status may be null.
// Directories are not in names_, so they are not found here.
void* ObjectManager::lookup(std::u16string_view path, OBJECT_TYPE* type, NTSTATUS* status) {
  std::lock_guard guard(lock_);
  auto set = [&](NTSTATUS s) {
    if (status != nullptr) *status = s;
  };
  if (path.empty() || path[0] != u'\\') {
    set(STATUS_OBJECT_PATH_SYNTAX_BAD);
    return nullptr;
  }
  std::u16string upper = upcase(resolveLocked(path));
  auto it = names_.find(upper);
  // A missing last component and a missing directory are told apart: "\Device\Foo" without a Foo
  // gives NAME_NOT_FOUND, while "\Nope\Foo" without a Nope gives PATH_NOT_FOUND.
  if (it == names_.end()) {
    set(parentExistsLocked(upper) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND);
    return nullptr;
  }
  auto& header = headers_.at(it->second);
  if (type != nullptr && header.type != type) {
    set(STATUS_OBJECT_TYPE_MISMATCH);
    return nullptr;
  }
  // Counted under the same lock as the search; otherwise another thread could drop the last
  // reference before the caller gets the body.
  ++header.references;
  set(STATUS_SUCCESS);
  return it->second;
}

NTSTATUS ObjectManager::createDirectory(std::u16string_view path) {
  std::lock_guard guard(lock_);
  std::u16string upper = upcase(path);
  if (dirs_.count(upper) || names_.count(upper) || links_.count(upper)) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if (!parentExistsLocked(upper)) return STATUS_OBJECT_PATH_NOT_FOUND;
  dirs_[upper] = std::u16string(path);
  return STATUS_SUCCESS;
}

bool ObjectManager::directoryExists(std::u16string_view path) const {
  std::lock_guard guard(lock_);
  return dirs_.count(upcase(resolveLocked(path))) != 0;
}

// Returns the direct children as pairs of leaf name and type name, copied so that they stay usable
// after the lock is released. A directory that does not exist gives an empty list.
std::vector<std::pair<std::u16string, std::string>> ObjectManager::list(
    std::u16string_view directory) const {
  std::lock_guard guard(lock_);
  std::u16string dir = upcase(resolveLocked(directory));
  std::vector<std::pair<std::u16string, std::string>> out;
  auto leafOf = [&](const std::u16string& upperPath, const std::u16string& original)
      -> std::u16string {
    // An empty leaf means "not a child". The second test keeps the root, its own parent, out of
    // its own listing.
    if (parentOf(upperPath) != dir || upperPath == dir) return {};
    return original.substr(original.rfind(u'\\') + 1);
  };
  // Objects, directories and links come from three tables; keying them by upper-cased leaf merges
  // them into one order that ignores case.
  std::map<std::u16string, std::pair<std::u16string, std::string>> sorted;
  for (auto& [upper, body] : names_) {
    auto leaf = leafOf(upper, headers_.at(body).name);
    if (!leaf.empty()) sorted[upcase(leaf)] = {leaf, headers_.at(body).type->Name};
  }
  for (auto& [upper, original] : dirs_) {
    auto leaf = leafOf(upper, original);
    if (!leaf.empty()) sorted[upcase(leaf)] = {leaf, "Directory"};
  }
  // Links are stored under their folded key only, so they are listed in upper case.
  for (auto& [upper, target] : links_) {
    size_t slash = upper.rfind(u'\\');
    if (parentOf(upper) == dir) sorted[upper.substr(slash + 1)] = {upper.substr(slash + 1), "SymbolicLink"};
  }
  for (auto& [key, entry] : sorted) out.push_back(entry);
  return out;
}

std::u16string ObjectManager::linkKeyLocked(std::u16string_view link) const {
  // Links live under the resolved directory name, so that \\GLOBAL??\\X and
  // \\??\\X are one link.
  std::u16string path(link);
  std::u16string upper = upcase(path);
  return upcase(resolveLocked(parentOf(path))) + upper.substr(upper.rfind(u'\\'));
}

// The target is stored as given and not checked, so a link may be made before the thing it names.
NTSTATUS ObjectManager::createLink(std::u16string_view link, std::u16string_view target) {
  if (link.empty() || link[0] != u'\\' || link.size() < 2) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard guard(lock_);
  std::u16string key = linkKeyLocked(link);
  if (links_.count(key) || names_.count(key) || dirs_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  if (!parentExistsLocked(key)) return STATUS_OBJECT_PATH_NOT_FOUND;
  links_[key] = std::u16string(target);
  return STATUS_SUCCESS;
}

NTSTATUS ObjectManager::deleteLink(std::u16string_view link) {
  if (link.empty() || link[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard guard(lock_);
  return links_.erase(linkKeyLocked(link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Reads one step only: the stored target is returned without resolving links inside it.
bool ObjectManager::linkTarget(std::u16string_view link, std::u16string* target) const {
  if (link.empty() || link[0] != u'\\') return false;
  std::lock_guard guard(lock_);
  auto it = links_.find(linkKeyLocked(link));
  if (it == links_.end()) return false;
  if (target != nullptr) *target = it->second;
  return true;
}

// The handle owns a reference of its own, which close drops. The body must have been inserted, or
// at throws.
HANDLE ObjectManager::open(void* body, ACCESS_MASK access, bool kernelHandle) {
  std::lock_guard guard(lock_);
  ++headers_.at(body).references;
  size_t index = 0;
  while (index < handles_.size() && handles_[index].body != nullptr) ++index;
  if (index == handles_.size()) handles_.push_back({});
  handles_[index] = HandleEntry{body, access};
  // Slot 0 gives 4 and slot 2 gives 12, so zero is never a handle. As a kernel handle, slot 0
  // gives 0xFFFFFFFF80000004. The lowest free slot is taken first, so a closed handle's value can
  // come back for another object.
  uint64_t value = (index + 1) * 4;
  if (kernelHandle) value |= kernelHandleBits;
  return reinterpret_cast<HANDLE>(value);
}

namespace {
// Reverses the arithmetic in open: with the top bits masked off, 12 leads to slot 2. Zero must be
// refused first because the subtraction would wrap around.
bool handleIndex(HANDLE handle, size_t count, size_t* index) {
  uint64_t value = reinterpret_cast<uint64_t>(handle) & ~kernelHandleBits;
  if (value == 0 || (value & 3) != 0) return false;
  *index = value / 4 - 1;
  return *index < count;
}
}  // namespace

NTSTATUS ObjectManager::close(HANDLE handle) {
  void* body;
  {
    std::lock_guard guard(lock_);
    size_t index;
    if (!handleIndex(handle, handles_.size(), &index) || handles_[index].body == nullptr) {
      return STATUS_INVALID_HANDLE;
    }
    body = handles_[index].body;
    // Emptied under the lock, so that of two threads closing the same handle just one drops the
    // reference.
    handles_[index] = HandleEntry{};
  }
  // Outside the block above because dereference takes lock_ itself.
  dereference(body);
  return STATUS_SUCCESS;
}

NTSTATUS ObjectManager::referenceByHandle(HANDLE handle, ACCESS_MASK access, OBJECT_TYPE* type,
                                          void** body) {
  std::lock_guard guard(lock_);
  size_t index;
  if (!handleIndex(handle, handles_.size(), &index) || handles_[index].body == nullptr) {
    return STATUS_INVALID_HANDLE;
  }
  auto& entry = handles_[index];
  auto& header = headers_.at(entry.body);
  if (type != nullptr && header.type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Every requested bit must have been granted: a handle opened with 0x1 fails a request for 0x3,
  // while a request for 0 passes.
  if ((entry.access & access) != access) return STATUS_ACCESS_DENIED;
  ++header.references;
  *body = entry.body;
  return STATUS_SUCCESS;
}

size_t ObjectManager::handleCount() const {
  std::lock_guard guard(lock_);
  size_t count = 0;
  // Closed handles leave empty slots in the vector, so its size would count too many.
  for (auto& entry : handles_) count += entry.body != nullptr;
  return count;
}

size_t ObjectManager::objectCount() const {
  std::lock_guard guard(lock_);
  return headers_.size();
}

std::map<std::string, size_t> ObjectManager::objectsByType() const {
  std::lock_guard guard(lock_);
  std::map<std::string, size_t> counts;
  for (auto& [body, header] : headers_) ++counts[header.type->Name];
  return counts;
}

}  // namespace nt

POBJECT_TYPE* IoDriverObjectType = &nt::driverTypePointer;
POBJECT_TYPE* IoDeviceObjectType = &nt::deviceTypePointer;
POBJECT_TYPE* IoFileObjectType = &nt::fileTypePointer;
POBJECT_TYPE* PsProcessType = &nt::processTypePointer;
POBJECT_TYPE* PsThreadType = &nt::threadTypePointer;
POBJECT_TYPE* ExEventObjectType = &nt::eventTypePointer;
POBJECT_TYPE* SeTokenObjectType = &nt::tokenTypePointer;

void ObfReferenceObject(PVOID object) { nt::windows().objects().reference(object); }

void ObfDereferenceObject(PVOID object) { nt::windows().objects().dereference(object); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type,
                                   KPROCESSOR_MODE mode, PVOID* object, PVOID handleInformation) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  // Kernel-mode callers are not checked against the access the handle grants.
  return nt::windows().objects().referenceByHandle(handle, mode == KernelMode ? 0 : access, type,
                                                   object);
}

NTSTATUS ObReferenceObjectByName(UNICODE_STRING* name, ULONG attributes, PVOID accessState,
                                 ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                 PVOID parseContext, PVOID* object) {
  if (name == nullptr || object == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  void* body = nt::windows().objects().lookup(nt::fromCounted(name), type, &status);
  // No release is needed on this path, since lookup took no reference. On success its reference
  // passes to the caller.
  if (body == nullptr) return status;
  *object = body;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) { return nt::windows().objects().close(handle); }

NTSTATUS ZwOpenDirectoryObject(HANDLE* directory, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
  if (directory == nullptr || attributes == nullptr || attributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto& objects = nt::windows().objects();
  std::u16string path = nt::fromCounted(attributes->ObjectName);
  if (!objects.directoryExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Each open creates a fresh object that merely remembers the resolved path; the directory itself
  // stays in the manager's tables.
  auto* dir = new nt::DirectoryObject{objects.resolve(path)};
  objects.insert(dir, &nt::directoryObjectType,
                 [](void* body) { delete static_cast<nt::DirectoryObject*>(body); });
  *directory = objects.open(dir, access, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
  // insert gave one reference and open a second. Dropping the first leaves the handle as sole
  // owner, so closing it deletes the object.
  objects.dereference(dir);
  return STATUS_SUCCESS;
}

// Returns the entries from position context onwards, as many as fit, and moves context past them.
// The caller repeats the call until STATUS_NO_MORE_ENTRIES.
NTSTATUS ZwQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length,
                                BOOLEAN returnSingleEntry, BOOLEAN restartScan, ULONG* context,
                                ULONG* returnLength) {
  if (context == nullptr || buffer == nullptr) return STATUS_INVALID_PARAMETER;
  auto& objects = nt::windows().objects();
  void* body;
  NTSTATUS status =
      objects.referenceByHandle(directory, DIRECTORY_QUERY, &nt::directoryObjectType, &body);
  if (!NT_SUCCESS(status)) return status;
  auto entries = objects.list(static_cast<nt::DirectoryObject*>(body)->path);
  // The entries are copies, so the directory object is not needed beyond this point and the later
  // returns have nothing to release.
  objects.dereference(body);

  ULONG index = restartScan ? 0 : *context;
  if (index >= entries.size()) return STATUS_NO_MORE_ENTRIES;
  // Records first (with an all-zero record ending the array), characters
  // after them.
  size_t count = returnSingleEntry ? 1 : entries.size() - index;
  // Size of n entries: n + 1 records plus both strings of each entry with terminators. An entry
  // "Foo" of type "Device" takes two records and 8 + 14 bytes of text.
  auto needed = [&](size_t n) {
    size_t bytes = (n + 1) * sizeof(OBJECT_DIRECTORY_INFORMATION);
    for (size_t i = 0; i < n; ++i) {
      bytes += (entries[index + i].first.size() + 1) * sizeof(WCHAR) +
               (entries[index + i].second.size() + 1) * sizeof(WCHAR);
    }
    return bytes;
  };
  while (count > 0 && needed(count) > length) --count;
  // Not even one entry fits. The size for one is reported and context stays as it was, so the
  // caller can retry with a larger buffer.
  if (count == 0) {
    if (returnLength != nullptr) *returnLength = static_cast<ULONG>(needed(1));
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* records = static_cast<OBJECT_DIRECTORY_INFORMATION*>(buffer);
  // Text begins behind the terminating record, so count must be final before this point.
  auto* text = reinterpret_cast<WCHAR*>(records + count + 1);
  // Appends one terminated string and advances text. Length leaves out the terminator and
  // MaximumLength includes it: "Foo" gives 6 and 8.
  auto put = [&](UNICODE_STRING* out, const std::u16string& value) {
    std::memcpy(text, value.data(), value.size() * sizeof(WCHAR));
    text[value.size()] = 0;
    out->Buffer = text;
    out->Length = static_cast<USHORT>(value.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(out->Length + sizeof(WCHAR));
    text += value.size() + 1;
  };
  for (size_t i = 0; i < count; ++i) {
    put(&records[i].Name, entries[index + i].first);
    put(&records[i].TypeName, nt::toWide(entries[index + i].second));
  }
  std::memset(&records[count], 0, sizeof(OBJECT_DIRECTORY_INFORMATION));
  *context = static_cast<ULONG>(index + count);
  if (returnLength != nullptr) *returnLength = static_cast<ULONG>(needed(count));
  return STATUS_SUCCESS;
}
