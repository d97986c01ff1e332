// SPDX-License-Identifier: MIT
// Measurement sets, measurements and measurement colours: fields, equality, copies and coding.
#include "TenvarDevice/TnMeasurement.h"

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnCoder.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnLogInternal.h"
#include "Shared/TnModelSupport.h"
#include "Shared/TnRuntimeInternal.h"

// Defines three nested record classes for a device runtime: a set holds an array of measurements,
// a measurement holds an array of colours, and a colour holds a colour space, values and an
// attribute dictionary. The runtime drives them through callback tables, which the initialize
// functions at the start of the exported part register; that must happen before an instance is
// created. Exported functions first turn their handle into a record with a checked cast, so a
// wrong handle gives null, 0 or no action. Get functions lend what the record holds, while Copy
// functions hand the caller a new object.
struct __TnMeasurementSet {
    TnRuntimeBase base;
    TnStringRef name;
    // Null in a set decoded without this key, so code that appends must create the array first.
    // Its elements are type-checked when read, not when added.
    TnArrayRef measurements;
};

// One measurement: a mode, a name and the colours recorded for it. The setters store copies of
// both strings, and either string stays null until it is set or decoded.
struct __TnMeasurement {
    TnRuntimeBase base;
    TnStringRef mode;
    TnStringRef name;
    // Kept in the order added, with no check for two colours in the same colour space; the lookup
    // by space returns the first match.
    TnArrayRef colors;
};

// One colour reading. The numbers are kept as strings in an array and parsed when a caller asks
// for doubles, so encoding and comparing work on the stored text.
struct __TnMeasurementColor {
    TnRuntimeBase base;
    // Free-form details under string keys. The illuminant, observer, filter and spectral range
    // have no fields of their own and are looked up here on each call.
    TnDictionaryRef attributes;
    TnStringRef colorspace;
    TnArrayRef values;
};

namespace {

using tn::ConstantString;
using tn::TypeID;

// Keys of each class, in the order they are written.
constinit ConstantString kKeySetName{"name"};
constinit ConstantString kKeySetMeasurements{"measurements"};
constinit ConstantString kKeyMeasurementMode{"mode"};
constinit ConstantString kKeyMeasurementName{"name"};
// The stored key differs from the field name. Encode and decode share this constant; changing its
// text would leave the colours null when data written under the old key is decoded.
constinit ConstantString kKeyMeasurementColors{"ctypes"};
constinit ConstantString kKeyColorAttributes{"attributes"};
constinit ConstantString kKeyColorSpace{"colorspace"};
constinit ConstantString kKeyColorValues{"values"};

// Colour attribute keys the colour reads itself.
constinit ConstantString kAttributeRange{"Range"};
constinit ConstantString kAttributeIlluminant{"Ill"};
constinit ConstantString kAttributeObserver{"Obs"};
// Read by TnMeasurementColorGetFilter. It is a separate attribute from the illuminant, whose key
// is the shorter "Ill".
constinit ConstantString kAttributeFilter{"Illumination"};
constinit ConstantString kRangeSeparator{","};

// Gives null for an object of another class, which the exported functions rely on to reject wrong
// handles. Callbacks that use the result unchecked need an object of this class.
__TnMeasurementSet* asSet(TnTypeRef obj) {
    return tn::dynamicCast<__TnMeasurementSet*>(obj, TypeID::MeasurementSet);
}
__TnMeasurement* asMeasurement(TnTypeRef obj) {
    return tn::dynamicCast<__TnMeasurement*>(obj, TypeID::Measurement);
}
__TnMeasurementColor* asColor(TnTypeRef obj) {
    return tn::dynamicCast<__TnMeasurementColor*>(obj, TypeID::MeasurementColor);
}
// Copies and decodes set every field themselves, so they start from an instance made without init: its
// default array and dictionary would only be dropped.

// The records are equal (0) or not (-1); they have no order.
int32_t equalOrNot(bool equal) {
    return equal ? 0 : -1;
}

// ---- Measurement set class.

void setInit(TnTypeRef obj) {
    // Runs for instances from TnMeasurementSetCreate, so a new set can take measurements at once.
    // The name is left unset.
    asSet(obj)->measurements = TnArrayCreate();
}

// Drops the references the set holds. Either field may be null here, for example after decoding a
// set that lacked a key.
void setTerm(TnTypeRef obj) {
    __TnMeasurementSet* s = asSet(obj);
    tn::clearField(&s->name);
    tn::clearField(&s->measurements);
}

// Two sets match when both the name and the measurements match by content, so separately built
// sets can be equal. Anything that is not a set on either side gives -1.
int32_t setCompare(TnTypeRef a, TnTypeRef b) {
    const __TnMeasurementSet* sa = asSet(a);
    const __TnMeasurementSet* sb = asSet(b);
    if (!sa || !sb)
        return -1;
    return equalOrNot(tn::contentEqual(sa->name, sb->name) &&
                      tn::contentEqual(sa->measurements, sb->measurements));
}

// Sums the same two fields that setCompare checks, so that equal sets hash alike; a field added to
// one must be added to the other. The value follows the content and can change when a measurement
// is added.
uint32_t setHash(TnTypeRef obj) {
    const __TnMeasurementSet* s = asSet(obj);
    return TnHash(s->name) + TnHash(s->measurements);
}

TnTypeRef setCopy(TnTypeRef obj) {
    const __TnMeasurementSet* s = asSet(obj);
    // A failed creation passes through asSet as null, so the single test below covers it.
    auto* copy = asSet(tn::createInstanceWithoutInit(TypeID::MeasurementSet));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->name, s->name);
    tn::assignCopy(&copy->measurements, s->measurements);
    return copy;
}

