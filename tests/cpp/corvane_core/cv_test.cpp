/*
 * Checks how instrument names are matched to vocabulary terms and how constant terms convert. A
 * parameterized suite passes each name to match_instrument_model and substitutes the generic
 * Bruker term when nothing matches, so every case compares one accession and one name. The cases
 * show several things: matching is case-sensitive and anchored at the start of the name, a more
 * specific row such as "timsTOF Pro 2" beats its shorter prefix "timsTOF Pro", and unlisted
 * timsTOF names fall to the family term. A separate test checks that converting a constant term
 * yields text marked static rather than owned.
 */
#include <gtest/gtest.h>

#include <corvane_core/cv.hpp>
#include <string>
#include <string_view>

namespace {

namespace cv = corvane_core::cv;

// One table row: label becomes the test-name suffix, name is fed to the matcher, expected is the
// term it must yield.
struct InstrumentCase {
  const char* label;
  std::string_view name;
  cv::Term expected;
};

class InstrumentModel : public testing::TestWithParam<InstrumentCase> {};

TEST_P(InstrumentModel, FirstPrefixRowWinsElseGenericBruker) {
  const InstrumentCase& c = GetParam();
  // value_or turns "no match" into the generic term, so rejected names are expected to equal
  // kGeneric rather than an empty optional.
  const cv::Term got = cv::match_instrument_model(c.name).value_or(cv::kBrukerInstrumentModel);
  // The quoted name labels each failure so blank or empty inputs are visible in the output.
  EXPECT_EQ(got.accession, c.expected.accession) << '"' << c.name << '"';
  EXPECT_EQ(got.name, c.expected.name) << '"' << c.name << '"';
}

// Expected term for every rejected name; it must equal cv::kBrukerInstrumentModel field for field,
// because that constant is the fallback in the test body.
constexpr cv::Term kGeneric{"MS:1000122", "Bruker Daltonics instrument model"};

// "Flex" against "FlexLowerCaseXFallsToFamily" shows case matters: "timsTOF flex" misses the fleX
// row yet still starts with the family prefix, while "Capitals" and "LeadingBlank" miss every row.
// The lambda turns labels into test names, so labels must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Names, InstrumentModel,
    testing::Values(
        InstrumentCase{"Scp", "timsTOF SCP", {"MS:1003231", "timsTOF SCP"}},
        InstrumentCase{"Ht", "timsTOF HT", {"MS:1003404", "timsTOF HT"}},
        InstrumentCase{"Pro", "timsTOF Pro", {"MS:1003005", "timsTOF Pro"}},
        InstrumentCase{"Pro2", "timsTOF Pro 2", {"MS:1003230", "timsTOF Pro 2"}},
        InstrumentCase{
            "Pro2WithMoreWords", "timsTOF Pro 2 (serial 1843)", {"MS:1003230", "timsTOF Pro 2"}},
        InstrumentCase{"Flex", "timsTOF fleX", {"MS:1003124", "timsTOF fleX"}},
        InstrumentCase{"FlexLowerCaseXFallsToFamily", "timsTOF flex", {"MS:1003229", "timsTOF"}},
        InstrumentCase{"UnlistedModelFallsToFamily", "timsTOF Ultra", {"MS:1003229", "timsTOF"}},
        InstrumentCase{"BareFamily", "timsTOF", {"MS:1003229", "timsTOF"}},
        InstrumentCase{"ImpactII", "impact II", {"MS:1002666", "impact II"}},
        InstrumentCase{"ImpactOther", "impact HD", {"MS:1002077", "impact"}},
        InstrumentCase{"MaxisIIWithMoreWords", "maXis II ETD", {"MS:1003004", "maXis II"}},
        InstrumentCase{"MaxisOther", "maXis 4G", {"MS:1001541", "maXis"}},
        InstrumentCase{"Capitals", "TIMSTOF PRO", kGeneric},
        InstrumentCase{"LeadingBlank", " timsTOF Pro", kGeneric},
        InstrumentCase{"Empty", "", kGeneric},
        InstrumentCase{"ShorterThanEveryPrefix", "timsTO", kGeneric},
        InstrumentCase{"OtherVendor", "Orbitrap Exploris 480", kGeneric}),
    [](const auto& info) { return std::string(info.param.label); });

// is_static on both fields shows the converted term refers to the constant's text instead of
// owning a copy; the equality check then confirms the content.
TEST(Term, ConvertsWithoutCopyingTheText) {
  const auto term = cv::kTotalIonCurrentChromatogram.to_cv_term();
  EXPECT_TRUE(term.accession.is_static());
  EXPECT_TRUE(term.name.is_static());
  EXPECT_EQ(term, (corvane_core::types::CvTerm{"MS:1000235", "total ion current chromatogram"}));
}

}  // namespace
