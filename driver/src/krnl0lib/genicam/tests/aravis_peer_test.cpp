// The node map against aravis, an independent GenICam implementation: the
// same description is loaded by both over the same register memory (the
// memory of aravis's fake camera), and every feature's type, access, value,
// minimum, maximum and increment must agree, and a write through either must
// change the same register bytes.
//
// Differences that our node map has on purpose are listed where they are
// allowed, with their reason.
#include "described.h"
#include "krnl0lib/genicam/floatnode.h"
#include "krnl0lib/genicam/formulafactory.h"
#include "krnl0lib/genicam/integernode.h"

#include <arv.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace QXC::GeniCam::testing {
namespace {

constexpr uint32_t kMemory = ARV_FAKE_CAMERA_MEMORY_SIZE;

// Our port object over the fake camera's memory.
class FakeCameraPort : public PortImp {
 public:
  explicit FakeCameraPort(ArvFakeCamera* camera) : camera_(camera) {}
  QXError read(void* buffer, uint64_t address, int64_t length) override {
    // A transfer that ends exactly at kMemory passes. The comparison comes before the casts to
    // guint32, which keep just the low 32 bits.
    if (address + static_cast<uint64_t>(length) > kMemory || length < 0) return QXERROR_OUT_OF_RANGE;
    return arv_fake_camera_read_memory(camera_, static_cast<guint32>(address), static_cast<guint32>(length), buffer)
               ? 0
               : QXERROR_TRANSFER;
  }
  QXError write(const void* buffer, uint64_t address, int64_t length) override {
    if (address + static_cast<uint64_t>(length) > kMemory || length < 0) return QXERROR_OUT_OF_RANGE;
    return arv_fake_camera_write_memory(camera_, static_cast<guint32>(address), static_cast<guint32>(length), buffer)
               ? 0
               : QXERROR_TRANSFER;
  }

 private:
  // Not owned: the camera belongs to the fake device that Peer holds.
  ArvFakeCamera* camera_;
};

// Both implementations loaded from one description over one fake camera. The constructor may stop
// early, so a test must check device and result before it uses the map; the members it did not
// reach keep their null or -1 defaults.
class Peer {
 public:
  // xml null: the fake camera's own description.
  explicit Peer(const std::string* xml) {
    GError* error = nullptr;
    device = arv_fake_device_new("ORVANE0", &error);
    // Leaves result at -1 and the pointers null, which the destructor accepts.
    if (device == nullptr) return;
    camera = arv_fake_device_get_fake_camera(ARV_FAKE_DEVICE(device));
    if (xml) {
      text = *xml;
      gc = arv_gc_new(device, text.data(), text.size());
    } else {
      size_t size = 0;
      const char* own = arv_fake_camera_get_genicam_xml(camera, &size);
      text.assign(own, size);
      // The device keeps its own reference to this object and lends it out. The extra reference
      // taken here balances the unref in the destructor, which is the same for both branches.
      gc = ARV_GC(g_object_ref(arv_device_get_genicam(device)));
    }
    // The memory changes behind aravis's back, through our port and through restore, so a cached
    // register would give stale values.
    arv_gc_set_register_cache_policy(gc, ARV_REGISTER_CACHE_POLICY_DISABLE);
    // With range and access checks on, aravis refuses bad writes by itself, which lets
    // compareWrites compare refusals as well as results.
    arv_gc_set_range_check_policy(gc, ARV_RANGE_CHECK_POLICY_ENABLE);
    arv_gc_set_access_check_policy(gc, ARV_ACCESS_CHECK_POLICY_ENABLE);
    port = new FakeCameraPort(camera);
    result = _buildNodeMap(text.data(), static_cast<int32_t>(text.size()), &map);
    // The description must name its port node "Device". Until the port object is attached here,
    // register reads through that node end in GENICAM_NO_PORT.
    if (map) static_cast<PortNode*>(map->find(GString("Device")))->portObject = port;
  }
  ~Peer() {
    // The map goes before the port because its port node still holds a plain pointer to it; the
    // port in turn goes before the device that owns the camera.
    delete map;
    delete port;
    if (gc) g_object_unref(gc);
    if (device) g_object_unref(device);
  }

