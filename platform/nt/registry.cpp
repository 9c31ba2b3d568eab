/*
 * Keeps an in-memory registry tree, answers the kernel's Zw key routines from it and converts it
 * to and from a line-based text form. A path is split into components and walked through child
 * maps keyed by upcased name, so lookup ignores case. Zw routines first turn a handle into a
 * shared key reference, then read or change the tree under the registry lock; queries build a
 * complete record and copy out what fits. Methods ending in Locked, and fullPath, take no lock
 * themselves, so callers hold it for a shared tree. Loading fills a separate tree and swaps it in
 * only after the whole text has parsed.
 */
#include "nt/registry.h"

#include "nt/object.h"
#include "nt/system.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nt {

namespace {

// The handle body of an open key.
struct KeyObject {
  // Shared ownership lets a key outlive its removal from the tree: a handle that is still open
  // finds the key with its deleted flag set.
  Registry::KeyRef key;
};

// Skips one leading backslash, so \A\B and A\B both give A and B; callers that care about absolute
// or relative must look at the path themselves. An empty path or a lone backslash gives no parts
// and is still valid.
std::vector<std::u16string> splitPath(std::u16string_view path, bool* ok) {
  std::vector<std::u16string> parts;
  *ok = true;
  size_t start = !path.empty() && path[0] == u'\\' ? 1 : 0;
  // The bound includes path.size() so that the empty piece after a trailing backslash is visited
  // as well. For A\\B, with two backslashes, the second piece is empty and ends at 2, not at the
  // size 4, which clears ok.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string part(path.substr(start, end - start));
    if (part.empty()) {
      // A trailing backslash is tolerated; an empty inner component is not.
      if (end != path.size()) *ok = false;
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

LONGLONG registryTime() { return nt::systemTime(); }

}  // namespace

Registry::Registry() { clear(); }

// Builds a new root with its two hives. Child maps are keyed by the upcased name, so these names
// must be in capitals to be found.
void Registry::clear() {
  std::lock_guard guard(lock_);
  root_ = std::make_shared<Key>();
  root_->name = u"REGISTRY";
  for (auto name : {u"MACHINE", u"USER"}) {
    auto child = std::make_shared<Key>();
    child->name = name;
    // The link upwards is a plain pointer, since a shared one would form a cycle with the parent's
    // child map and neither key would ever be freed.
    child->parent = root_.get();
    root_->children[name] = child;
  }
}

// Turns the short root names into full paths: HKLM\Software becomes \Registry\Machine\Software.
// Any other path comes back unchanged, so one that is neither short nor absolute fails later in
// startLocked.
std::u16string Registry::canonicalPath(std::u16string_view path) {
  std::u16string upper = upcase(path);
  // The prefix must end the path or be followed by a backslash; otherwise HKLMX would be taken for
  // HKLM. The match runs on the upcased copy, while the rest is cut from the original to keep its
  // spelling.
  auto starts = [&](std::u16string_view prefix) {
    return upper.size() >= prefix.size() && upper.compare(0, prefix.size(), prefix) == 0 &&
           (upper.size() == prefix.size() || upper[prefix.size()] == u'\\');
  };
  for (auto [shortName, longName] :
       {std::pair<std::u16string_view, std::u16string_view>{u"HKLM", u"\\Registry\\Machine"},
        {u"HKEY_LOCAL_MACHINE", u"\\Registry\\Machine"},
        {u"HKU", u"\\Registry\\User"},
        {u"HKEY_USERS", u"\\Registry\\User"}}) {
    if (starts(shortName)) return std::u16string(longName) + std::u16string(path.substr(shortName.size()));
  }
  return std::u16string(path);
}

bool Registry::startLocked(const KeyRef& base, const std::vector<std::u16string>& parts, KeyRef* key,
                           size_t* first) const {
  // Without a base the path is absolute and names \Registry first.
  *key = base;
  *first = 0;
  if (base) return true;
  // The root's name is stored in capitals, hence the upcase. For \registry\Machine the walk starts
  // at the root with first = 1, which leaves Machine as the first component to look up.
  if (parts.empty() || upcase(parts[0]) != root_->name) return false;
  *key = root_;
  *first = 1;
  return true;
}

// Gives null alike for a malformed path, a missing component and a deleted key, so callers can't
// tell these apart. An empty relative path yields base itself, unless base is deleted.
Registry::KeyRef Registry::findLocked(const KeyRef& base, std::u16string_view relative) const {
  bool ok;
  auto parts = splitPath(relative, &ok);
  if (!ok) return nullptr;
  KeyRef key;
  size_t first;
  if (!startLocked(base, parts, &key, &first)) return nullptr;
  for (size_t i = first; i < parts.size(); ++i) {
    if (key->deleted) return nullptr;
    auto it = key->children.find(upcase(parts[i]));
    if (it == key->children.end()) return nullptr;
    key = it->second;
  }
  return key->deleted ? nullptr : key;
}

Registry::KeyRef Registry::find(const KeyRef& base, std::u16string_view relative) const {
  std::lock_guard guard(lock_);
  return findLocked(base, relative);
}

// Opens the key if the path exists and creates what is missing otherwise. An empty relative path
// returns base with created false. created is written only once the start key is known to be
// usable, so callers must not read it after an earlier error.
NTSTATUS Registry::create(const KeyRef& base, std::u16string_view relative, bool createAll,
                          bool isVolatile, KeyRef* key, bool* created) {
  std::lock_guard guard(lock_);
  bool ok;
  auto parts = splitPath(relative, &ok);
  if (!ok) return STATUS_OBJECT_NAME_INVALID;
  KeyRef current;
  size_t first;
  if (!startLocked(base, parts, &current, &first)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (current->deleted) return STATUS_KEY_DELETED;
  *created = false;
  for (size_t i = first; i < parts.size(); ++i) {
    auto upper = upcase(parts[i]);
    auto it = current->children.find(upper);
    if (it != current->children.end()) {
      current = it->second;
      continue;
    }
    // Without createAll only the last component may be new. Both refusals can strike only at the
    // first missing component, because keys made by this call share one isVolatile value; a failed
    // call therefore leaves no half-built path behind.
    if (!createAll && i + 1 != parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A stable key cannot live below a volatile one.
    if (current->isVolatile && !isVolatile) return ntStatus(0xC0000181);  // STATUS_CHILD_MUST_BE_VOLATILE
    auto child = std::make_shared<Key>();
    child->name = parts[i];
    child->parent = current.get();
    child->isVolatile = isVolatile;
    child->lastWrite = registryTime();
    current->children[upper] = child;
    current = child;
    *created = true;
  }
  *key = current;
  return STATUS_SUCCESS;
}

// Unlinks a key that has no subkeys. The deleted flag tells those who still hold a reference,
// since erasing the map entry only drops the tree's own one.
NTSTATUS Registry::remove(const KeyRef& key) {
  std::lock_guard guard(lock_);
  if (key->deleted) return STATUS_KEY_DELETED;
  if (!key->children.empty()) return STATUS_ACCESS_DENIED;  // Windows refuses keys with subkeys
  // The root and the hives directly below it can't be removed; the rest of the code relies on them
  // to recognise a key's depth.
  if (key->parent == nullptr || key->parent == root_.get()) return STATUS_ACCESS_DENIED;
  key->deleted = true;
  key->parent->children.erase(upcase(key->name));
  return STATUS_SUCCESS;
}

// Climbs the parent links to the root and then writes the chain in reverse, for example
// \Registry\Machine\Software. It takes no lock, which lets it run inside saveText and the Zw
// queries that already hold it.
std::u16string Registry::fullPath(const Key& key) const {
  std::vector<const Key*> chain;
  for (const Key* k = &key; k != nullptr; k = k->parent) chain.push_back(k);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += u"\\";
    const Key* k = *it;
    if (k == root_.get()) {
      path += u"Registry";
    } else if (k->parent == root_.get()) {
      // The hives are stored in capitals for lookup but shown in mixed case; keyInformation does
      // the same for a hive's name.
      path += k->name == u"MACHINE" ? u"Machine" : u"User";
    } else {
      path += k->name;
    }
  }
  return path;
}

// Compares upcased names one by one. The result points into the key's value vector, so it's good
// only while the lock is held and until a value is added or erased.
Registry::Value* Registry::findValueLocked(Key& key, std::u16string_view name) const {
  auto upper = upcase(name);
  for (auto& value : key.values) {
    if (upcase(value.name) == upper) return &value;
  }
  return nullptr;
}

// Creates the whole key path as stable keys where needed, then adds or replaces the value. It has
// no result: when create refuses, for instance for a malformed path, nothing is stored.
void Registry::setValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                        const void* data, size_t size) {
  KeyRef key;
  bool created;
  if (!NT_SUCCESS(create(nullptr, canonicalPath(keyPath), true, false, &key, &created))) return;
  std::lock_guard guard(lock_);
  Value* value = findValueLocked(*key, name);
  if (value == nullptr) {
    // A new value goes to the end, and an existing one keeps its place and the spelling of its
    // name; only type and data are replaced below.
    key->values.push_back(Value{std::u16string(name), type, {}});
    value = &key->values.back();
  }
  value->type = type;
  auto* bytes = static_cast<const uint8_t*>(data);
  value->data.assign(bytes, bytes + size);
  key->lastWrite = registryTime();
}

void Registry::setDword(std::u16string_view keyPath, std::u16string_view name, ULONG value) {
  setValue(keyPath, name, REG_DWORD, &value, sizeof(value));
}

void Registry::setString(std::u16string_view keyPath, std::u16string_view name,
                         std::u16string_view text, ULONG type) {
  std::u16string data(text);
  // The terminator is part of the stored data, so "AB" takes 6 bytes. cleanString expects exactly
  // this form.
  data.push_back(0);
  setValue(keyPath, name, type, data.data(), data.size() * sizeof(WCHAR));
}

// Ends each string with a NUL and the list with one more: "a" and "b" become a, 0, b, 0, 0, which
// is 10 bytes. An empty list is a single NUL.
void Registry::setMultiString(std::u16string_view keyPath, std::u16string_view name,
                              const std::vector<std::u16string>& strings) {
  std::u16string data;
  for (auto& s : strings) {
    data += s;
    data.push_back(0);
  }
  data.push_back(0);
  setValue(keyPath, name, REG_MULTI_SZ, data.data(), data.size() * sizeof(WCHAR));
}

bool Registry::getValue(std::u16string_view keyPath, std::u16string_view name, Value* value) const {
  std::lock_guard guard(lock_);
  // Uses findLocked because find would take lock_ a second time. The value is copied out under the
  // lock, and a null value pointer turns the call into a plain existence test.
  KeyRef key = findLocked(nullptr, canonicalPath(keyPath));
  if (!key) return false;
  Value* found = findValueLocked(*key, name);
  if (found == nullptr) return false;
  if (value != nullptr) *value = *found;
  return true;
}

bool Registry::keyExists(std::u16string_view keyPath) const {
  return find(nullptr, canonicalPath(keyPath)) != nullptr;
}

// ---------------------------------------------------------------------------
// Text form.

namespace {

// Covers one to three bytes, enough for a single 16-bit unit: 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string hex4(unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "%04X", value & 0xFFFF);
  return buffer;
}

std::string quote(std::u16string_view text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c == u'\\') {
      out += "\\\\";
    } else if (c == u'"') {
      out += "\\\"";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\u" + hex4(c);
    } else {
      appendUtf8(out, c);
    }
  }
  return out + "\"";
}