// The text shows the measurements but leaves out the name, so two sets that differ only by name
// print the same.
TnStringRef setCopyDescription(TnTypeRef obj) {
    const __TnMeasurementSet* s = asSet(obj);
    return tn::createString("TnMeasurementSetRef {\nmeasurements = " + tn::describeValue(s->measurements) +
                            "\n}\n");
}

// Writes the fields under the keys that setCreateWithCoder reads; a new field has to be added in
// both places, and in copy, compare and hash.
void setEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnMeasurementSet* s = asSet(obj);
    TnCoderEncodeObjectForKey(coder, s->name, kKeySetName);
    TnCoderEncodeObjectForKey(coder, s->measurements, kKeySetMeasurements);
}

// A missing key does not fail the decode: the field stays null and the set is still returned. Null
// therefore means only that no instance could be made.
TnTypeRef setCreateWithCoder(TnCoderRef coder) {
    auto* s = asSet(tn::createInstanceWithoutInit(TypeID::MeasurementSet));
    if (!s)
        return nullptr;
    // The decode helper returns a reference that belongs to this function, and adoptField hands it
    // to the field. Retaining it as well would leave one reference too many.
    tn::adoptField(&s->name, tn::copyDecodedObjectOfType(coder, kKeySetName, TypeID::String));
    tn::adoptField(&s->measurements, tn::copyDecodedObjectOfType(coder, kKeySetMeasurements, TypeID::Array));
    return s;
}

// The entries are positional: type id, name, instance size, retain, release, init, term, compare,
// copyDescription, copy, encode, createWithCoder, hash. The two nulls are retain and release. The
// table is not const because the id is read back from it after registration.
TnRuntimeClassDefinition s_setClass = {0,
                                       "TnMeasurementSetRef",
                                       sizeof(__TnMeasurementSet),
                                       nullptr,
                                       nullptr,
                                       setInit,
                                       setTerm,
                                       setCompare,
                                       setCopyDescription,
                                       setCopy,
                                       setEncode,
                                       setCreateWithCoder,
                                       setHash};

// ---- Measurement class.

void measurementInit(TnTypeRef obj) {
    // Mode and name stay null until their setters run; only the colour array exists from the
    // start.
    asMeasurement(obj)->colors = TnArrayCreate();
}

void measurementTerm(TnTypeRef obj) {
    __TnMeasurement* m = asMeasurement(obj);
    tn::clearField(&m->mode);
    tn::clearField(&m->name);
    tn::clearField(&m->colors);
}

// All three fields must match by content, and the colour arrays include the order: the same two
// colours added the other way round are a different list.
int32_t measurementCompare(TnTypeRef a, TnTypeRef b) {
    const __TnMeasurement* ma = asMeasurement(a);
    const __TnMeasurement* mb = asMeasurement(b);
    if (!ma || !mb)
        return -1;
    return equalOrNot(tn::contentEqual(ma->mode, mb->mode) && tn::contentEqual(ma->name, mb->name) &&
                      tn::contentEqual(ma->colors, mb->colors));
}

