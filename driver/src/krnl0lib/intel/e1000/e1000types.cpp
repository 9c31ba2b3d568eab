// The Pro/1000 device ids, their MAC types and the class of each type.
#include "e1000mac.h"

namespace QXC {

namespace {

// A jumboMax of 0 means no jumbo size is offered for the type, the same answer _e1000JumboMax
// gives for a type out of range.
struct TypeRow {
  const char* name;
  uint32_t jumboMax;
  std::initializer_list<uint16_t> ids;
};

// The row position is the MAC type number, so rows must stay in the order of the E1000MacBase
// constants. A surplus row fails to compile, but a missing one goes unnoticed: the last rows would
// then be zeroed, with a null name.
const TypeRow kTypes[E1000MacBase::kTypeCount] = {
    {"UNDEFINED", 0, {}},
    {"82544", 16128, {0x1008, 0x1009, 0x100C, 0x100D}},
    {"82540", 16128, {0x100E, 0x1015, 0x1016, 0x1017, 0x101E}},
    {"82545", 16128, {0x100F, 0x1011}},
    {"82545_REV_3", 16128, {0x1026, 0x1027, 0x1028}},
    {"82546", 16128, {0x1010, 0x1012, 0x101D}},
    {"82546_REV_3", 16128, {0x1079, 0x107A, 0x107B, 0x108A, 0x1099, 0x10B5}},
    {"82541", 16128, {0x1013, 0x1014, 0x1018}},
    {"82541_REV_2", 16128, {0x1076, 0x1077, 0x1078, 0x107C}},
    {"82547", 16128, {0x1019, 0x101A}},
    {"82547_REV_2", 16128, {0x1075}},
    {"82571", 9014, {0x105E, 0x105F, 0x1060, 0x10A4, 0x10A5, 0x10BC}},
    {"82572", 9014, {0x107D, 0x107E, 0x107F, 0x10B9}},
    {"82573", 0, {0x108B, 0x108C, 0x109A}},
    {"82574", 9018, {0x10D3, 0x10F6}},
    {"82583", 0, {0x150C}},
    {"80003ES2LAN", 0, {}},
    {"ICH8", 0, {0x1049, 0x104A, 0x104B, 0x104C, 0x104D, 0x10C4, 0x10C5}},
    {"ICH9", 9216, {0x10BD, 0x10BF, 0x10C0, 0x10C2, 0x10C3, 0x10CB, 0x10CC, 0x10CD, 0x10CE, 0x10E5, 0x10F5, 0x294C}},
    {"ICH10", 9216, {0x10DE, 0x10DF, 0x1525}},
    {"PCHLAN", 4096, {0x10EA, 0x10EB, 0x10EF, 0x10F0}},
    {"PCH2LAN", 9018, {0x1502, 0x1503}},
    {"PCHLPT", 9018, {0x153A, 0x153B, 0x1559, 0x155A, 0x15A0, 0x15A1, 0x15A2, 0x15A3}},
    {"PCHSPT", 9018, {0x156F, 0x1570, 0x15B7, 0x15B8, 0x15B9, 0x15D6, 0x15D7, 0x15D8, 0x15E3}},
    {"PCHCNP", 9018, {0x0D4C, 0x0D4D, 0x0D4E, 0x0D4F, 0x0D53, 0x0D55, 0x15BB, 0x15BC, 0x15BD, 0x15BE, 0x15DF, 0x15E0,
                      0x15E1, 0x15E2, 0x15F4, 0x15F5, 0x15F9, 0x15FA, 0x15FB, 0x15FC, 0x1A1C, 0x1A1D, 0x1A1E, 0x1A1F}},
};

}  // namespace

// Starts at 1 because row 0 is the undefined type and has no ids. The first match wins, so an id
// belongs in one row only: 0x10D3 is found in row 14, the 82574.
int32_t _e1000MacType(uint16_t deviceId) {
  for (int32_t t = 1; t < E1000MacBase::kTypeCount; ++t) {
    for (uint16_t id : kTypes[t].ids) {
      if (id == deviceId) return t;
    }
  }
  return E1000MacBase::kUndefined;
}

const char* _e1000TypeName(int32_t type) {
  // An out-of-range type gets the name of row 0, so a caller can print the result without
  // checking. The string is static and must not be freed.
  return type >= 0 && type < E1000MacBase::kTypeCount ? kTypes[type].name : kTypes[0].name;
}

uint32_t _e1000JumboMax(int32_t type) {
  return type >= 0 && type < E1000MacBase::kTypeCount ? kTypes[type].jumboMax : 0;
}

// The caller owns the new object. Null comes back for the undefined type and for the 80003ES2LAN,
// which has a table row but falls between the ranges below.
E1000MacBase* _createE1000Mac(HwAccess* regs, int32_t type, uint16_t deviceId, PciNode* node,
                              const NetAdapterConfig* config) {
  using T = E1000MacBase;
  if (type == T::k82544) return new E1000Mac82544(regs, type, deviceId, node, config);
  // The range tests rely on the numeric order of the type constants; a type inserted inside a
  // range is given that range's class.
  if (type >= T::k82540 && type <= T::k82546Rev3) return new E1000Mac82540(regs, type, deviceId, node, config);
  if (type >= T::k82541 && type <= T::k82547Rev2) return new E1000Mac82541(regs, type, deviceId, node, config);
  if (type >= T::k82571 && type <= T::k82583) return new E1000Mac82571(regs, type, deviceId, node, config);
  if (type >= T::kIch8 && type <= T::kIch10) return new E1000MacIch8Lan(regs, type, deviceId, node, config);
  if (type >= T::kPchLan && type <= T::kPchCnp) return new E1000MacPchLan(regs, type, deviceId, node, config);
  return nullptr;
}

}  // namespace QXC
