// The abstract interfaces of GenICam nodes and IQuery, the way from a node to
// them. The slot order of each interface is part of the node map's contract:
// the destructor first, then the operations as declared. Reading operations
// are const, so that a node that is only read is reached through the const
// getters of IQuery; writing operations go through the non-const ones.
#pragma once

#include "cpl/string.h"
#include "kvector.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC::GeniCam {

using GString = _string<char>;

class INode {
 public:
  virtual ~INode() = default;
  virtual GString getName() const = 0;
  virtual bool isImplemented() const = 0;
  virtual bool isAvailable() const = 0;
  virtual bool isReadable() const = 0;
  virtual bool isWritable() const = 0;
};

using NodeVector = _Vector<INode*>;
using Int64Vector = _Vector<int64_t>;

class IInteger {
 public:
  virtual ~IInteger() = default;
  virtual QXError getValue(int64_t& value) const = 0;
  virtual QXError setValue(int64_t value) = 0;
  virtual QXError getMin(int64_t& value) const = 0;
  virtual QXError getMax(int64_t& value) const = 0;
  virtual QXError getInc(int64_t& value) const = 0;
};

class IFloat {
 public:
  virtual ~IFloat() = default;
  virtual QXError getValue(double& value) const = 0;
  virtual QXError setValue(double value) = 0;
  virtual QXError getMin(double& value) const = 0;
  virtual QXError getMax(double& value) const = 0;
  virtual QXError getInc(double& value) const = 0;
};

class IBoolean {
 public:
  virtual ~IBoolean() = default;
  virtual QXError getValue(bool& value) const = 0;
  virtual QXError setValue(bool value) = 0;
};

class ICommand {
 public:
  virtual ~ICommand() = default;
  virtual QXError execute() = 0;
  virtual QXError isDone(bool& done) const = 0;
};

class IString {
 public:
  virtual ~IString() = default;
  virtual QXError getValue(GString& value) const = 0;
  virtual QXError setValue(const GString& value) = 0;
};

class IEnumeration {
 public:
  virtual ~IEnumeration() = default;
  virtual QXError getEntryValues(Int64Vector& values) const = 0;
  virtual QXError getEntries(NodeVector& entries) const = 0;
  virtual QXError setFloatValue(double value) = 0;
  virtual QXError setIntValue(int64_t value) = 0;
  virtual QXError setSymbolic(const GString& name) = 0;
  virtual QXError getFloatValue(double& value) const = 0;
  virtual QXError getIntValue(int64_t& value) const = 0;
  virtual QXError getSymbolic(GString& name) const = 0;
  virtual QXError getEntryValue(const GString& name, int64_t& value) const = 0;
};

class ICategory {
 public:
  virtual ~ICategory() = default;
  virtual QXError getFeatures(NodeVector& features) const = 0;
};

class IRegister {
 public:
  virtual ~IRegister() = default;
  virtual QXError get(void* buffer, int64_t length) const = 0;
  virtual QXError set(const void* buffer, int64_t length) = 0;
  virtual QXError getAddress(int64_t& address) const = 0;
  virtual QXError getLength(int64_t& length) const = 0;
};

class IPort {
 public:
  virtual ~IPort() = default;
  virtual QXError read(void* buffer, uint64_t address, int64_t length) const = 0;
  virtual QXError write(const void* buffer, uint64_t address, int64_t length) = 0;
};

// Base of every node. Each pair of getters returns the node's implementation
// of one interface (the same object from both), or null.
class IQuery {
 public:
  virtual ~IQuery() = default;
  virtual INode* getNode() = 0;
  virtual IInteger* getInteger() { return nullptr; }
  virtual const IInteger* getInteger() const { return nullptr; }
  virtual IFloat* getFloat() { return nullptr; }
  virtual const IFloat* getFloat() const { return nullptr; }
  virtual IBoolean* getBoolean() { return nullptr; }
  virtual const IBoolean* getBoolean() const { return nullptr; }
  virtual IString* getString() { return nullptr; }
  virtual const IString* getString() const { return nullptr; }
  virtual ICommand* getCommand() { return nullptr; }
  virtual const ICommand* getCommand() const { return nullptr; }
  virtual ICategory* getCategory() { return nullptr; }
  virtual const ICategory* getCategory() const { return nullptr; }
  virtual IEnumeration* getEnumeration() { return nullptr; }
  virtual const IEnumeration* getEnumeration() const { return nullptr; }
  virtual IRegister* getRegister() { return nullptr; }
  virtual const IRegister* getRegister() const { return nullptr; }
  virtual IPort* getPort() { return nullptr; }
  virtual const IPort* getPort() const { return nullptr; }
  virtual int32_t getInterfaceType() const = 0;
};

// The common base of the interface implementations held inside a node: the
// way back to the owning node.
template <typename N>
class _InterfaceImplementationBase {
 public:
  explicit _InterfaceImplementationBase(N* node) : node_(node) {}
  N* node() const { return node_; }

 private:
  N* node_;
};

// Value interfaces whose code is given per node class (one instance of the
// template for each node class that offers the interface; the node class's
// source defines the operations).
template <typename N>
class _IntegerImp : public IInteger, public _InterfaceImplementationBase<N> {
 public:
  explicit _IntegerImp(N* node) : _InterfaceImplementationBase<N>(node) {}
  QXError getValue(int64_t& value) const override;
  QXError setValue(int64_t value) override;
  QXError getMin(int64_t& value) const override;
  QXError getMax(int64_t& value) const override;
  QXError getInc(int64_t& value) const override;
};

template <typename N>
class _FloatImp : public IFloat, public _InterfaceImplementationBase<N> {
 public:
  explicit _FloatImp(N* node) : _InterfaceImplementationBase<N>(node) {}
  QXError getValue(double& value) const override;
  QXError setValue(double value) override;
  QXError getMin(double& value) const override;
  QXError getMax(double& value) const override;
  QXError getInc(double& value) const override;
};

template <typename N>
class _StringImp : public IString, public _InterfaceImplementationBase<N> {
 public:
  explicit _StringImp(N* node) : _InterfaceImplementationBase<N>(node) {}
  QXError getValue(GString& value) const override;
  QXError setValue(const GString& value) override;
};

}  // namespace QXC::GeniCam