// Covers the fields measurementCompare checks. Because it is a plain sum, swapping the mode and
// the name gives the same hash, which is allowed: compare still tells the two apart.
uint32_t measurementHash(TnTypeRef obj) {
    const __TnMeasurement* m = asMeasurement(obj);
    return TnHash(m->mode) + TnHash(m->name) + TnHash(m->colors);
}

// Starts without init because each field is assigned below; a field added to the struct needs its
// own line here or the copy will lack it.
TnTypeRef measurementCopy(TnTypeRef obj) {
    const __TnMeasurement* m = asMeasurement(obj);
    auto* copy = asMeasurement(tn::createInstanceWithoutInit(TypeID::Measurement));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->mode, m->mode);
    tn::assignCopy(&copy->name, m->name);
    tn::assignCopy(&copy->colors, m->colors);
    return copy;
}

// Prints the colours under the label "reps" and omits the name, so this text is not a full record
// of the measurement.
TnStringRef measurementCopyDescription(TnTypeRef obj) {
    const __TnMeasurement* m = asMeasurement(obj);
    return tn::createString("TnMeasurementRef {\nmode = " + tn::describeValue(m->mode) +
                            "\nreps = " + tn::describeValue(m->colors) + "\n}\n");
}

void measurementEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnMeasurement* m = asMeasurement(obj);
    TnCoderEncodeObjectForKey(coder, m->mode, kKeyMeasurementMode);
    TnCoderEncodeObjectForKey(coder, m->name, kKeyMeasurementName);
    TnCoderEncodeObjectForKey(coder, m->colors, kKeyMeasurementColors);
}

// Each field is asked for with its expected type, so the rest of the code can treat mode and name
// as strings and colours as an array. Fields that are not found stay null and the measurement is
// still returned.
TnTypeRef measurementCreateWithCoder(TnCoderRef coder) {
    auto* m = asMeasurement(tn::createInstanceWithoutInit(TypeID::Measurement));
    if (!m)
        return nullptr;
    tn::adoptField(&m->mode, tn::copyDecodedObjectOfType(coder, kKeyMeasurementMode, TypeID::String));
    tn::adoptField(&m->name, tn::copyDecodedObjectOfType(coder, kKeyMeasurementName, TypeID::String));
    tn::adoptField(&m->colors, tn::copyDecodedObjectOfType(coder, kKeyMeasurementColors, TypeID::Array));
    return m;
}

TnRuntimeClassDefinition s_measurementClass = {0,
                                               "TnMeasurementRef",
                                               sizeof(__TnMeasurement),
                                               nullptr,
                                               nullptr,
                                               measurementInit,
                                               measurementTerm,
                                               measurementCompare,
                                               measurementCopyDescription,
                                               measurementCopy,
                                               measurementEncode,
                                               measurementCreateWithCoder,
                                               measurementHash};

// ---- Measurement colour class.

void colorInit(TnTypeRef obj) {
    // The colour space has no default, so a new colour is skipped by TnMeasurementCopyColorSpaces
    // until one is set.
    __TnMeasurementColor* c = asColor(obj);
    c->attributes = TnDictionaryCreate();
    c->values = TnArrayCreate();
}

void colorTerm(TnTypeRef obj) {
    __TnMeasurementColor* c = asColor(obj);
    tn::clearField(&c->attributes);
    tn::clearField(&c->colorspace);
    tn::clearField(&c->values);
}

// Values are compared as stored objects, not as parsed numbers: the strings "0.5" and "0.50" make
// two colours unequal although both read as 0.5.
int32_t colorCompare(TnTypeRef a, TnTypeRef b) {
    const __TnMeasurementColor* ca = asColor(a);
    const __TnMeasurementColor* cb = asColor(b);
    if (!ca || !cb)
        return -1;
    return equalOrNot(tn::contentEqual(ca->colorspace, cb->colorspace) &&
                      tn::contentEqual(ca->values, cb->values) &&
                      tn::contentEqual(ca->attributes, cb->attributes));
}