  // A copy of the whole camera memory, used as the starting state for restore and for comparing
  // what a write changed.
  std::vector<uint8_t> memory() const {
    std::vector<uint8_t> bytes(kMemory);
    arv_fake_camera_read_memory(camera, 0, kMemory, bytes.data());
    return bytes;
  }
  void restore(const std::vector<uint8_t>& bytes) const { arv_fake_camera_write_memory(camera, 0, kMemory, bytes.data()); }

  std::string text;
  ArvDevice* device = nullptr;
  ArvFakeCamera* camera = nullptr;
  ArvGc* gc = nullptr;
  FakeCameraPort* port = nullptr;
  NodeMap* map = nullptr;
  QXError result = -1;
};

// Asks the factory for a throwaway node; null means that formula nodes cannot be created, and
// features depending on them are then skipped instead of failed.
bool formulasBuilt() {
  Node* probe = _createFormulaNode(kElemIntSwissKnife, GString("probe"));
  delete probe;
  return probe != nullptr;
}

// One comparison of a value: both sides succeeded with equal values, or both
// failed.
template <typename T>
struct Read {
  // Zero means success, as arvOk being true does on the other side.
  QXError ours;
  T ourValue;
  bool arvOk;
  T arvValue;
};

template <typename T>
void expectSame(const char* feature, const char* what, const Read<T>& r) {
  // Only success or failure has to agree; the two error codes have no common meaning and are not
  // compared. Values are compared when both sides succeeded.
  EXPECT_EQ(r.ours == 0, r.arvOk) << feature << " " << what << " ours 0x" << std::hex << r.ours;
  if (r.ours == 0 && r.arvOk) {
    if constexpr (std::is_floating_point_v<T>) {
      // Allows a difference of 4 units in the last place, since the two libraries may round their
      // arithmetic differently.
      EXPECT_DOUBLE_EQ(r.ourValue, r.arvValue) << feature << " " << what;
    } else {
      EXPECT_EQ(r.ourValue, r.arvValue) << feature << " " << what;
    }
  }
}

// Calls both readers and gathers the outcome in one Read. Ours fills its argument and returns a
// code; aravis returns the value and reports failure through the GError, so a null error means
// success.
template <typename T, typename Ours, typename Arv>
Read<T> read(Ours ours, Arv arv) {
  // Value initialised, so a failed read leaves a zero or an empty string instead of garbage.
  Read<T> r{};
  r.ours = ours(r.ourValue);
  GError* error = nullptr;
  r.arvValue = arv(&error);
  r.arvOk = error == nullptr;
  if (error) g_error_free(error);
  return r;
}

// Collects exceptions while features are compared: compareWrites leaves out the skipped names, and
// the tests print or check the sets.
struct Allowed {
  std::set<std::string> skipped;  // features that need formula nodes not built yet
  std::set<std::string> differences;  // differences our node map has on purpose, met
};

// An unbound reference is excused only while formula nodes cannot be built; once they can, the
// same error counts as a real mismatch.
bool dependsOnMissingFormula(QXError ours, bool formulas) {
  return !formulas && ours == GENICAM_UNBOUND_REFERENCE;
}

// Compares type, access and values of every feature of the node map.
void compareFeatures(Peer& p, Allowed& allowed) {
  bool formulas = formulasBuilt();
  for (auto i = p.map->nodes.begin(); i != p.map->nodes.end(); ++i) {
    const char* name = i->key.c_str();
    // Keys with this prefix are left out here and in compareWrites, since they are not looked up
    // in aravis under that key. Entries are covered through their enumeration's symbolic value.
    if (i->key.startsWith(kEnumEntryKeyPrefix)) continue;
    Node* node = i->value;
    ArvGcNode* arv = arv_gc_get_node(p.gc, name);
    // A failed ASSERT leaves this function only: later features are not compared, but the calling
    // test goes on to compareWrites.
    ASSERT_NE(arv, nullptr) << name;
    // Inside the switch, break leads on to the access comparison below, while continue moves to
    // the next feature and skips it.
    switch (node->getInterfaceType()) {
      case kInterfaceInteger: {
        ASSERT_TRUE(ARV_IS_GC_INTEGER(arv)) << name;
        IInteger* n = node->getInteger();
        auto* a = ARV_GC_INTEGER(arv);
        auto value = read<int64_t>([&](int64_t& v) { return n->getValue(v); },
                                   [&](GError** e) { return arv_gc_integer_get_value(a, e); });
        // Decided by the value alone; the limits and access of such a feature are not compared
        // either.
        if (dependsOnMissingFormula(value.ours, formulas)) {
          allowed.skipped.insert(name);
          continue;
        }
        expectSame(name, "value", value);
        auto min = read<int64_t>([&](int64_t& v) { return n->getMin(v); },
                                 [&](GError** e) { return arv_gc_integer_get_min(a, e); });
        auto max = read<int64_t>([&](int64_t& v) { return n->getMax(v); },
                                 [&](GError** e) { return arv_gc_integer_get_max(a, e); });
        auto inc = read<int64_t>([&](int64_t& v) { return n->getInc(v); },
                                 [&](GError** e) { return arv_gc_integer_get_inc(a, e); });
        if (node->getNodeType() == kNodeTypeInteger) {
          // An "Integer" without "Min"/"Max" (or their references) has the
          // whole int64 range here; aravis borrows the limits of the node
          // its pValue names.
          auto* integer = static_cast<IntegerNode*>(node);
          // Applies when the minimum still has its default and the two sides disagree. For an
          // Integer with just a pValue to a 4 byte register, ours is INT64_MIN while aravis gives
          // the register's limit.
          if (!integer->minimum.reference && integer->minimum.constant == INT64_MIN && min.ourValue != min.arvValue) {
            EXPECT_EQ(min.ourValue, INT64_MIN);
            allowed.differences.insert("integer minimum without Min");
            // Overwrites the peer's number so that expectSame passes on the value; whether both
            // reads succeeded is still compared.
            min.arvValue = min.ourValue;
          }
          if (!integer->maximum.reference && integer->maximum.constant == INT64_MAX && max.ourValue != max.arvValue) {
            EXPECT_EQ(max.ourValue, INT64_MAX);
            allowed.differences.insert("integer maximum without Max");
            // As for the minimum: the expectation above has already checked our value, and success
            // is still compared below.
            max.arvValue = max.ourValue;
          }
        }
        if (node->getNodeType() == kNodeTypeIntSwissKnife || node->getNodeType() == kNodeTypeIntConverter) {
          // A formula node has no limits of its own: the whole int64 range
          // and increment 1 here; aravis derives a converter's from the node
          // its pValue names and gives a SwissKnife none.
          EXPECT_EQ(min.ourValue, INT64_MIN) << name;
          EXPECT_EQ(max.ourValue, INT64_MAX) << name;
          EXPECT_EQ(inc.ourValue, 1) << name;
          allowed.differences.insert("formula node limits");
          // Here the peer's success flag is replaced as well, because aravis may fail to give a
          // limit. The three expectations above are therefore the real check, and expectSame
          // cannot fail for these nodes.
          for (Read<int64_t>* r : {&min, &max, &inc}) {
            r->arvOk = r->ours == 0;
            r->arvValue = r->ourValue;
          }
        }
        // Used only when aravis reports an error; an increment it does give is compared as usual.
        if (node->getNodeType() == kNodeTypeMaskedIntReg && !inc.arvOk) {
          // A bit field's increment is 1 here; aravis gives none.
          EXPECT_EQ(inc.ours, 0);
          EXPECT_EQ(inc.ourValue, 1);
          allowed.differences.insert("masked register increment");
          inc.arvOk = true;
          inc.arvValue = inc.ourValue;
        }
        expectSame(name, "min", min);
        expectSame(name, "max", max);
        expectSame(name, "inc", inc);
        break;
      }
      case kInterfaceFloat: {
        ASSERT_TRUE(ARV_IS_GC_FLOAT(arv)) << name;
        IFloat* n = node->getFloat();
        auto* a = ARV_GC_FLOAT(arv);
        auto value = read<double>([&](double& v) { return n->getValue(v); },
                                  [&](GError** e) { return arv_gc_float_get_value(a, e); });
        if (dependsOnMissingFormula(value.ours, formulas)) {
          allowed.skipped.insert(name);
          continue;
        }
        expectSame(name, "value", value);
        if (node->getNodeType() == kNodeTypeFloatReg) {
          // A float register's limits are those of its IEEE width here
          // (single for 4 bytes); aravis gives the double limits for both.
          double v = 0;
          int64_t length = 0;
          EXPECT_EQ(node->getRegister()->getLength(length), 0);
          // Only the maximum is checked for a float register. The 4 byte case expects the largest
          // single value, written as a double literal.
          EXPECT_EQ(n->getMax(v), 0);
          EXPECT_EQ(v, length == 4 ? 3.4028234663852886e38 : 1.7976931348623157e308) << name;
        } else {
          auto min = read<double>([&](double& v) { return n->getMin(v); },
                                  [&](GError** e) { return arv_gc_float_get_min(a, e); });
          auto max = read<double>([&](double& v) { return n->getMax(v); },
                                  [&](GError** e) { return arv_gc_float_get_max(a, e); });
          const int32_t type = node->getNodeType();
          bool wholeRange = type == kNodeTypeSwissKnife || type == kNodeTypeConverter;
          if (type == kNodeTypeFloat) {
            // A "Float" without "Min"/"Max" has the whole double range here;
            // aravis borrows the limits of the node its pValue names.
            auto* floating = static_cast<FloatNode*>(node);
            // Both limits must be undescribed. If one of them is given, both are compared
            // strictly, since one borrowed limit could hide a wrong described one.
            wholeRange = !floating->minimum.reference && !floating->maximum.reference &&
                         floating->minimum.constant == -1.7976931348623157e308 &&
                         floating->maximum.constant == 1.7976931348623157e308;
          }
          // Entered only on a disagreement, so the set of differences names those really met.
          if (wholeRange && (min.ourValue != min.arvValue || max.ourValue != max.arvValue)) {
            // Formula nodes have no limits of their own (aravis derives a
            // converter's from its pValue's).
            EXPECT_EQ(min.ourValue, -1.7976931348623157e308) << name;
            EXPECT_EQ(max.ourValue, 1.7976931348623157e308) << name;
            allowed.differences.insert(type == kNodeTypeFloat ? "float limits without Min and Max"
                                                              : "formula node limits");
            min.arvValue = min.ourValue;
            max.arvValue = max.ourValue;
          }
          expectSame(name, "min", min);
          expectSame(name, "max", max);
        }
        // Without an "Inc" a float has increment 0 here; aravis has none to
        // give, so only a described increment is compared.
        double inc = 0;
        // The Exposure feature below, with its increment of 0.25, is one that reaches this
        // comparison.
        if (n->getInc(inc) == 0 && inc != 0.0) {
          expectSame(name, "inc", read<double>([&](double& v) { return n->getInc(v); },
                                               [&](GError** e) { return arv_gc_float_get_inc(a, e); }));
        }
        break;
      }
      case kInterfaceBoolean: {
        ASSERT_TRUE(ARV_IS_GC_BOOLEAN(arv)) << name;
        IBoolean* n = node->getBoolean();
        auto value = read<bool>([&](bool& v) { return n->getValue(v); },
                                [&](GError** e) { return arv_gc_boolean_get_value(ARV_GC_BOOLEAN(arv), e) != FALSE; });
        if (dependsOnMissingFormula(value.ours, formulas)) {
          allowed.skipped.insert(name);
          continue;
        }
        // With on value 5 and off value 2, a register holding 7 gives an error here and false in
        // aravis. If aravis read true or failed too, the ordinary comparison would apply.
        if (value.ours == GENICAM_NOT_INTEGER && value.arvOk && !value.arvValue) {
          // A value that is neither the on nor the off value is an error
          // here; aravis reads every value other than the on value as false.
          allowed.differences.insert("boolean value neither on nor off");
          continue;
        }
        expectSame(name, "value", value);
        break;
      }
      case kInterfaceEnumeration: {
        ASSERT_TRUE(ARV_IS_GC_ENUMERATION(arv)) << name;
        IEnumeration* n = node->getEnumeration();
        auto* a = ARV_GC_ENUMERATION(arv);
        auto value = read<int64_t>([&](int64_t& v) { return n->getIntValue(v); },
                                   [&](GError** e) { return arv_gc_enumeration_get_int_value(a, e); });
        if (dependsOnMissingFormula(value.ours, formulas)) {
          allowed.skipped.insert(name);
          continue;
        }
        expectSame(name, "value", value);
        // The entry's name is compared apart from its number, so a mapping from the right number
        // to the wrong entry would show.
        auto symbolic = read<std::string>(
            [&](std::string& v) {
              GString s;
              QXError r = n->getSymbolic(s);
              // Copied even after a failure; expectSame ignores the text then.
              v = s.c_str();
              return r;
            },
            [&](GError** e) {
              const char* s = arv_gc_enumeration_get_string_value(a, e);
              // aravis may return null on an error, and a std::string must not be built from null.
              return std::string(s ? s : "");
            });
        expectSame(name, "symbolic", symbolic);
        break;
      }
      case kInterfaceString: {
        ASSERT_TRUE(ARV_IS_GC_STRING(arv)) << name;
        IString* n = node->getString();
        auto value = read<std::string>(
            [&](std::string& v) {
              GString s;
              QXError r = n->getValue(s);
              v = s.c_str();
              return r;
            },
            [&](GError** e) {
              const char* s = arv_gc_string_get_value(ARV_GC_STRING(arv), e);
              return std::string(s ? s : "");
            });
        expectSame(name, "value", value);
        break;
      }
      // A command has no value to compare; its node kind and, after the switch, its access are
      // checked.
      case kInterfaceCommand:
        EXPECT_TRUE(ARV_IS_GC_COMMAND(arv)) << name;
        break;
      case kInterfaceCategory:
        EXPECT_TRUE(ARV_IS_GC_CATEGORY(arv)) << name;
        break;
      case kInterfaceRegister: {
        ASSERT_TRUE(ARV_IS_GC_REGISTER(arv)) << name;
        // For a plain register the computed address is compared, not the contents, which have no
        // typed value.
        auto address = read<int64_t>([&](int64_t& v) { return node->getRegister()->getAddress(v); },
                                     [&](GError** e) {
                                       return static_cast<int64_t>(arv_gc_register_get_address(ARV_GC_REGISTER(arv), e));
                                     });
        if (dependsOnMissingFormula(address.ours, formulas)) {
          allowed.skipped.insert(name);
          continue;
        }
        expectSame(name, "address", address);
        break;
      }
      // A port has no access mode to compare, hence continue and not break.
      case kInterfacePort:
        EXPECT_TRUE(ARV_IS_GC_PORT(arv)) << name;
        continue;
      default:
        continue;
    }
    // Access: a register's own "AccessMode", or a feature's imposed one;
    // for formulas and Integer nodes what they actually allow, on both
    // sides: a formula is read-only, and an Integer whose value lives in
    // another node is writable only when that one is.
    if (ARV_IS_GC_FEATURE_NODE(arv)) {
      const bool actual = (ARV_IS_GC_REGISTER(arv) && ARV_IS_GC_REGISTER_NODE(arv)) ||
                          G_TYPE_CHECK_INSTANCE_TYPE(arv, ARV_TYPE_GC_SWISS_KNIFE) ||
                          G_TYPE_CHECK_INSTANCE_TYPE(arv, ARV_TYPE_GC_INT_SWISS_KNIFE_NODE) ||
                          G_TYPE_CHECK_INSTANCE_TYPE(arv, ARV_TYPE_GC_INTEGER_NODE);
      ArvGcAccessMode mode = actual ? arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(arv))
                                    : arv_gc_feature_node_get_imposed_access_mode(ARV_GC_FEATURE_NODE(arv));
      // Splits the mode into two flags. A mode that is none of RO, RW and WO makes both false, so
      // our node must then be neither readable nor writable.
      bool arvReadable = mode == ARV_GC_ACCESS_MODE_RO || mode == ARV_GC_ACCESS_MODE_RW;
      bool arvWritable = mode == ARV_GC_ACCESS_MODE_WO || mode == ARV_GC_ACCESS_MODE_RW;
      EXPECT_EQ(node->getNode()->isReadable(), arvReadable) << name << " access " << mode;
      EXPECT_EQ(node->getNode()->isWritable(), arvWritable) << name << " access " << mode;
    }
  }
}

