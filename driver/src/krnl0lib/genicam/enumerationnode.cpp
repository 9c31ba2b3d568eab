/*
 * Maps named entries onto one integer source, which may be a constant or another node. addEntry
 * fills three indexes, and reads and writes go through them to translate between names, integers
 * and numeric keys. Setters check write access first, pick an entry and then store an integer in
 * the source. Getters that need an entry read that integer and look it up again, so the current
 * choice lives in the source and not in this node.
 */
#include "krnl0lib/genicam/enumerationnode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

bool EnumerationNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                                  const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemPValue:
      value.reference = reader.newReference(text);
      return true;
    case kElemValue:
      value.setConstant(_textToInt64(text));
      return true;
    default:
      return false;
  }
}

// The keys are taken now, so the entry's value and numeric value must already be set. Changing
// them later would leave the indexes stale.
void EnumerationNode::addEntry(EnumEntryNode* entry) {
  valueIndex.insert(entry->value, entry);
  nameIndex.insert(entry->name, entry);
  numericIndex.insert(entry->numericKey(), entry);
  entries.append(entry);
}

EnumEntryNode* EnumerationNode::_nearestEntry(double x) const {
  if (numericIndex.empty()) return nullptr;
  // upperBound gives the first key greater than x. With keys 1, 2 and 4, x = 9 finds none and
  // takes the last entry, x = 0.5 takes the first, and x = 3 lies between 2 and 4.
  auto upper = numericIndex.upperBound(x);
  if (upper == numericIndex.end()) {
    auto last = numericIndex.end();
    --last;
    return last->value;
  }
  if (upper == numericIndex.begin()) return upper->value;
  // Here both neighbours exist. With keys 2 and 4, x = 3 is a tie and picks 2, and x = 3.5 picks
  // 4. An exact key is the lower neighbour at distance 0, so it wins.
  auto lower = upper;
  --lower;
  // Ties go down.
  return upper->key - x >= x - lower->key ? lower->value : upper->value;
}

namespace {

EnumEntryNode* _byName(const EnumerationNode* n, const GString& name) {
  auto i = n->nameIndex.find(name);
  return i == n->nameIndex.end() ? nullptr : i->value;
}

EnumEntryNode* _byValue(const EnumerationNode* n, int64_t value) {
  auto i = n->valueIndex.find(value);
  return i == n->valueIndex.end() ? nullptr : i->value;
}

// The entry of the current value, for a read.
QXError _currentEntry(const EnumerationNode* n, EnumEntryNode*& entry) {
  QXError result = n->_readCheck();
  if (result != 0) return result;
  int64_t v = 0;
  if ((result = n->value.getValue(v)) != 0) return result;
  entry = _byValue(n, v);
  return entry == nullptr ? GENICAM_ENTRY_NOT_FOUND : 0;
}

QXError _entryUsable(const EnumEntryNode* entry) {
  if (!entry->nodeImp.isImplemented()) return GENICAM_NOT_IMPLEMENTED;
  if (!entry->nodeImp.isAvailable()) return GENICAM_NOT_AVAILABLE;
  return 0;
}

}  // namespace

QXError EnumerationImp::getEntryValues(Int64Vector& values) const {
  values.clear();
  for (EnumEntryNode* entry : node()->entries) values.append(_byName(node(), entry->name)->value);
  return 0;
}

// Lists the entries without testing whether they are implemented or available.
QXError EnumerationImp::getEntries(NodeVector& result) const {
  result.clear();
  for (EnumEntryNode* entry : node()->entries) result.append(entry->getNode());
  return 0;
}

QXError EnumerationImp::setFloatValue(double x) {
  EnumerationNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  EnumEntryNode* entry = n->_nearestEntry(x);
  if (entry == nullptr) return GENICAM_ENTRY_NOT_FOUND;
  // The entry's integer is written, not x. If the nearest entry has numeric value 2.5 and value 7,
  // writing 2.6 stores 7.
  return n->value.setValue(entry->value);
}

QXError EnumerationImp::setIntValue(int64_t v) {
  EnumerationNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  EnumEntryNode* entry = _byValue(n, v);
  if (entry == nullptr) return GENICAM_ENTRY_NOT_FOUND;
  // Usability is judged on the entry that the name index holds, which is the first one registered
  // under that name and may differ from the one found by value.
  EnumEntryNode* named = _byName(n, entry->name);
  if (named == nullptr) return GENICAM_ENTRY_UNNAMED_SET;
  if ((result = _entryUsable(named)) != 0) return result;
  return n->value.setValue(v);
}

QXError EnumerationImp::setSymbolic(const GString& name) {
  EnumerationNode* n = node();
  QXError result = n->_writeCheck();
  if (result != 0) return result;
  EnumEntryNode* entry = _byName(n, name);
  if (entry == nullptr) return GENICAM_ENTRY_NOT_FOUND;
  if ((result = _entryUsable(entry)) != 0) return result;
  return n->value.setValue(entry->value);
}

QXError EnumerationImp::getFloatValue(double& value) const {
  const EnumerationNode* n = node();
  EnumEntryNode* entry = nullptr;
  QXError result = _currentEntry(n, entry);
  if (result != 0) return result;
  if ((result = _entryUsable(entry)) != 0) return result;
  value = entry->numericKey();
  return 0;
}

// Returns the raw integer without looking up an entry, so a number that getSymbolic rejects can
// still be read here.
QXError EnumerationImp::getIntValue(int64_t& value) const {
  const EnumerationNode* n = node();
  QXError result = n->_readCheck();
  if (result != 0) return result;
  return n->value.getValue(value);
}

QXError EnumerationImp::getSymbolic(GString& name) const {
  const EnumerationNode* n = node();
  EnumEntryNode* entry = nullptr;
  QXError result = _currentEntry(n, entry);
  if (result != 0) return result;
  EnumEntryNode* named = _byName(n, entry->name);
  if (named == nullptr) return GENICAM_ENTRY_UNNAMED_GET;
  if ((result = _entryUsable(named)) != 0) return result;
  name = named->name;
  return 0;
}

// A pure table lookup: it neither reads the source nor checks access, so it also answers for
// entries that cannot be selected now.
QXError EnumerationImp::getEntryValue(const GString& name, int64_t& value) const {
  EnumEntryNode* entry = _byName(node(), name);
  if (entry == nullptr) return GENICAM_ENTRY_NOT_FOUND;
  value = entry->value;
  return 0;
}

}  // namespace QXC::GeniCam