// Key headings use % and four hex digits instead of backslash escapes, because the backslash is
// the path separator here. The percent sign itself and both brackets are escaped too, so % becomes
// %0025 and parseKeyPath can undo it.
std::string keyLine(std::u16string_view path) {
  std::string out = "[";
  for (char16_t c : path) {
    if (c < 0x20 || c >= 0x7F || c == u'%' || c == u'[' || c == u']') {
      out += "%" + hex4(c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "]";
}

// Halving the size drops an odd last byte, so callers that need an exact copy check for an even
// size first.
std::u16string wideOf(const std::vector<uint8_t>& data) {
  std::u16string out(data.size() / 2, 0);
  std::memcpy(out.data(), data.data(), out.size() * 2);
  return out;
}

std::vector<uint8_t> bytesOf(const std::u16string& text) {
  std::vector<uint8_t> out(text.size() * 2);
  std::memcpy(out.data(), text.data(), out.size());
  return out;
}

// A string value written as text must read back to exactly the same bytes.
bool cleanString(const std::vector<uint8_t>& data) {
  if (data.size() % 2 != 0 || data.size() < 2) return false;
  std::u16string text = wideOf(data);
  // The first NUL must also be the last unit. Data with no terminator, or with more text behind
  // one, fails here and is written as hex bytes by valueLine.
  return text.back() == 0 && text.find(u'\0') == text.size() - 1;
}

// Splits list data and sets clean only if writing the strings and reading them back gives the same
// units. For a, 0, b, 0, 0 it finds "a" and "b"; for a, 0 the rebuilt list has one NUL more, so
// clean stays false.
std::vector<std::u16string> splitMulti(const std::vector<uint8_t>& data, bool* clean) {
  std::vector<std::u16string> strings;
  *clean = false;
  if (data.size() % 2 != 0 || data.size() < 2) return strings;
  std::u16string text = wideOf(data);
  if (text.back() != 0) return strings;
  std::u16string rebuilt;
  size_t start = 0;
  // Stops before the last unit, which is the list's own terminator. A lone NUL skips the loop and
  // counts as a clean empty list.
  while (start < text.size() - 1) {
    size_t end = text.find(u'\0', start);
    if (end == start) return strings;  // an empty string inside the list
    strings.push_back(text.substr(start, end - start));
    rebuilt += strings.back();
    rebuilt.push_back(0);
    start = end + 1;
  }
  rebuilt.push_back(0);
  *clean = rebuilt == text;
  return strings;
}

std::string hexBytes(const std::vector<uint8_t>& data) {
  std::string out;
  char buffer[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buffer, sizeof(buffer), "%02x", data[i]);
    if (i != 0) out.push_back(',');
    out += buffer;
  }
  return out;
}

// Picks the readable form only when it holds the data exactly, and otherwise falls through to hex
// with the type number. A REG_DWORD of three bytes 01 02 03 is written as hex(4):01,02,03, so its
// odd size survives a reload.
std::string valueLine(const Registry::Value& value) {
  // An unnamed value is written as a bare @, which can't be confused with a quoted name.
  std::string line = value.name.empty() ? "@" : quote(value.name);
  line += "=";
  char buffer[32];
  const auto& data = value.data;
  switch (value.type) {
    case REG_DWORD:
      if (data.size() == 4) {
        uint32_t v;
        std::memcpy(&v, data.data(), 4);
        std::snprintf(buffer, sizeof(buffer), "dword:%08x", v);
        return line + buffer;
      }
      break;
    case REG_QWORD:
      if (data.size() == 8) {
        uint64_t v;
        std::memcpy(&v, data.data(), 8);
        std::snprintf(buffer, sizeof(buffer), "qword:%016llx", static_cast<unsigned long long>(v));
        return line + buffer;
      }
      break;
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (cleanString(data)) {
        std::u16string text = wideOf(data);
        text.pop_back();
        return line + (value.type == REG_SZ ? "sz:" : "expand_sz:") + quote(text);
      }
      break;
    case REG_MULTI_SZ: {
      bool clean;
      auto strings = splitMulti(data, &clean);
      if (clean) {
        line += "multi_sz:";
        for (size_t i = 0; i < strings.size(); ++i) {
          if (i != 0) line += ",";
          line += quote(strings[i]);
        }
        return line;
      }
      break;
    }
    case REG_BINARY:
      return line + "hex:" + hexBytes(data);
    default:
      break;
  }
  std::snprintf(buffer, sizeof(buffer), "hex(%u):", value.type);
  return line + buffer + hexBytes(data);
}

// Writes a key before its subkeys, one heading each, even when the key has no values. It needs the
// registry lock held, as it walks the maps directly.
void writeKey(const Registry& registry, const Registry::Key& key, std::string& out) {
  // True from the second level below the root on. The root and the hives get no heading, matching
  // loadText, which refuses headings for them.
  if (key.parent != nullptr && key.parent->parent != nullptr) {
    out += keyLine(registry.fullPath(key)) + "\n";
    for (auto& value : key.values) out += valueLine(value) + "\n";
    out += "\n";
  }
  for (auto& [name, child] : key.children) {
    // Skipping a volatile key drops its whole subtree, and no stable key is lost by it because
    // create refuses stable keys below volatile ones.
    if (!child->isVolatile) writeKey(registry, *child, out);
  }
}

// Reads one UTF-8 sequence as a code point below 0x10000.
bool readUtf8(std::string_view text, size_t* pos, char16_t* out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(*pos);
  if (c < 0x80) {
    *out = c;
    *pos += 1;
    return true;
  }
  if ((c & 0xE0) == 0xC0 && *pos + 1 < text.size()) {
    *out = static_cast<char16_t>(((c & 0x1F) << 6) | (byte(*pos + 1) & 0x3F));
    *pos += 2;
    return true;
  }
  if ((c & 0xF0) == 0xE0 && *pos + 2 < text.size()) {
    *out = static_cast<char16_t>(((c & 0x0F) << 12) | ((byte(*pos + 1) & 0x3F) << 6) |
                                 (byte(*pos + 2) & 0x3F));
    *pos += 3;
    return true;
  }
  return false;
}

// Reads exactly the given number of digits in either case and leaves value untouched on failure.
// The range check comes first, so callers may pass a position close to the end.
bool readHex(std::string_view text, size_t pos, size_t digits, uint64_t* value) {
  if (pos + digits > text.size()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// Parses a quoted string starting at *pos (at the opening quote).
bool readQuoted(std::string_view text, size_t* pos, std::u16string* out) {
  // On success pos moves just past the closing quote, which lets callers check what follows; on
  // failure it stays where it was. Text that ends before the closing quote fails.
  if (*pos >= text.size() || text[*pos] != '"') return false;
  size_t i = *pos + 1;
  out->clear();
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      char e = text[i + 1];
      if (e == '\\' || e == '"') {
        out->push_back(static_cast<char16_t>(e));
        i += 2;
      } else if (e == 'u') {
        uint64_t v;
        if (!readHex(text, i + 2, 4, &v)) return false;
        out->push_back(static_cast<char16_t>(v));
        // Skips the backslash, the u and the four digits.
        i += 6;
      } else {
        return false;
      }
      continue;
    }
    char16_t unit;
    if (!readUtf8(text, &i, &unit)) return false;
    out->push_back(unit);
  }
  return false;
}

// Takes two-digit bytes separated by single commas. Empty text is a valid empty list, the
// counterpart of what hexBytes writes for no data.
bool readHexList(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    uint64_t v;
    if (!readHex(text, pos, 2, &v)) return false;
    out->push_back(static_cast<uint8_t>(v));
    pos += 2;
    if (pos < text.size()) {
      if (text[pos] != ',') return false;
      ++pos;
      // A comma has to be followed by another byte, so "01," is refused.
      if (pos == text.size()) return false;
    }
  }
  return true;
}

// Reads one line of the form name=type:data, the reverse of valueLine. The line must not be empty,
// since its first character is read at once; loadText skips empty lines before calling. On failure
// value may be partly filled and why holds the reason.
bool parseValue(std::string_view line, Registry::Value* value, std::string* why) {
  size_t pos = 0;
  if (line[0] == '@') {
    value->name.clear();
    pos = 1;
  } else if (!readQuoted(line, &pos, &value->name)) {
    *why = "bad value name";
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') {
    *why = "'=' expected";
    return false;
  }
  ++pos;
  // The search starts after the name and the equals sign, so a colon inside a quoted name does no
  // harm. Type names contain none, which makes the first one found the separator.
  size_t colon = line.find(':', pos);
  if (colon == std::string_view::npos) {
    *why = "type expected";
    return false;
  }
  std::string_view type = line.substr(pos, colon - pos);
  std::string_view data = line.substr(colon + 1);
  auto fixedHex = [&](size_t digits, ULONG regType) {
    uint64_t v;
    if (data.size() != digits || !readHex(data, 0, digits, &v)) {
      *why = "bad number";
      return false;
    }
    value->type = regType;
    value->data.resize(digits / 2);
    // Copies the low bytes of the 64-bit number, which relies on a little-endian host:
    // dword:0000002a is stored as 2a 00 00 00.
    std::memcpy(value->data.data(), &v, digits / 2);
    return true;
  };
  if (type == "dword") return fixedHex(8, REG_DWORD);
  if (type == "qword") return fixedHex(16, REG_QWORD);
  if (type == "sz" || type == "expand_sz") {
    std::u16string text;
    size_t p = 0;
    // The closing quote must be the last character; text behind it makes the line invalid instead
    // of being ignored.
    if (!readQuoted(data, &p, &text) || p != data.size()) {
      *why = "bad string";
      return false;
    }
    text.push_back(0);
    value->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    value->data = bytesOf(text);
    return true;
  }
  if (type == "multi_sz") {
    std::u16string all;
    size_t p = 0;
    while (p < data.size()) {
      std::u16string one;
      // An empty string would read as the end of the list, and an embedded NUL would cut one
      // string in two, so both are refused. valueLine writes such data as hex(7) instead.
      if (!readQuoted(data, &p, &one) || one.empty() || one.find(u'\0') != std::u16string::npos) {
        *why = "bad string list";
        return false;
      }
      all += one;
      all.push_back(0);
      if (p < data.size()) {
        if (data[p] != ',' || p + 1 == data.size()) {
          *why = "bad string list";
          return false;
        }
        ++p;
      }
    }
    // With no strings at all this NUL is the entire data, as in setMultiString.
    all.push_back(0);
    value->type = REG_MULTI_SZ;
    value->data = bytesOf(all);
    return true;
  }
  if (type == "hex") {
    value->type = REG_BINARY;
    if (!readHexList(data, &value->data)) {
      *why = "bad hex bytes";
      return false;
    }
    return true;
  }
  // Needs at least one character between the parentheses. For hex(7) the size is 6, so substr(4,
  // 1) takes the 7; the number is decimal, as valueLine prints it.
  if (type.size() > 5 && type.substr(0, 4) == "hex(" && type.back() == ')') {
    std::string digits(type.substr(4, type.size() - 5));
    char* end;
    unsigned long t = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != 0 || t > 0xFFFFFFFFul) {
      *why = "bad type number";
      return false;
    }
    value->type = static_cast<ULONG>(t);
    if (!readHexList(data, &value->data)) {
      *why = "bad hex bytes";
      return false;
    }
    return true;
  }
  *why = "unknown type";
  return false;
}

