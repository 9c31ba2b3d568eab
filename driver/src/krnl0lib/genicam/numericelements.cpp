/*
 * Turns limit and index elements of a description into value sources, and picks the source an
 * indexed feature uses. Both setters switch on the element code: plain elements store a parsed
 * constant, their "p" forms store a reference obtained from the reader, and an unknown code
 * returns false so that the caller can handle it. _currentIndexedSource later searches the map
 * that _setIndexedElement filled.
 */
#include "krnl0lib/genicam/numericelements.h"

#include "krnl0lib/genicam/elementcode.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/numbertext.h"

namespace QXC::GeniCam {

namespace {

// Overloads chosen by the source type, so one template body parses for both. The text "1.5e2"
// becomes 150.0 in a float source, while the integer parse stops at the point and stores 1.
void _setConstantText(IntValueSource& source, const GString& text) { source.setConstant(_textToInt64(text)); }
void _setConstantText(FloatValueSource& source, const GString& text) { source.setConstant(_textToDouble(text)); }

}  // namespace

template <class Source>
bool _setLimitElement(GeniCamReader& reader, int32_t code, const GString& text, Source& minimum, Source& maximum,
                      Source& increment) {
  switch (code) {
    case kElemMin:
      _setConstantText(minimum, text);
      return true;
    case kElemMax:
      _setConstantText(maximum, text);
      return true;
    case kElemInc:
      _setConstantText(increment, text);
      return true;
    case kElemPMin:
      minimum.reference = reader.newReference(text);
      return true;
    case kElemPMax:
      maximum.reference = reader.newReference(text);
      return true;
    case kElemPInc:
      increment.reference = reader.newReference(text);
      return true;
    default:
      return false;
  }
}

template <class Source>
bool _setIndexedElement(GeniCamReader& reader, int32_t code, const GString& text, const GString& attribute,
                        _Map<int64_t, Source>& indexedValues, Source& valueDefault) {
  switch (code) {
    case kElemValueIndexed:
      // The key passes through the base 0 parse, so Index="0x10" and Index="16" address the same
      // entry, and a repeated index changes that entry instead of adding one.
      _setConstantText(indexedValues[_textToInt64(attribute)], text);
      return true;
    case kElemPValueIndexed:
      indexedValues[_textToInt64(attribute)].reference = reader.newReference(text);
      return true;
    case kElemValueDefault:
      _setConstantText(valueDefault, text);
      return true;
    case kElemPValueDefault:
      valueDefault.reference = reader.newReference(text);
      return true;
    default:
      return false;
  }
}

template <class Source>
QXError _currentIndexedSource(const IntValueSource& index, Source& value, _Map<int64_t, Source>& indexedValues,
                              Source& valueDefault, Source*& source) {
  // Without indexed entries the index node is not read at all, so it cannot make the call fail.
  if (indexedValues.empty()) {
    source = &value;
    return 0;
  }
  int64_t i = 0;
  QXError result = index.getValue(i);
  if (result != 0) return result;
  auto entry = indexedValues.find(i);
  // With entries 0 -> 10 and 1 -> 20 and default 99, index 1 selects 20 and index 3 selects 99.
  // The pointer leads into the map itself, so it must not outlive the entry.
  source = entry == indexedValues.end() ? &valueDefault : &entry->value;
  return 0;
}

// The templates are defined in this source file, so other files can link against them only for the
// source types instantiated here; a new source type needs its own lines.
template bool _setLimitElement(GeniCamReader&, int32_t, const GString&, IntValueSource&, IntValueSource&,
                               IntValueSource&);
template bool _setLimitElement(GeniCamReader&, int32_t, const GString&, FloatValueSource&, FloatValueSource&,
                               FloatValueSource&);
template bool _setIndexedElement(GeniCamReader&, int32_t, const GString&, const GString&,
                                 _Map<int64_t, IntValueSource>&, IntValueSource&);
template bool _setIndexedElement(GeniCamReader&, int32_t, const GString&, const GString&,
                                 _Map<int64_t, FloatValueSource>&, FloatValueSource&);
template QXError _currentIndexedSource(const IntValueSource&, IntValueSource&, _Map<int64_t, IntValueSource>&,
                                       IntValueSource&, IntValueSource*&);
template QXError _currentIndexedSource(const IntValueSource&, FloatValueSource&, _Map<int64_t, FloatValueSource>&,
                                       FloatValueSource&, FloatValueSource*&);

}  // namespace QXC::GeniCam