// A new value for a writable feature, written by both sides in turn from the
// same starting memory: the memory afterwards must be the same.
void compareWrites(Peer& p, Allowed& allowed) {
  // Each write starts from this snapshot, so an earlier feature's write cannot influence a later
  // one.
  const std::vector<uint8_t> start = p.memory();
  int compared = 0;
  for (auto i = p.map->nodes.begin(); i != p.map->nodes.end(); ++i) {
    const char* name = i->key.c_str();
    if (i->key.startsWith(kEnumEntryKeyPrefix) || allowed.skipped.count(name)) continue;
    Node* node = i->value;
    ArvGcNode* arv = arv_gc_get_node(p.gc, name);
    // Needs both: the new value is derived from the current one. A feature with an imposed RO
    // mode, such as ReadOnly, is left out.
    if (!node->getNode()->isWritable() || !node->getNode()->isReadable()) continue;
    GError* error = nullptr;
    QXError ours = -1;
    // Each branch writes our side at once and stores the aravis write here, to run after the
    // memory has been saved and restored.
    std::function<void()> arvWrite;
    if (IInteger* n = node->getInteger()) {
      int64_t v = 0, min = 0, max = 0, inc = 1;
      // A nonzero code from any of these reads skips the feature; compareFeatures has already
      // judged the failure.
      if (n->getValue(v) || n->getMin(min) || n->getMax(max) || n->getInc(inc)) continue;
      // One step up, or one down near the top: value 10 with increment 2 and maximum 100 gives 12,
      // and value 100 gives 98. Subtracting from max keeps the sum from overflowing when max is
      // INT64_MAX.
      int64_t next = v < max - inc ? v + inc : v - inc;
      // No neighbour exists inside the limits, for instance when minimum and maximum are equal.
      if (next < min || next > max) continue;
      p.restore(start);
      ours = n->setValue(next);
      // next is captured by copy because it goes out of scope before the call; error and arv
      // belong to the loop body and are still alive then.
      arvWrite = [&, next] { arv_gc_integer_set_value(ARV_GC_INTEGER(arv), next, &error); };
    } else if (IFloat* n = node->getFloat()) {
      double v = 0, max = 0;
      if (n->getValue(v) || n->getMax(max)) continue;
      // Moves by a whole 1.0, so 12.5 becomes 13.5. This suits an increment of 0.25, of which 1.0
      // is a multiple.
      double next = v + 1.0 <= max ? v + 1.0 : v - 1.0;
      p.restore(start);
      ours = n->setValue(next);
      arvWrite = [&, next] { arv_gc_float_set_value(ARV_GC_FLOAT(arv), next, &error); };
    } else if (IBoolean* n = node->getBoolean()) {
      bool v = false;
      if (n->getValue(v)) continue;
      p.restore(start);
      // The opposite value always differs from the current one, so no range test is needed.
      ours = n->setValue(!v);
      arvWrite = [&, v] { arv_gc_boolean_set_value(ARV_GC_BOOLEAN(arv), !v, &error); };
    } else if (IEnumeration* n = node->getEnumeration()) {
      NodeVector entries;
      GString current;
      if (n->getSymbolic(current) || n->getEntries(entries)) continue;
      std::string next;
      // Takes the first usable entry other than the current one. For Mode at "Off" that is "On",
      // because "Hidden" depends on Zero and is unavailable.
      for (INode* e : entries) {
        if (e->isAvailable() && e->isImplemented() && !(e->getName() == current.c_str())) {
          next = e->getName().c_str();
          break;
        }
      }
      // An enumeration with no other usable entry offers nothing to write.
      if (next.empty()) continue;
      p.restore(start);
      ours = n->setSymbolic(GString(next.c_str()));
      arvWrite = [&, next] { arv_gc_enumeration_set_string_value(ARV_GC_ENUMERATION(arv), next.c_str(), &error); };
    } else {
      continue;
    }
    // Saved before the restore, which would otherwise erase the result of our write.
    std::vector<uint8_t> afterOurs = p.memory();
    p.restore(start);
    arvWrite();
    bool arvOk = error == nullptr;
    // Freed and cleared after its state was stored in arvOk.
    if (error) g_error_free(error), error = nullptr;
    std::vector<uint8_t> afterArv = p.memory();
    // A write refused by both sides agrees too, but it does not count as compared.
    EXPECT_EQ(ours == 0, arvOk) << name << " write, ours 0x" << std::hex << ours;
    if (ours == 0 && arvOk) {
      ++compared;
      // Searches all of the memory, not just the feature's register, so a stray write elsewhere is
      // found. Only the first differing byte is reported for each feature.
      for (uint32_t a = 0; a < kMemory; ++a) {
        if (afterOurs[a] != afterArv[a]) {
          ADD_FAILURE() << name << ": byte 0x" << std::hex << a << " ours " << int(afterOurs[a]) << " aravis "
                        << int(afterArv[a]);
          break;
        }
      }
    }
  }
  p.restore(start);
  // Keeps the test from passing when every feature was skipped or refused and nothing was
  // compared.
  EXPECT_GT(compared, 0);
}