// Undoes keyLine. The line must close with a bracket, and the path must be absolute because
// loadText creates keys without a base.
bool parseKeyPath(std::string_view line, std::u16string* path) {
  if (line.size() < 2 || line.back() != ']') return false;
  std::string_view inner = line.substr(1, line.size() - 2);
  path->clear();
  for (size_t i = 0; i < inner.size();) {
    if (inner[i] == '%') {
      uint64_t v;
      if (!readHex(inner, i + 1, 4, &v)) return false;
      path->push_back(static_cast<char16_t>(v));
      // Steps over the percent sign and its four digits.
      i += 5;
    } else {
      path->push_back(static_cast<unsigned char>(inner[i]));
      ++i;
    }
  }
  return !path->empty() && (*path)[0] == u'\\';
}

}  // namespace

std::string Registry::saveText() const {
  std::lock_guard guard(lock_);
  // The heading starts with a semicolon, so loadText skips it as a comment.
  std::string out = "; Orvane registry\n\n";
  writeKey(*this, *root_, out);
  return out;
}

// Builds all keys in staging, so a bad line leaves this registry as it was. The text carries no
// write times; keys get the time of the load. Empty text is valid and results in just the two
// hives.
bool Registry::loadText(std::string_view text, std::string* error) {
  Registry staging;
  KeyRef current;
  size_t lineNumber = 0;
  size_t pos = 0;
  // Line numbers start at 1 and include blank and comment lines, so they match what an editor
  // shows. The false it returns lets callers report and leave in one statement.
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      std::u16string path;
      if (!parseKeyPath(line, &path)) return fail("bad key line");
      bool created;
      // createAll is set, so a heading may name a key whose parents have none of their own. The
      // two parent tests refuse the root and its direct children, which writeKey doesn't write
      // either.
      if (!NT_SUCCESS(staging.create(nullptr, path, true, false, &current, &created)) ||
          current->parent == nullptr || current->parent == staging.root_.get()) {
        return fail("key outside \\Registry\\Machine or \\Registry\\User");
      }
      continue;
    }
    if (!current) return fail("value before the first key");
    Value value;
    std::string why;
    if (!parseValue(line, &value, &why)) return fail(why);
    // The comparison ignores case, so "Name" and "NAME" under one key collide. A repeated heading
    // continues the same key, and its earlier values count too.
    if (staging.findValueLocked(*current, value.name) != nullptr) return fail("value given twice");
    current->values.push_back(std::move(value));
  }
  // The lock is taken only now, as parsing touched nothing but staging. Readers see either the old
  // tree or the complete new one.
  std::lock_guard guard(lock_);
  root_ = staging.root_;
  return true;
}