// Uses the same three fields as colorCompare. Setting an attribute or new values can change the
// hash, so a colour should not be altered while something depends on its hash.
uint32_t colorHash(TnTypeRef obj) {
    const __TnMeasurementColor* c = asColor(obj);
    return TnHash(c->colorspace) + TnHash(c->values) + TnHash(c->attributes);
}

TnTypeRef colorCopy(TnTypeRef obj) {
    const __TnMeasurementColor* c = asColor(obj);
    auto* copy = asColor(tn::createInstanceWithoutInit(TypeID::MeasurementColor));
    if (!copy)
        return nullptr;
    tn::assignCopy(&copy->colorspace, c->colorspace);
    tn::assignCopy(&copy->values, c->values);
    tn::assignCopy(&copy->attributes, c->attributes);
    return copy;
}

TnStringRef colorCopyDescription(TnTypeRef obj) {
    const __TnMeasurementColor* c = asColor(obj);
    return tn::createString("TnMeasurementColor {\ncolorspace = " + tn::describeValue(c->colorspace) +
                            "\nvalues = " + tn::describeValue(c->values) +
                            "\nattributes = " + tn::describeValue(c->attributes) + "\n}\n");
}

void colorEncode(TnTypeRef obj, TnCoderRef coder) {
    const __TnMeasurementColor* c = asColor(obj);
    TnCoderEncodeObjectForKey(coder, c->attributes, kKeyColorAttributes);
    TnCoderEncodeObjectForKey(coder, c->colorspace, kKeyColorSpace);
    TnCoderEncodeObjectForKey(coder, c->values, kKeyColorValues);
}

// Attributes and values may be left null here, where init would have made them empty.
// TnMeasurementColorSetAttribute creates the dictionary on demand, and TnMeasurementColorSetValues
// replaces the array whole.
TnTypeRef colorCreateWithCoder(TnCoderRef coder) {
    auto* c = asColor(tn::createInstanceWithoutInit(TypeID::MeasurementColor));
    if (!c)
        return nullptr;
    tn::adoptField(&c->attributes,
                   tn::copyDecodedObjectOfType(coder, kKeyColorAttributes, TypeID::Dictionary));
    tn::adoptField(&c->colorspace, tn::copyDecodedObjectOfType(coder, kKeyColorSpace, TypeID::String));
    tn::adoptField(&c->values, tn::copyDecodedObjectOfType(coder, kKeyColorValues, TypeID::Array));
    return c;
}

TnRuntimeClassDefinition s_colorClass = {0,
                                         "TnMeasurementColorRef",
                                         sizeof(__TnMeasurementColor),
                                         nullptr,
                                         nullptr,
                                         colorInit,
                                         colorTerm,
                                         colorCompare,
                                         colorCopyDescription,
                                         colorCopy,
                                         colorEncode,
                                         colorCreateWithCoder,
                                         colorHash};

// Single path for attribute reads. A wrong colour, a colour without a dictionary and a null key
// give null, just as an absent attribute does. No reference is added for the caller.
TnTypeRef colorAttribute(const __TnMeasurementColor* c, TnStringRef key) {
    return c && c->attributes && key ? TnDictionaryGetObjectForKey(c->attributes, key) : nullptr;
}

// An attribute stored as something other than a string reads as null here, though
// TnMeasurementColorGetAttribute would still return it.
TnStringRef stringAttribute(TnMeasurementColorRef color, TnStringRef key) {
    return tn::dynamicCast<TnStringRef>(colorAttribute(asColor(color), key));
}

// Parsing in the C locale keeps "0.5" at 0.5 even where the user's locale writes a decimal comma.
// An element that is not a string, even a number object, gives 0.0, which a caller cannot tell
// from a real zero.
double valueAsDouble(TnTypeRef value) {
    TnStringRef text = tn::dynamicCast<TnStringRef>(value);
    return text ? tn::parseDoubleInCLocale(TnStringGetCString(text)) : 0.0;
}

} // namespace

extern "C" {

// Creation uses the id in the class table while the casts test against the TypeID constants, so
// registration has to give this class the id its constant names. Otherwise asColor would turn a
// new instance into null. The same holds for the two classes below.
void _TnMeasurementColorInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_colorClass); /* fails only when full */
}
void _TnMeasurementInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_measurementClass); /* fails only when full */
}
void _TnMeasurementSetInitializeClass(void) {
    (void)TnRuntimeRegisterClass(&s_setClass); /* fails only when full */
}