TEST(GenicamAravisPeer, FakeCameraDescription) {
  // Null selects the fake camera's own description, which exercises a realistic feature set.
  Peer p(nullptr);
  ASSERT_NE(p.device, nullptr);
  // Must hold before the comparisons, which use p.map without testing it.
  ASSERT_EQ(p.result, 0);
  Allowed allowed;
  compareFeatures(p, allowed);
  compareWrites(p, allowed);
  // Accepted differences do not fail the test; they are printed so that a new one is noticed.
  for (const std::string& d : allowed.differences) std::printf("difference on purpose: %s\n", d.c_str());
  if (!allowed.skipped.empty()) {
    std::string list;
    for (const std::string& s : allowed.skipped) list += " " + s;
    std::printf("features computed by formula nodes, not compared yet:%s\n", list.c_str());
  }
}

// Registers of every kind, both byte orders, selectors and indexed values,
// enumerations with an unavailable entry.
const char* const kRegisterKinds = R"(
  <Integer Name="Selector"><Value>1</Value><Min>0</Min><Max>3</Max></Integer>
  <IntReg Name="BigSigned"><Address>0xE000</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Signed</Sign><Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="LittleUnsigned"><Address>0xE004</Address><Length>2</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Unsigned</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <IntReg Name="Wide"><Address>0xE008</Address><Length>8</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Sign>Signed</Sign><Endianess>LittleEndian</Endianess></IntReg>
  <MaskedIntReg Name="MaskedLittle"><Address>0xE010</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><LSB>8</LSB><MSB>11</MSB><Endianess>LittleEndian</Endianess></MaskedIntReg>
  <MaskedIntReg Name="MaskedBig"><Address>0xE014</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><LSB>31</LSB><MSB>24</MSB><Endianess>BigEndian</Endianess></MaskedIntReg>
  <MaskedIntReg Name="MaskedSigned"><Address>0xE018</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><LSB>4</LSB><MSB>7</MSB><Sign>Signed</Sign></MaskedIntReg>
  <StructReg Name="Flags"><Address>0xE020</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Endianess>BigEndian</Endianess>
    <StructEntry Name="FlagTop"><Bit>0</Bit></StructEntry>
    <StructEntry Name="FlagNibble"><LSB>31</LSB><MSB>28</MSB></StructEntry>
  </StructReg>
  <FloatReg Name="SingleBig"><Address>0xE030</Address><Length>4</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Endianess>BigEndian</Endianess></FloatReg>
  <FloatReg Name="DoubleLittle"><Address>0xE038</Address><Length>8</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort><Endianess>LittleEndian</Endianess></FloatReg>
  <StringReg Name="Label"><Address>0xE100</Address><Length>32</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort></StringReg>
  <IntReg Name="PerSelector"><Address>0xE200</Address><pIndex Offset="0x10">Selector</pIndex><Length>4</Length>
    <AccessMode>RW</AccessMode><pPort>Device</pPort><Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="PerSelectorPacked"><Address>0xE300</Address><pIndex>Selector</pIndex><Length>4</Length>
    <AccessMode>RW</AccessMode><pPort>Device</pPort></IntReg>
  <Integer Name="Indexed"><pIndex>Selector</pIndex><ValueIndexed Index="0">10</ValueIndexed>
    <ValueIndexed Index="1">20</ValueIndexed><ValueDefault>99</ValueDefault></Integer>
  <Integer Name="Zero"><Value>0</Value></Integer>
  <Enumeration Name="Mode"><pValue>ModeReg</pValue>
    <EnumEntry Name="Off"><Value>0</Value></EnumEntry>
    <EnumEntry Name="On"><Value>1</Value></EnumEntry>
    <EnumEntry Name="Hidden"><Value>2</Value><pIsAvailable>Zero</pIsAvailable></EnumEntry>
  </Enumeration>
  <IntReg Name="ModeReg"><Address>0xE040</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
  </IntReg>
  <Category Name="Root"><pFeature>Mode</pFeature><pFeature>Indexed</pFeature></Category>)";

