// SPDX-License-Identifier: MIT
// Measurement sets, measurements and colours: values as doubles, spectral range and conditions,
// colour lookup, equality by content, copies, coding and the golden stream.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <TenvarDevice/TnArray.h>
#include <TenvarDevice/TnDeviceConstants.h>
#include <TenvarDevice/TnDictionary.h>
#include <TenvarDevice/TnMeasurement.h>
#include <TenvarDevice/TnNumber.h>
#include "Shared/TnCast.h"
#include "measurement_golden.h"
#include "model_test_support.h"

namespace {

using namespace modeltest;

// Checks the three nested records through their C interface: a set holds measurements, a
// measurement holds colours, and a colour holds value strings and an attribute dictionary. The
// first tests build single colours with colorOf() and read them back, the next ones cover lookup,
// null input, copies and equality, and the last ones descriptions and coding. Copies,
// descriptions, round trips and the golden stream start from goldenSet(), so a change there
// reaches all of them. Objects from Create and Copy calls are put in owning handles, while those
// fetched by index or colour space are plain pointers that need their owner to stay in scope.
class MeasurementTest : public ::testing::Test {};

// ---- Colour values.

TEST_F(MeasurementTest, ValuesReadAsDoublesWithNonStringsAsZero) {
    Color color = Color::adopt(TnMeasurementColorCreate());
    // The leading space and the exponent are accepted, so " -1.5e2" reads as -150. Text that is no
    // number, such as "abc", reads as 0 and does not make the call fail.
    Array values = stringsOf({"0.25", " -1.5e2", "abc"});
    // A number object is used on purpose: 7.0 must come out as 0, which shows that only strings
    // are read as values. It still counts as one of the four.
    TnArrayAppendValue(values.get(), TnNumberWithDouble(7.0));
    TnMeasurementColorSetValues(color.get(), values.get());
    TnArrayAppendValue(values.get(), str("9").get()); // the colour holds its own copy
    ASSERT_EQ(TnMeasurementColorGetNumberOfValues(color.get()), 4u);

    const std::vector<double> expected = {0.25, -150.0, 0.0, 0.0};
    // Prefilled with -1 so that a slot the call skipped would show up. With zeros, the two
    // expected 0.0 results could not be told from untouched memory.
    std::vector<double> out(4, -1.0);
    ASSERT_TRUE(TnMeasurementColorGetDoubleValues(color.get(), out.data()));
    EXPECT_EQ(out, expected);
    // This variant returns a plain buffer that the caller must free. It does not report a length,
    // so the 4 below comes from the number of values.
    double* copied = TnMeasurementColorCopyDoubleValues(color.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(std::vector<double>(copied, copied + 4), expected);
    // Takes the address of the pointer, frees the buffer and sets the pointer to null, which the
    // next line checks.
    TnRuntimeDeallocate(&copied);
    EXPECT_EQ(copied, nullptr);

    // A missing output buffer or a missing colour is answered with false.
    EXPECT_FALSE(TnMeasurementColorGetDoubleValues(color.get(), nullptr));
    EXPECT_FALSE(TnMeasurementColorGetDoubleValues(nullptr, out.data()));
    Color empty = Color::adopt(TnMeasurementColorCreate());
    // A colour without values gives null, not a buffer of length zero, so callers must check the
    // result before reading it.
    EXPECT_EQ(TnMeasurementColorCopyDoubleValues(empty.get()), nullptr);
}

TEST_F(MeasurementTest, ValuesReadInTheCLocaleWhateverTheThreadLocale) {
    // Null means the system has no suitable locale. The test is then skipped, because passing in a
    // locale with a decimal point would prove nothing.
    locale_t comma = commaDecimalLocale();
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma can be made here";
    Color color = colorOf(kTnDeviceColorSpaceLab, {"52.5", "-3.25"}, nullptr, nullptr);
    // From here on this thread's locale uses a decimal comma. A locale-dependent conversion would
    // stop at the point and give 52 and -3 instead of 52.5 and -3.25.
    ThreadLocaleScope inGerman(comma);
    double out[2] = {};
    ASSERT_TRUE(TnMeasurementColorGetDoubleValues(color.get(), out));
    EXPECT_EQ(out[0], 52.5);
    EXPECT_EQ(out[1], -3.25);
}

struct RangeRow {
    const char* name;
    // Lets GoogleTest print the row's name in failure messages; without it the struct would be
    // shown as raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const RangeRow& row) { return out << row.name; }
    const char* range; // none: no attribute
    std::vector<std::string> expected;
    // Needed because textsOf() gives an empty vector for a null array as well as for an empty one;
    // this flag says that the array itself must be null.
    bool none;
};

class SpectralRange : public MeasurementTest, public ::testing::WithParamInterface<RangeRow> {};

TEST_P(SpectralRange, SplitsAtCommas) {
    const RangeRow& row = GetParam();
    // For the row without a range both key and value are null, so colorOf() sets no attribute at
    // all. The temporary string lives until the call has finished.
    Color color = colorOf(kTnDeviceColorSpaceSpectral, {}, row.range ? kTnDeviceSpectralRange : nullptr,
                          row.range ? static_cast<TnTypeRef>(str(row.range).get()) : nullptr);
    Array range = Array::adopt(TnMeasurementColorCopySpectralRange(color.get()));
    EXPECT_EQ(!range, row.none);
    EXPECT_EQ(textsOf(range.get()), row.expected);
}

// The text ",400,,700," has five pieces, three of them empty, and only "400" and "700" remain. The
// lambda makes each row's name part of the test name, so names must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, SpectralRange,
    ::testing::Values(RangeRow{"ThreeNumbers", "380,730,10", {"380", "730", "10"}, false},
                      RangeRow{"EmptyPiecesDropped", ",400,,700,", {"400", "700"}, false},
                      RangeRow{"Absent", nullptr, {}, true}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(MeasurementTest, ConditionsAndAttributesOfAColour) {
    Color color = colorOf(kTnDeviceColorSpaceLab, {"1"}, kTnDeviceIlluminant, kTnDeviceIlluminantD65);
    TnMeasurementColorSetAttribute(color.get(), kTnDeviceObserver, kTnDeviceObserver10);
    TnMeasurementColorSetAttribute(color.get(), kTnDeviceAttributeIllumination, kTnDeviceIlluminationM2);
    EXPECT_EQ(text(TnMeasurementColorGetIlluminant(color.get())), "D65");
    EXPECT_EQ(text(TnMeasurementColorGetObserver(color.get())), "10");
    // The filter getter reads the illumination attribute set above; there is no separate filter
    // field to fill.
    EXPECT_EQ(text(TnMeasurementColorGetFilter(color.get())), "M2");
    // Compares pointers, not text: the colour hands back the very constant it was given.
    EXPECT_EQ(TnMeasurementColorGetAttribute(color.get(), kTnDeviceObserver), kTnDeviceObserver10);

    ASSERT_EQ(TnMeasurementColorGetAttributeCount(color.get()), 3u);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 3; ++i)
        names.push_back(text(TnMeasurementColorGetAttributeNameAtIndex(color.get(), i)));
    // Sorted because the dictionary promises no order for its names; the comparison must not
    // depend on one.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ill", "Illumination", "Obs"}));
    EXPECT_EQ(TnMeasurementColorGetAttributeNameAtIndex(color.get(), 3), nullptr);

    // The attributes come out as a copy: changing it leaves the colour alone.
    TnDictionaryRef attributes = TnMeasurementColorGetAttributes(color.get());
    TnDictionaryRemoveAllObjects(attributes);
    EXPECT_EQ(TnMeasurementColorGetAttributeCount(color.get()), 3u);
}

// ---- Measurements and sets.

TEST_F(MeasurementTest, ColoursAreFoundByColourSpaceFirstMatchFirst) {
    Measurement measurement = Measurement::adopt(TnMeasurementCreate());
    Color first = colorOf(kTnDeviceColorSpaceLab, {"1"}, nullptr, nullptr);
    Color second = colorOf(kTnDeviceColorSpaceLab, {"2"}, nullptr, nullptr);
    // A colour without a colour space is still a full member of the measurement: it counts and has
    // an index, but the list of colour spaces leaves it out.
    Color noSpace = colorOf(nullptr, {"3"}, nullptr, nullptr);
    Color xyz = colorOf(kTnDeviceColorSpaceXYZ, {"4"}, nullptr, nullptr);
    for (const Color* c : {&first, &second, &noSpace, &xyz})
        TnMeasurementAddColor(measurement.get(), c->get());

    EXPECT_EQ(TnMeasurementGetColorCount(measurement.get()), 4u);
    // The key is a freshly made "Lab", so the match is by content, while the result is compared by
    // pointer to show that it is the first Lab colour and not the second.
    EXPECT_EQ(TnMeasurementGetColorForColorSpace(measurement.get(), str("Lab").get()), first.get());
    EXPECT_EQ(TnMeasurementGetColorForColorSpace(measurement.get(), kTnDeviceColorSpacesRGB), nullptr);
    Array values =
        Array::adopt(TnMeasurementCopyColorValuesForColorSpace(measurement.get(), kTnDeviceColorSpaceXYZ));
    EXPECT_EQ(textsOf(values.get()), (std::vector<std::string>{"4"}));
    Array spaces = Array::adopt(TnMeasurementCopyColorSpaces(measurement.get()));
    // Duplicates stay, and the colour without a space is dropped. Positions here are therefore not
    // colour indexes: XYZ is at 2 in this list but at 3 in the measurement.
    EXPECT_EQ(textsOf(spaces.get()), (std::vector<std::string>{"Lab", "Lab", "XYZ"}));
    EXPECT_EQ(TnMeasurementGetColorAtIndex(measurement.get(), 2), noSpace.get());
    EXPECT_EQ(TnMeasurementGetColorAtIndex(measurement.get(), 4), nullptr);
}

TEST_F(MeasurementTest, NoneRecordsReadNeutral) {
    EXPECT_EQ(TnMeasurementGetColorCount(nullptr), 0u) << "a none measurement has no colours";
    EXPECT_EQ(TnMeasurementGetColorAtIndex(nullptr, 0), nullptr);
    EXPECT_EQ(TnMeasurementCopyColorSpaces(nullptr), nullptr);
    EXPECT_EQ(TnMeasurementSetGetCount(nullptr), 0u);
    EXPECT_EQ(TnMeasurementSetGetMeasurementAtIndex(nullptr, 0), nullptr);
    EXPECT_EQ(TnMeasurementColorGetNumberOfValues(nullptr), 0u);
    EXPECT_EQ(TnMeasurementColorCopyValues(nullptr), nullptr);
    EXPECT_EQ(TnMeasurementColorGetAttributes(nullptr), nullptr);
    EXPECT_EQ(TnMeasurementColorCopySpectralRange(nullptr), nullptr);
    // A record of another class is no record either.
    Color color = Color::adopt(TnMeasurementColorCreate());
    // Deliberately the wrong type. The functions have to look at the object's class at run time,
    // because the pointer type says nothing here.
    auto asMeasurement = reinterpret_cast<TnMeasurementRef>(color.get());
    EXPECT_EQ(TnMeasurementGetColorCount(asMeasurement), 0u);
    // Both calls must simply do nothing; getting past them is the check.
    TnMeasurementAddColor(asMeasurement, color.get());
    TnMeasurementSetAddMeasurement(nullptr, nullptr);

    // A measurement set holding something other than a measurement does not hand it out as one.
    Set set = Set::adopt(TnMeasurementSetCreate());
    // The class is not checked on adding but on reading, so the count goes up to 1 while the
    // getter returns null. Code that walks a set has to allow for null within the count.
    TnMeasurementSetAddMeasurement(set.get(), asMeasurement);
    EXPECT_EQ(TnMeasurementSetGetCount(set.get()), 1u);
    EXPECT_EQ(TnMeasurementSetGetMeasurementAtIndex(set.get(), 0), nullptr);
}

TEST_F(MeasurementTest, CopiesCarryEveryFieldAndCompareEqual) {
    Set set = goldenSet();
    TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(set.get(), 0);
    auto measurementCopy = Measurement::adopt(tn::as<TnMeasurementRef>(TnCopy(measurement)));
    // Makes sure the copy is a different object, otherwise the equality check below would hold
    // trivially.
    EXPECT_NE(measurementCopy.get(), measurement);
    EXPECT_EQ(text(TnMeasurementGetMode(measurementCopy.get())), "SingleReflectance");
    EXPECT_EQ(text(TnMeasurementGetName(measurementCopy.get())), "P1");
    EXPECT_EQ(TnMeasurementGetColorCount(measurementCopy.get()), 2u);
    EXPECT_TRUE(TnEqual(measurementCopy.get(), measurement));
    // Equal objects must have equal hashes, or lookups in hashed containers would miss them.
    EXPECT_EQ(TnHash(measurementCopy.get()), TnHash(measurement));

    auto setCopy = Set::adopt(tn::as<TnMeasurementSetRef>(TnCopy(set.get())));
    EXPECT_TRUE(TnEqual(setCopy.get(), set.get()));
    TnMeasurementColorRef color = TnMeasurementGetColorAtIndex(measurement, 0);
    auto colorCopy = Color::adopt(tn::as<TnMeasurementColorRef>(TnCopy(color)));
    EXPECT_TRUE(TnEqual(colorCopy.get(), color));
    EXPECT_EQ(TnHash(colorCopy.get()), TnHash(color));
}

struct EqualityRow {
    const char* name;
    friend std::ostream& operator<<(std::ostream& out, const EqualityRow& row) { return out << row.name; }
    // Applied to the second of two like colours before they are compared. The pointer is borrowed
    // for the call only.
    std::function<void(TnMeasurementColorRef)> change;
    bool equal;
};

class ColourEquality : public MeasurementTest, public ::testing::WithParamInterface<EqualityRow> {};

// Two colours built alike from distinct objects are equal: the attribute dictionaries compare by
// content, not by the identity of their values.
TEST_P(ColourEquality, ComparesByContent) {
    Color a = colorOf(kTnDeviceColorSpaceLab, {"1", "2"}, kTnDeviceIlluminant, str("D50").get());
    Color b = colorOf(kTnDeviceColorSpaceLab, {"1", "2"}, kTnDeviceIlluminant, str("D50").get());
    GetParam().change(b.get());
    // The result of TnEqual() is turned into a bool first, so any nonzero value counts as equal.
    EXPECT_EQ(TnEqual(a.get(), b.get()) != 0, GetParam().equal);
}

// The first row changes nothing and is the baseline; each other row changes one thing, so a
// failure points to the field that the comparison ignores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ColourEquality,
    ::testing::Values(EqualityRow{"Alike", [](TnMeasurementColorRef) {}, true},
                      EqualityRow{"OtherSpace",
                                  [](TnMeasurementColorRef c) {
                                      TnMeasurementColorSetColorSpace(c, kTnDeviceColorSpaceXYZ);
                                  },
                                  false},
                      EqualityRow{"OtherValue",
                                  [](TnMeasurementColorRef c) {
                                      TnMeasurementColorSetValues(c, stringsOf({"1", "3"}).get());
                                  },
                                  false},
                      EqualityRow{"OtherAttribute",
                                  [](TnMeasurementColorRef c) {
                                      // Replaces the value under a key that is already there, so
                                      // both dictionaries still have one entry and only the value
                                      // differs. The next row adds a second key instead.
                                      TnMeasurementColorSetAttribute(c, kTnDeviceIlluminant,
                                                                     kTnDeviceIlluminantD65);
                                  },
                                  false},
                      EqualityRow{"ExtraAttribute",
                                  [](TnMeasurementColorRef c) {
                                      TnMeasurementColorSetAttribute(c, kTnDeviceObserver,
                                                                     kTnDeviceObserver2);
                                  },
                                  false}),
    [](const auto& rowInfo) { return std::string(rowInfo.param.name); });

TEST_F(MeasurementTest, DescriptionsNameTheirFields) {
    Set set = goldenSet();
    TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(set.get(), 0);
    TnMeasurementColorRef lab = TnMeasurementGetColorAtIndex(measurement, 1);
    struct Row {
        TnTypeRef object;
        std::string start;
    };
    // Each expected start ends where a nested array's text begins, so the format of that array is
    // not fixed here.
    for (const Row& row : {Row{set.get(), "TnMeasurementSetRef {\nmeasurements = "},
                           Row{measurement, "TnMeasurementRef {\nmode = SingleReflectance\nreps = "},
                           Row{lab, "TnMeasurementColor {\ncolorspace = Lab\nvalues = "}}) {
        const std::string description = text(String::adopt(TnCopyDescription(row.object)).get());
        EXPECT_EQ(description.substr(0, row.start.size()), row.start);
        // The last three characters are a newline, the brace and another newline. A description
        // shorter than three characters would make substr() throw.
        EXPECT_EQ(description.substr(description.size() - 3), "\n}\n");
    }
    const std::string colour = text(String::adopt(TnCopyDescription(lab)).get());
    EXPECT_NE(colour.find("\nattributes = "), std::string::npos);
}

// ---- Coding.

TEST_F(MeasurementTest, EachRecordSurvivesARoundTrip) {
    Set set = goldenSet();
    TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(set.get(), 0);
    // Covers each level as the root of its own stream. The casts give the list one common element
    // type.
    for (TnTypeRef record : {static_cast<TnTypeRef>(set.get()), static_cast<TnTypeRef>(measurement),
                             static_cast<TnTypeRef>(TnMeasurementGetColorAtIndex(measurement, 0))}) {
        Object decoded = roundTrip(record);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(TnGetTypeID(decoded.get()), TnGetTypeID(record));
        EXPECT_TRUE(TnEqual(decoded.get(), record)) << __TnRuntimeGetTypeClassName(record);
    }
    // A set with neither name nor measurements has to survive as well, not only a filled one.
    Set empty = Set::adopt(TnMeasurementSetCreate());
    Set decodedEmpty = roundTrip(empty.get());
    ASSERT_TRUE(decodedEmpty);
    EXPECT_TRUE(TnEqual(decodedEmpty.get(), empty.get()));
}

TEST_F(MeasurementTest, GoldenStream) {
    Set set = goldenSet();
    // Encoding and decoding are checked separately against fixed bytes. A mistake made alike in
    // both directions would pass a round trip but fails here.
    expectEncodesTo(set.get(), kMeasurementSetGolden);

    Object decoded = decodeGolden(kMeasurementSetGolden);
    auto decodedSet = tn::as<TnMeasurementSetRef>(decoded.get());
    ASSERT_EQ(TnGetTypeID(decodedSet), TnMeasurementSetGetTypeID());
    EXPECT_TRUE(TnEqual(decodedSet, set.get()));
    EXPECT_EQ(text(TnMeasurementSetGetName(decodedSet)), "Set");
    TnMeasurementRef measurement = TnMeasurementSetGetMeasurementAtIndex(decodedSet, 0);
    ASSERT_EQ(TnMeasurementGetColorCount(measurement), 2u);
    TnMeasurementColorRef spectral =
        TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceSpectral);
    Array range = Array::adopt(TnMeasurementColorCopySpectralRange(spectral));
    EXPECT_EQ(textsOf(range.get()), (std::vector<std::string>{"400", "700", "150"}));
    TnMeasurementColorRef lab = TnMeasurementGetColorForColorSpace(measurement, kTnDeviceColorSpaceLab);
    EXPECT_EQ(text(TnMeasurementColorGetIlluminant(lab)), "D50");
    // The call takes no length, so the array needs one slot for each of the three Lab values.
    double values[3] = {};
    ASSERT_TRUE(TnMeasurementColorGetDoubleValues(lab, values));
    EXPECT_EQ(std::vector<double>(values, values + 3), (std::vector<double>{52.5, -3.25, 10.0}));
}

} // namespace