bool Registry::saveFile(const std::string& path) const {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  // saveText holds the registry lock only while it builds the string; the slower file output runs
  // without it.
  file << saveText();
  return static_cast<bool>(file);
}

// Reads the whole file before parsing. A missing or unreadable file leaves the registry alone, as
// does a parse error, while an empty file loads as an empty registry.
bool Registry::loadFile(const std::string& path, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (error != nullptr) *error = "cannot open " + path;
    return false;
  }
  std::stringstream content;
  content << file.rdbuf();
  return loadText(content.str(), error);
}

}  // namespace nt

// ---------------------------------------------------------------------------
// Zw routines.

namespace {

using nt::Registry;

// Checks the handle's type and access, then copies the shared reference to the key. That copy
// keeps the key alive after the handle object is released, so callers can go on without the
// handle.
NTSTATUS keyOfHandle(HANDLE handle, ACCESS_MASK access, Registry::KeyRef* key) {
  auto& objects = nt::windows().objects();
  void* body;
  NTSTATUS status = objects.referenceByHandle(handle, access, &nt::keyObjectType, &body);
  if (!NT_SUCCESS(status)) return status;
  *key = static_cast<nt::KeyObject*>(body)->key;
  objects.dereference(body);
  if ((*key)->deleted) return STATUS_KEY_DELETED;
  return STATUS_SUCCESS;
}

// Wraps the key in a new handle object for each open, so two handles to one key have separate
// bodies and access masks but share the key. The callback frees the body when the object goes.
HANDLE openKeyHandle(const Registry::KeyRef& key, ACCESS_MASK access, ULONG attributes) {
  auto& objects = nt::windows().objects();
  auto* body = new nt::KeyObject{key};
  objects.insert(body, &nt::keyObjectType, [](void* b) { delete static_cast<nt::KeyObject*>(b); });
  // Generic rights map onto the key rights.
  if (access & GENERIC_ALL) access |= KEY_ALL_ACCESS;
  if (access & GENERIC_READ) access |= KEY_READ;
  if (access & GENERIC_WRITE) access |= KEY_WRITE;
  if (access & MAXIMUM_ALLOWED) access |= KEY_ALL_ACCESS;
  HANDLE handle = objects.open(body, access, (attributes & OBJ_KERNEL_HANDLE) != 0);
  // Gives up the reference held here only after the handle has been opened; done earlier, the body
  // could be freed before open used it.
  objects.dereference(body);
  return handle;
}

// Finds the starting key and the path for create and open. With a root directory the name must be
// relative and may be empty, which then means that key itself; without one it must begin with a
// backslash.
NTSTATUS baseOf(OBJECT_ATTRIBUTES* attributes, Registry::KeyRef* base, std::u16string* path) {
  if (attributes == nullptr || attributes->ObjectName == nullptr) return STATUS_INVALID_PARAMETER;
  *path = nt::fromCounted(attributes->ObjectName);
  if (attributes->RootDirectory != nullptr) {
    if (!path->empty() && (*path)[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    return keyOfHandle(attributes->RootDirectory, 0, base);
  }
  if (path->empty() || (*path)[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  // A null base is how startLocked recognises an absolute path.
  base->reset();
  return STATUS_SUCCESS;
}

// Copies a fully built information record out under the usual rules: too
// small for the fixed part is STATUS_BUFFER_TOO_SMALL, too small for the whole
// is STATUS_BUFFER_OVERFLOW with the fixed part filled.
NTSTATUS copyOut(const std::vector<uint8_t>& record, size_t fixedPart, PVOID buffer, ULONG length,
                 ULONG* resultLength) {
  // The full size is reported before any check, so a caller can probe with a short buffer and
  // retry. Hive name Machine as basic information needs 16 + 14 = 30 bytes: a length of 8 is too
  // small, 20 gets the 16 fixed bytes and an overflow status, 30 gets it all.
  if (resultLength != nullptr) *resultLength = static_cast<ULONG>(record.size());
  // Tested before the null buffer, so a probe with a null buffer and length 0 gets the too-small
  // status and the size.
  if (length < fixedPart) return STATUS_BUFFER_TOO_SMALL;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (length < record.size()) {
    std::memcpy(buffer, record.data(), fixedPart);
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(buffer, record.data(), record.size());
  return STATUS_SUCCESS;
}

template <typename T>
void put(std::vector<uint8_t>& record, size_t offset, T value) {
  // Growing fills new bytes with zero, so fields that are not put explicitly read as 0. The copy
  // by memcpy avoids any alignment demand on the byte vector.
  if (record.size() < offset + sizeof(T)) record.resize(offset + sizeof(T));
  std::memcpy(record.data() + offset, &value, sizeof(T));
}

void putText(std::vector<uint8_t>& record, size_t offset, std::u16string_view text) {
  if (record.size() < offset + text.size() * 2) record.resize(offset + text.size() * 2);
  std::memcpy(record.data() + offset, text.data(), text.size() * 2);
}

// Builds the reply for one key; the caller must hold the registry lock because child maps, values
// and parent links are read. Lengths are in bytes and names carry no terminator, as in the Windows
// records.
NTSTATUS keyInformation(const Registry& registry, const Registry::Key& key,
                        KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                        ULONG* resultLength) {
  std::vector<uint8_t> record;
  std::u16string name = key.name;
  // A parent without a parent is the root, so this key is a hive, whose stored capitals are
  // replaced by the usual spelling.
  if (key.parent != nullptr && key.parent->parent == nullptr) {
    name = name == u"MACHINE" ? u"Machine" : u"User";
  }
  ULONG nameBytes = static_cast<ULONG>(name.size() * 2);
  switch (infoClass) {
    case KeyBasicInformation:
      record.resize(offsetof(KEY_BASIC_INFORMATION, Name));
      put<LONGLONG>(record, 0, key.lastWrite);
      put<ULONG>(record, 12, nameBytes);
      putText(record, 16, name);
      return copyOut(record, offsetof(KEY_BASIC_INFORMATION, Name), buffer, length, resultLength);
    case KeyNodeInformation:
      record.resize(offsetof(KEY_NODE_INFORMATION, Name));
      put<LONGLONG>(record, 0, key.lastWrite);
      put<ULONG>(record, 12, 0xFFFFFFFF);  // no class
      put<ULONG>(record, 20, nameBytes);
      putText(record, 24, name);
      return copyOut(record, offsetof(KEY_NODE_INFORMATION, Name), buffer, length, resultLength);
    case KeyFullInformation: {
      record.resize(offsetof(KEY_FULL_INFORMATION, Class));
      // The maxima let a caller size one buffer for all subkeys or values. Names "Ab" and "Abcd"
      // give a maximum of 8, again in bytes; with no entries they stay 0.
      ULONG maxName = 0, maxValueName = 0, maxData = 0;
      for (auto& [upper, child] : key.children) {
        maxName = std::max<ULONG>(maxName, static_cast<ULONG>(child->name.size() * 2));
      }
      for (auto& value : key.values) {
        maxValueName = std::max<ULONG>(maxValueName, static_cast<ULONG>(value.name.size() * 2));
        maxData = std::max<ULONG>(maxData, static_cast<ULONG>(value.data.size()));
      }
      put<LONGLONG>(record, 0, key.lastWrite);
      put<ULONG>(record, 12, 0xFFFFFFFF);
      put<ULONG>(record, 20, static_cast<ULONG>(key.children.size()));
      put<ULONG>(record, 24, maxName);
      put<ULONG>(record, 32, static_cast<ULONG>(key.values.size()));
      put<ULONG>(record, 36, maxValueName);
      put<ULONG>(record, 40, maxData);
      return copyOut(record, offsetof(KEY_FULL_INFORMATION, Class), buffer, length, resultLength);
    }
    case KeyNameInformation: {
      // Unlike the other classes this one returns the full path, starting at \Registry.
      std::u16string path = registry.fullPath(key);
      put<ULONG>(record, 0, static_cast<ULONG>(path.size() * 2));
      putText(record, 4, path);
      return copyOut(record, offsetof(KEY_NAME_INFORMATION, Name), buffer, length, resultLength);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Lays out one value as the requested record. The lock must be held by the caller, since value is
// a reference into the key's vector.
NTSTATUS valueInformation(const Registry::Value& value, KEY_VALUE_INFORMATION_CLASS infoClass,
                          PVOID buffer, ULONG length, ULONG* resultLength) {
  std::vector<uint8_t> record;
  ULONG nameBytes = static_cast<ULONG>(value.name.size() * 2);
  ULONG dataBytes = static_cast<ULONG>(value.data.size());
  switch (infoClass) {
    case KeyValueBasicInformation:
      record.resize(offsetof(KEY_VALUE_BASIC_INFORMATION, Name));
      put<ULONG>(record, 4, value.type);
      put<ULONG>(record, 8, nameBytes);
      putText(record, 12, value.name);
      return copyOut(record, offsetof(KEY_VALUE_BASIC_INFORMATION, Name), buffer, length,
                     resultLength);
    case KeyValueFullInformation: {
      record.resize(offsetof(KEY_VALUE_FULL_INFORMATION, Name));
      // Rounds the end of the name up to a multiple of 4 so that the data starts aligned. A name
      // of three characters ends at 20 + 6 = 26, which puts the data at 28 with two zero bytes
      // between.
      ULONG dataOffset = (offsetof(KEY_VALUE_FULL_INFORMATION, Name) + nameBytes + 3) & ~3u;
      put<ULONG>(record, 4, value.type);
      put<ULONG>(record, 8, dataOffset);
      put<ULONG>(record, 12, dataBytes);
      put<ULONG>(record, 16, nameBytes);
      putText(record, 20, value.name);
      record.resize(dataOffset + dataBytes);
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (dataBytes != 0) std::memcpy(record.data() + dataOffset, value.data.data(), dataBytes);
      return copyOut(record, offsetof(KEY_VALUE_FULL_INFORMATION, Name), buffer, length,
                     resultLength);
    }
    case KeyValuePartialInformation:
      // This record has no name, so the data follows the 12 fixed bytes directly.
      record.resize(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + dataBytes);
      put<ULONG>(record, 4, value.type);
      put<ULONG>(record, 8, dataBytes);
      if (dataBytes != 0) std::memcpy(record.data() + 12, value.data.data(), dataBytes);
      return copyOut(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), buffer, length,
                     resultLength);
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

// Opens or creates a key, with the outcome in disposition when the caller asks for it. titleIndex
// and keyClass are not stored.
NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     ULONG titleIndex, UNICODE_STRING* keyClass, ULONG createOptions,
                     ULONG* disposition) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  Registry::KeyRef base;
  std::u16string path;
  NTSTATUS status = baseOf(attributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyRef created;
  bool isNew = false;
  // createAll is false, so the parent must already exist; a driver has to create a deeper path one
  // level at a time.
  status = nt::windows().registry().create(base, path, false,
                                           (createOptions & REG_OPTION_VOLATILE) != 0, &created,
                                           &isNew);
  if (!NT_SUCCESS(status)) return status;
  *key = openKeyHandle(created, access, attributes->Attributes);
  if (disposition != nullptr) *disposition = isNew ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  Registry::KeyRef base;
  std::u16string path;
  NTSTATUS status = baseOf(attributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyRef found = nt::windows().registry().find(base, path);
  // find reports malformed paths, missing keys and deleted ones all as null, so they share this
  // status.
  if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  *key = openKeyHandle(found, access, attributes->Attributes);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE handle, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                    ULONG* resultLength) {
  Registry::KeyRef key;
  // Asking for the key's name needs no particular right; the other classes require query access.
  NTSTATUS status =
      keyOfHandle(handle, infoClass == KeyNameInformation ? 0 : KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  auto& registry = nt::windows().registry();
  // Taken after the handle was resolved and held until the record has been copied out, so no other
  // thread can change the key between measuring and copying.
  std::lock_guard guard(registry.lock());
  return keyInformation(registry, *key, infoClass, buffer, length, resultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE handle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID buffer,
                        ULONG length, ULONG* resultLength) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  auto& registry = nt::windows().registry();
  std::lock_guard guard(registry.lock());
  if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
  // The index is a position in the child map, not a fixed identity. Deleting subkey 0 moves the
  // next one to 0, so a loop that deletes as it goes must ask for index 0 again instead of
  // counting up.
  auto it = key->children.begin();
  std::advance(it, index);
  return keyInformation(registry, *it->second, infoClass, buffer, length, resultLength);
}

NTSTATUS ZwQueryValueKey(HANDLE handle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                         ULONG* resultLength) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  auto& registry = nt::windows().registry();
  std::lock_guard guard(registry.lock());
  // The name is matched without regard to case, and an empty one selects the unnamed value. The
  // pointer is used up before the guard ends.
  Registry::Value* value = registry.findValueLocked(*key, nt::fromCounted(valueName));
  if (value == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return valueInformation(*value, infoClass, buffer, length, resultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE handle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID buffer, ULONG length, ULONG* resultLength) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  auto& registry = nt::windows().registry();
  std::lock_guard guard(registry.lock());
  // Values are numbered in the order they were added. Erasing one moves those behind it down by
  // one.
  if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  return valueInformation(key->values[index], infoClass, buffer, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE handle, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  // Null data is accepted with size 0 only, which stores an empty value.
  if (data == nullptr && dataSize != 0) return STATUS_INVALID_PARAMETER;
  auto& registry = nt::windows().registry();
  std::lock_guard guard(registry.lock());
  std::u16string name = nt::fromCounted(valueName);
  Registry::Value* value = registry.findValueLocked(*key, name);
  // Adds the value or reuses the existing one, whose name keeps its first spelling. The pointer is
  // taken after push_back, since that may move the whole vector.
  if (value == nullptr) {
    key->values.push_back(Registry::Value{name, type, {}});
    value = &key->values.back();
  }
  value->type = type;
  auto* bytes = static_cast<const uint8_t*>(data);
  value->data.assign(bytes, bytes + dataSize);
  key->lastWrite = nt::systemTime();
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE handle, UNICODE_STRING* valueName) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  auto& registry = nt::windows().registry();
  std::lock_guard guard(registry.lock());
  // The wanted name is upcased once before the loop; returning right after erase matters too,
  // because erase invalidates the iterator.
  auto upper = nt::upcase(nt::fromCounted(valueName));
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (nt::upcase(it->name) == upper) {
      key->values.erase(it);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwDeleteKey(HANDLE handle) {
  Registry::KeyRef key;
  NTSTATUS status = keyOfHandle(handle, DELETE, &key);
  if (!NT_SUCCESS(status)) return status;
  // remove tests the deleted flag again under the lock, so of two threads deleting one key the
  // second gets STATUS_KEY_DELETED. The handle stays open, but later calls through it report the
  // same status.
  return nt::windows().registry().remove(key);
}

// Only checks the handle; nothing is written out here, as the tree lives in memory and reaches a
// file through saveFile.
NTSTATUS ZwFlushKey(HANDLE handle) {
  Registry::KeyRef key;
  return keyOfHandle(handle, 0, &key);
}
