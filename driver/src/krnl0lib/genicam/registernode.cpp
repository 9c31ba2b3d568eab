/*
 * Collects a register's address terms, length, access mode and port from the description, and
 * carries out raw transfers through the port. Setting properties only stores constants and
 * references; the address and length are worked out anew at each access, because the nodes they
 * refer to may change. get and set share one path: access check, port lookup, address and length,
 * then a transfer clamped to the register's length.
 */
#include "krnl0lib/genicam/registernode.h"

#include "krnl0lib/genicam/genicamerror.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

RegisterNode::RegisterNode(const GString& name) : Node(name), registerImp(this) {
  accessMode = kAccessNone;
}

bool RegisterNode::setProperty(GeniCamReader& reader, int32_t code, const GString& text,
                               const GString& attribute) {
  if (Node::setProperty(reader, code, text, attribute)) return true;
  switch (code) {
    case kElemAddress: {
      // Each address element adds a term instead of replacing the last one, so several "Address",
      // "pAddress" and "pIndex" elements sum up.
      AddressTerm term;
      term.source.constant = _textToInt64(text);
      addressTerms.append(term);
      return true;
    }
    case kElemPAddress: {
      AddressTerm term;
      term.source.reference = reader.newReference(text);
      addressTerms.append(term);
      return true;
    }
    case kElemPIndex: {
      AddressTerm term;
      term.isIndex = true;
      term.source.reference = reader.newReference(text);
      // The attribute has three forms: a leading "*" names a node that supplies the offset, other
      // text is a constant ("0x10" gives 16), and an empty one leaves hasOffset false, so that
      // getAddress scales by the register length.
      if (attribute.startsWith("*")) {
        int32_t star = 0;
        // Finds the last star, so that the name starts after it: for "**Step" star ends at 1 and
        // mid(2) gives "Step".
        for (int32_t i = 0; i < attribute.length(); ++i) {
          if (attribute.c_str()[i] == '*') star = i;
        }
        term.offset.reference = reader.newReference(attribute.mid(star + 1));
        term.hasOffset = true;
      } else if (!attribute.isEmpty()) {
        term.offset.constant = _textToInt64(attribute);
        term.hasOffset = true;
      }
      addressTerms.append(term);
      return true;
    }
    case kElemLength:
      length.setConstant(_textToInt64(text));
      return true;
    case kElemPLength:
      length.reference = reader.newReference(text);
      return true;
    case kElemAccessMode:
      // The parser's answer is passed on, so a text it declines counts as an element not handled.
      return _parseAccessMode(text, accessMode);
    case kElemPPort:
      port = reader.newReference(text);
      return true;
    default:
      return false;
  }
}

QXError RegisterNode::_readPort(const IPort*& result, QXError noInterface) const {
  if (!port || port->target == nullptr) return GENICAM_NO_PORT;
  const IQuery* target = port->target;
  result = target->getPort();
  return result ? 0 : noInterface;
}

QXError RegisterNode::_writePort(IPort*& result, QXError noInterface) const {
  if (!port || port->target == nullptr) return GENICAM_NO_PORT;
  result = port->target->getPort();
  return result ? 0 : noInterface;
}

QXError RegisterImp::getLength(int64_t& length) const {
  return node()->length.getValue(length);
}

QXError RegisterImp::getAddress(int64_t& address) const {
  // Read even when no term needs it, so a length that cannot be read makes the address fail as
  // well.
  int64_t length = 0;
  QXError result = getLength(length);
  if (result != 0) return result;
  // Wrapping sums and products, as the register arithmetic of a camera is.
  uint64_t sum = 0;
  for (const AddressTerm& term : node()->addressTerms) {
    // A term without a reference is a plain constant and is added unscaled.
    if (!term.source.reference) {
      sum += static_cast<uint64_t>(term.source.constant);
      continue;
    }
    int64_t v = 0;
    result = _readReferenceAsInteger(term.source.reference.get(), v);
    if (result != 0) return result;
    if (!term.isIndex) {
      sum += static_cast<uint64_t>(v);
    } else if (term.hasOffset) {
      int64_t offset = 0;
      result = term.offset.getValue(offset);
      if (result != 0) return result;
      // With base 0xE200, index value 1 and offset 0x10 the address is 0xE210. A negative index
      // works through the wrapping: -1 times 16 adds 2^64 - 16, which moves the sum back by 16.
      sum += static_cast<uint64_t>(v) * static_cast<uint64_t>(offset);
    } else {
      // Entries packed one after another: base 0xE300, index 1 and length 4 give 0xE304.
      sum += static_cast<uint64_t>(v) * static_cast<uint64_t>(length);
    }
  }
  address = static_cast<int64_t>(sum);
  return 0;
}

namespace {

// Bytes to move for a register of the given length and a caller's n: length 4 with n 8 gives 4,
// with n 2 gives 2, and a zero or negative value on either side gives 0.
int64_t _transferCount(int64_t length, int64_t n) {
  int64_t count = length < n ? length : n;
  return count < 1 ? 0 : count;
}

}  // namespace

QXError RegisterImp::get(void* buffer, int64_t n) const {
  // The access check comes before the port and address are resolved, so a refused read touches no
  // other register through them. The caller is not told when fewer than n bytes were moved.
  const RegisterNode* r = node();
  QXError result = r->_readCheck();
  if (result != 0) return result;
  const IPort* port = nullptr;
  result = r->_readPort(port, GENICAM_REGISTER_PORT_READ);
  if (result != 0) return result;
  int64_t address = 0;
  int64_t length = 0;
  if ((result = getAddress(address)) != 0) return result;
  if ((result = getLength(length)) != 0) return result;
  return port->read(buffer, static_cast<uint64_t>(address), _transferCount(length, n));
}

QXError RegisterImp::set(const void* buffer, int64_t n) {
  const RegisterNode* r = node();
  QXError result = r->_writeCheck();
  if (result != 0) return result;
  IPort* port = nullptr;
  result = r->_writePort(port, GENICAM_REGISTER_PORT_WRITE);
  if (result != 0) return result;
  int64_t length = 0;
  int64_t address = 0;
  if ((result = getLength(length)) != 0) return result;
  if ((result = getAddress(address)) != 0) return result;
  // A shorter n writes just the first n bytes and leaves the rest of the register as it was.
  return port->write(buffer, static_cast<uint64_t>(address), _transferCount(length, n));
}

}  // namespace QXC::GeniCam