// ---- Measurement sets.

TN_EXPORT TnTypeID TnMeasurementSetGetTypeID(void) {
    TN_LOG_RUNTIME("TnMeasurementSetGetTypeID(void)\n");

    return s_setClass.typeID;
}

// The new set belongs to the caller, who releases it. Null means the instance could not be made.
TN_EXPORT TnMeasurementSetRef TnMeasurementSetCreate(void) {
    TN_LOG_RUNTIME("TnMeasurementSetCreate(void)\n");

    return asSet(TnRuntimeCreateInstanceWithTypeID(s_setClass.typeID));
}

// A null measurement is ignored rather than stored. Adding the same measurement twice lists it
// twice.
TN_EXPORT void TnMeasurementSetAddMeasurement(TnMeasurementSetRef set, TnMeasurementRef measurement) {
    TN_LOG_RUNTIME("TnMeasurementSetAddMeasurement(TnMeasurementSetRef set, TnMeasurementRef measurement)\n");

    __TnMeasurementSet* s = asSet(set);
    if (!s || !measurement)
        return;
    if (!s->measurements)
        s->measurements = TnArrayCreate(); // a set decoded without measurements has none yet
    TnArrayAppendValue(s->measurements, measurement);
}

TN_EXPORT TnUInteger TnMeasurementSetGetCount(TnMeasurementSetRef set) {
    TN_LOG_RUNTIME("TnMeasurementSetGetCount(TnMeasurementSetRef set)\n");

    const __TnMeasurementSet* s = asSet(set);
    return s ? TnArrayGetCount(s->measurements) : 0;
}

// Lends the element without adding a reference; a caller who needs it beyond the life of the set
// must retain it. An element that is not a measurement comes back as null.
TN_EXPORT TnMeasurementRef TnMeasurementSetGetMeasurementAtIndex(TnMeasurementSetRef set, TnUInteger index) {
    TN_LOG_RUNTIME("TnMeasurementSetGetMeasurementAtIndex(TnMeasurementSetRef set, TnUInteger index)\n");

    const __TnMeasurementSet* s = asSet(set);
    return s ? asMeasurement(TnArrayGetValueAtIndex(s->measurements, index)) : nullptr;
}

// Shares the caller's string by retaining it, unlike TnMeasurementSetName, which stores a copy.
TN_EXPORT void TnMeasurementSetSetName(TnMeasurementSetRef set, TnStringRef name) {
    TN_LOG_RUNTIME("TnMeasurementSetSetName(TnMeasurementSetRef set, TnStringRef name)\n");

    if (__TnMeasurementSet* s = asSet(set))
        tn::assignRetained(&s->name, name);
}

// The string is lent: it stays owned by the set, and setting another name drops the set's hold on
// it.
TN_EXPORT TnStringRef TnMeasurementSetGetName(TnMeasurementSetRef set) {
    TN_LOG_RUNTIME("TnMeasurementSetGetName(TnMeasurementSetRef set)\n");

    const __TnMeasurementSet* s = asSet(set);
    return s ? s->name : nullptr;
}

// ---- Measurements.

TN_EXPORT TnTypeID TnMeasurementGetTypeID(void) {
    TN_LOG_RUNTIME("TnMeasurementGetTypeID(void)\n");

    return s_measurementClass.typeID;
}

TN_EXPORT TnMeasurementRef TnMeasurementCreate(void) {
    TN_LOG_RUNTIME("TnMeasurementCreate(void)\n");

    return asMeasurement(TnRuntimeCreateInstanceWithTypeID(s_measurementClass.typeID));
}

// Stores a copy, so the measurement does not share the caller's string object.
TN_EXPORT void TnMeasurementSetMode(TnMeasurementRef measurement, TnStringRef mode) {
    TN_LOG_RUNTIME("TnMeasurementSetMode(TnMeasurementRef measurement, TnStringRef mode)\n");

    if (__TnMeasurement* m = asMeasurement(measurement))
        tn::assignCopy(&m->mode, mode);
}