// Value nodes with limits over registers, booleans and commands.
const char* const kValueNodes = R"(
  <IntReg Name="GainReg"><Address>0xE400</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
    <Endianess>BigEndian</Endianess></IntReg>
  <IntReg Name="GainMaxReg"><Address>0xE404</Address><Length>4</Length><AccessMode>RO</AccessMode><pPort>Device</pPort>
    <Endianess>BigEndian</Endianess></IntReg>
  <Integer Name="Gain"><pValue>GainReg</pValue><Min>0</Min><pMax>GainMaxReg</pMax><Inc>2</Inc></Integer>
  <Float Name="Exposure"><pValue>ExposureReg</pValue><Min>-5.5</Min><Max>1000.25</Max><Inc>0.25</Inc></Float>
  <FloatReg Name="ExposureReg"><Address>0xE408</Address><Length>8</Length><AccessMode>RW</AccessMode>
    <pPort>Device</pPort></FloatReg>
  <Float Name="Constant"><Value>1.5e2</Value></Float>
  <Boolean Name="Enable"><pValue>EnableReg</pValue><OnValue>5</OnValue><OffValue>2</OffValue></Boolean>
  <IntReg Name="EnableReg"><Address>0xE410</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
  </IntReg>
  <Command Name="Trigger"><pValue>TriggerReg</pValue><CommandValue>1</CommandValue></Command>
  <IntReg Name="TriggerReg"><Address>0xE414</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>
  </IntReg>
  <Integer Name="ReadOnly"><pValue>GainReg</pValue><ImposedAccessMode>RO</ImposedAccessMode></Integer>)";