TN_EXPORT void TnMeasurementSetName(TnMeasurementRef measurement, TnStringRef name) {
    TN_LOG_RUNTIME("TnMeasurementSetName(TnMeasurementRef measurement, TnStringRef name)\n");

    if (__TnMeasurement* m = asMeasurement(measurement))
        tn::assignCopy(&m->name, name);
}

TN_EXPORT TnStringRef TnMeasurementGetMode(TnMeasurementRef measurement) {
    TN_LOG_RUNTIME("TnMeasurementGetMode(TnMeasurementRef measurement)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    return m ? m->mode : nullptr;
}

TN_EXPORT TnStringRef TnMeasurementGetName(TnMeasurementRef measurement) {
    TN_LOG_RUNTIME("TnMeasurementGetName(TnMeasurementRef measurement)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    return m ? m->name : nullptr;
}

// The colour is added at the end as the same object, not a copy, so later changes to it show
// through the measurement.
TN_EXPORT void TnMeasurementAddColor(TnMeasurementRef measurement, TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementAddColor(TnMeasurementRef measurement, TnMeasurementColorRef color)\n");

    __TnMeasurement* m = asMeasurement(measurement);
    if (!m || !color)
        return;
    if (!m->colors)
        m->colors = TnArrayCreate(); // a measurement decoded without colours has none yet
    TnArrayAppendValue(m->colors, color);
}

// A none measurement has no colours: 0, so that a loop up to the count never runs.
TN_EXPORT TnUInteger TnMeasurementGetColorCount(TnMeasurementRef measurement) {
    TN_LOG_RUNTIME("TnMeasurementGetColorCount(TnMeasurementRef measurement)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    return m ? TnArrayGetCount(m->colors) : 0;
}

TN_EXPORT TnMeasurementColorRef TnMeasurementGetColorAtIndex(TnMeasurementRef measurement, TnUInteger index) {
    TN_LOG_RUNTIME("TnMeasurementGetColorAtIndex(TnMeasurementRef measurement, TnUInteger index)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    return m ? asColor(TnArrayGetValueAtIndex(m->colors, index)) : nullptr;
}

// Colours without a colour space are skipped, so positions need not match
// TnMeasurementGetColorAtIndex: for colours in "Lab", none and "XYZ" the result is "Lab", "XYZ",
// and "XYZ" is at 1 here but at 2 there. Duplicates are kept. The caller releases the array, which
// is empty, not null, when nothing qualifies.
TN_EXPORT TnArrayRef TnMeasurementCopyColorSpaces(TnMeasurementRef measurement) {
    TN_LOG_RUNTIME("TnMeasurementCopyColorSpaces(TnMeasurementRef measurement)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    if (!m)
        return nullptr;
    TnArrayRef spaces = TnArrayCreate();
    const uint32_t count = TnArrayGetCount(m->colors);
    for (uint32_t i = 0; i < count; ++i) {
        if (const __TnMeasurementColor* c = asColor(TnArrayGetValueAtIndex(m->colors, i)); c && c->colorspace)
            TnArrayAppendValue(spaces, c->colorspace);
    }
    return spaces;
}

// Searches from the start and returns the first colour whose space equals the given one, so a
// later colour in the same space is reachable by index only. The result is lent, not retained.
TN_EXPORT TnMeasurementColorRef TnMeasurementGetColorForColorSpace(TnMeasurementRef measurement,
                                                                   TnStringRef space) {
    TN_LOG_RUNTIME("TnMeasurementGetColorForColorSpace(TnMeasurementRef measurement, TnStringRef space)\n");

    const __TnMeasurement* m = asMeasurement(measurement);
    if (!m)
        return nullptr;
    const uint32_t count = TnArrayGetCount(m->colors);
    for (uint32_t i = 0; i < count; ++i) {
        __TnMeasurementColor* c = asColor(TnArrayGetValueAtIndex(m->colors, i));
        if (c && TnEqual(c->colorspace, space))
            return c;
    }
    return nullptr;
}

// Null can mean a wrong measurement, no colour in that space, or a colour that has no values.
// Otherwise the caller owns the returned array.
TN_EXPORT TnArrayRef TnMeasurementCopyColorValuesForColorSpace(TnMeasurementRef measurement,
                                                               TnStringRef space) {
    TN_LOG_RUNTIME(
        "TnMeasurementCopyColorValuesForColorSpace(TnMeasurementRef measurement, TnStringRef space)\n");

    TnMeasurementColorRef color = TnMeasurementGetColorForColorSpace(measurement, space);
    return color ? TnMeasurementColorCopyValues(color) : nullptr;
}

// ---- Measurement colours.

TN_EXPORT TnTypeID TnMeasurementColorGetTypeID(void) {
    TN_LOG_RUNTIME("TnMeasurementColorGetTypeID(void)\n");

    return s_colorClass.typeID;
}

TN_EXPORT TnMeasurementColorRef TnMeasurementColorCreate(void) {
    TN_LOG_RUNTIME("TnMeasurementColorCreate(void)\n");

    return asColor(TnRuntimeCreateInstanceWithTypeID(s_colorClass.typeID));
}

TN_EXPORT TnStringRef TnMeasurementColorGetColorSpace(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetColorSpace(TnMeasurementColorRef color)\n");

    const __TnMeasurementColor* c = asColor(color);
    return c ? c->colorspace : nullptr;
}

// Keeps the caller's string itself, with a reference, rather than a copy.
TN_EXPORT void TnMeasurementColorSetColorSpace(TnMeasurementColorRef color, TnStringRef space) {
    TN_LOG_RUNTIME("TnMeasurementColorSetColorSpace(TnMeasurementColorRef color, TnStringRef space)\n");

    if (__TnMeasurementColor* c = asColor(color))
        tn::assignRetained(&c->colorspace, space);
}

// The colour gets its own array, so values added to the caller's array afterwards do not reach it.
// The copy already carries the reference the field needs, hence adopt and not retain. Passing null
// removes the values.
TN_EXPORT void TnMeasurementColorSetValues(TnMeasurementColorRef color, TnArrayRef values) {
    TN_LOG_RUNTIME("TnMeasurementColorSetValues(TnMeasurementColorRef color, TnArrayRef values)\n");

    if (__TnMeasurementColor* c = asColor(color))
        tn::adoptField(&c->values, values ? TnArrayCreateCopy(values) : nullptr);
}

// Returns a separate array that the caller releases, so adding to it leaves the colour as it was.
// A colour whose values were removed gives null, not an empty array.
TN_EXPORT TnArrayRef TnMeasurementColorCopyValues(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorCopyValues(TnMeasurementColorRef color)\n");

    const __TnMeasurementColor* c = asColor(color);
    return c && c->values ? TnArrayCreateCopy(c->values) : nullptr;
}

// Callers of TnMeasurementColorGetDoubleValues size their buffer with this count.
TN_EXPORT TnUInteger TnMeasurementColorGetNumberOfValues(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetNumberOfValues(TnMeasurementColorRef color)\n");

    const __TnMeasurementColor* c = asColor(color);
    return c ? TnArrayGetCount(c->values) : 0;
}

// The buffer must hold at least TnMeasurementColorGetNumberOfValues doubles; its size is not
// passed in. Elements keep their positions: "0.5", a non-string and "1.25" give 0.5, 0.0 and 1.25.
// The result 1 means that the arguments were accepted, even when there were no values to write.
TN_EXPORT TnBool TnMeasurementColorGetDoubleValues(TnMeasurementColorRef color, double* out) {
    TN_LOG_RUNTIME("TnMeasurementColorGetDoubleValues(TnMeasurementColorRef color, double* out)\n");

    const __TnMeasurementColor* c = asColor(color);
    if (!c || !out)
        return 0;
    const uint32_t count = TnArrayGetCount(c->values);
    for (uint32_t i = 0; i < count; ++i)
        out[i] = valueAsDouble(TnArrayGetValueAtIndex(c->values, i));
    return 1;
}

// The buffer comes from the runtime's allocator and belongs to the caller. It carries no length,
// so the caller needs TnMeasurementColorGetNumberOfValues as well.
TN_EXPORT double* TnMeasurementColorCopyDoubleValues(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorCopyDoubleValues(TnMeasurementColorRef color)\n");

    // A wrong handle counts as 0 values, so the test below covers both that and an empty colour,
    // and no zero-sized block is requested.
    const uint32_t count = TnMeasurementColorGetNumberOfValues(color);
    if (count == 0)
        return nullptr;
    auto* values = static_cast<double*>(TnRuntimeCalloc(count, sizeof(double)));
    if (values)
        (void)TnMeasurementColorGetDoubleValues(color, values); // cannot fail: colour and buffer exist
    return values;
}

// Null values are ignored, so this call cannot remove an attribute. Setting a key again replaces
// what the named getters below see.
TN_EXPORT void TnMeasurementColorSetAttribute(TnMeasurementColorRef color, TnStringRef key, TnTypeRef value) {
    TN_LOG_RUNTIME(
        "TnMeasurementColorSetAttribute(TnMeasurementColorRef color, TnStringRef key, TnTypeRef value)\n");

    __TnMeasurementColor* c = asColor(color);
    if (!c || !key || !value)
        return;
    if (!c->attributes)
        c->attributes = TnDictionaryCreate(); // a colour decoded without attributes has none yet
    // The dictionary takes the value before the key, the reverse of this function's own parameter
    // order.
    TnDictionarySetObjectForKey(c->attributes, value, key);
}

// Returns the attribute whatever its type, lent from the dictionary. Callers who expect a string
// must check for one.
TN_EXPORT TnTypeRef TnMeasurementColorGetAttribute(TnMeasurementColorRef color, TnStringRef key) {
    TN_LOG_RUNTIME("TnMeasurementColorGetAttribute(TnMeasurementColorRef color, TnStringRef key)\n");

    return colorAttribute(asColor(color), key);
}

// Hands out a copy, so changes to the returned dictionary do not alter the colour. Despite being a
// copy it must not be released by the caller, and must be retained to be kept for long.
TN_EXPORT TnDictionaryRef TnMeasurementColorGetAttributes(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetAttributes(TnMeasurementColorRef color)\n");

    const __TnMeasurementColor* c = asColor(color);
    if (!c || !c->attributes)
        return nullptr;
    // The copy comes with a reference this function owns; autorelease gives it up later, which
    // lets a Get function return a new object without a leak.
    return tn::as<TnDictionaryRef>(TnAutorelease(TnCopy(c->attributes)));
}

TN_EXPORT TnUInteger TnMeasurementColorGetAttributeCount(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetAttributeCount(TnMeasurementColorRef color)\n");

    const __TnMeasurementColor* c = asColor(color);
    return c ? TnDictionaryGetCount(c->attributes) : 0;
}

// Used with TnMeasurementColorGetAttributeCount to walk the names. The order is the dictionary's,
// so an index should not be stored as a lasting name for an attribute. A key that is not a string
// gives null.
TN_EXPORT TnStringRef TnMeasurementColorGetAttributeNameAtIndex(TnMeasurementColorRef color,
                                                                TnUInteger index) {
    TN_LOG_RUNTIME(
        "TnMeasurementColorGetAttributeNameAtIndex(TnMeasurementColorRef color, TnUInteger index)\n");

    const __TnMeasurementColor* c = asColor(color);
    return c ? tn::dynamicCast<TnStringRef>(TnDictionaryGetKeyAtIndex(c->attributes, index)) : nullptr;
}

// Splits the attribute's text at commas, so "380,730" gives the strings "380" and "730"; they are
// not converted to numbers or checked. The caller releases the array. A missing or non-string
// attribute gives null.
TN_EXPORT TnArrayRef TnMeasurementColorCopySpectralRange(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorCopySpectralRange(TnMeasurementColorRef color)\n");

    TnStringRef range = stringAttribute(color, kAttributeRange);
    return range ? TnStringCopyComponents(range, kRangeSeparator) : nullptr;
}

// Lent from the attribute dictionary, so replacing the attribute can end the string's life unless
// the caller retains it. The observer and filter getters below work the same way.
TN_EXPORT TnStringRef TnMeasurementColorGetIlluminant(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetIlluminant(TnMeasurementColorRef color)\n");

    return stringAttribute(color, kAttributeIlluminant);
}

TN_EXPORT TnStringRef TnMeasurementColorGetObserver(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetObserver(TnMeasurementColorRef color)\n");

    return stringAttribute(color, kAttributeObserver);
}

TN_EXPORT TnStringRef TnMeasurementColorGetFilter(TnMeasurementColorRef color) {
    TN_LOG_RUNTIME("TnMeasurementColorGetFilter(TnMeasurementColorRef color)\n");

    return stringAttribute(color, kAttributeFilter);
}

} // extern "C"