TEST(GenicamAravisPeer, WrittenDescriptions) {
  // The same memory contents serve both descriptions, though each uses only some of the registers
  // set below.
  for (const char* body : {kRegisterKinds, kValueNodes}) {
    std::string xml = wrapDescription(body);
    Peer p(&xml);
    ASSERT_NE(p.device, nullptr);
    ASSERT_NE(p.gc, nullptr);
    ASSERT_EQ(p.result, 0);
    // Register contents for both to read: patterns, a float, a text.
    std::vector<uint8_t> bytes(0x600);
    // The bytes begin 11, 48, 85, 122. As 37 is odd, each run of 256 bytes holds every byte value
    // once, so a wrong byte order or offset shows in the value read.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    arv_fake_camera_write_memory(p.camera, 0xE000, static_cast<guint32>(bytes.size()), bytes.data());
    float single = 3.25f;
    uint8_t singleBig[4];
    std::memcpy(singleBig, &single, 4);
    // Reverses the bytes for the big endian SingleBig register: on a little endian host 3.25f is
    // stored as 00 00 50 40 and becomes 40 50 00 00.
    std::swap(singleBig[0], singleBig[3]);
    std::swap(singleBig[1], singleBig[2]);
    arv_fake_camera_write_memory(p.camera, 0xE030, 4, singleBig);
    double exposure = 12.5;
    // Written in host byte order for ExposureReg, whose description names no byte order. 12.5 lies
    // inside the feature's limits of -5.5 and 1000.25.
    arv_fake_camera_write_memory(p.camera, 0xE408, 8, &exposure);
    // Six letters without a terminator. The pattern has no zero in the other 26 bytes of Label, so
    // the text runs to the end of its 32 byte register and tests that case.
    arv_fake_camera_write_memory(p.camera, 0xE100, 6, "Orvane");
    uint32_t zero = 0;
    // Makes Mode read "Off"; the pattern would give a number that belongs to no entry.
    arv_fake_camera_write_memory(p.camera, 0xE040, 4, &zero);
    uint8_t gainMax[4] = {0, 0, 0, 100};
    // The big endian bytes make 100, which Gain uses as its maximum through pMax.
    arv_fake_camera_write_memory(p.camera, 0xE404, 4, gainMax);
    uint8_t gain[4] = {0, 0, 0, 10};
    // Sets Gain to 10, inside 0..100 and on its step of 2, so there is room for a write in either
    // direction.
    arv_fake_camera_write_memory(p.camera, 0xE400, 4, gain);
    uint32_t on = 5;
    // 5 is the on value of Enable, so the case of a value neither on nor off does not arise here.
    arv_fake_camera_write_memory(p.camera, 0xE410, 4, &on);
    Allowed allowed;
    compareFeatures(p, allowed);
    compareWrites(p, allowed);
    // Neither description contains a formula node, so a skipped feature would mean a reference
    // left unbound for some other reason.
    EXPECT_TRUE(allowed.skipped.empty());
  }
}

}  // namespace
}  // namespace QXC::GeniCam::testing
