/*
 * Pins the exact JSON text that corvane_core::json produces for spectra, chromatograms and run
 * metadata. Builders make a minimal survey spectrum, a fragment spectrum with every field set to
 * edge values, and a bare and a full run. A parameterized suite converts each with to_json, dumps
 * it through text_of and compares against hand-checked text. The expected strings show that
 * members are sorted by key, absent optionals become null, extra is left out when empty,
 * non-finite floats become null and 32-bit floats are widened to double before printing. Further
 * tests check that members edited after conversion stay sorted and that invalid UTF-8 fails only
 * at dump time, as a Format error.
 */
#include <gtest/gtest.h>

#include <corvane_core/cv.hpp>
#include <corvane_core/json.hpp>
#include <corvane_core/types.hpp>
#include <functional>
#include <limits>
#include <string>

namespace {

namespace cv = corvane_core::cv;
namespace json = corvane_core::json;
using corvane_core::enums::Activation;
using corvane_core::enums::Analyzer;
using corvane_core::enums::MobilityArrayKind;
using corvane_core::enums::Polarity;
using corvane_core::enums::ScanMode;
using corvane_core::types::ChromatogramRecord;
using corvane_core::types::PrecursorInfo;
using corvane_core::types::RunMetadata;
using corvane_core::types::SpectrumRecord;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Folds both failure points, conversion and dump, into one string with an "error: " prefix, so a
// failing case prints the message in the comparison.
std::string text_of(const std::expected<json::Value, corvane_core::error::Error>& value) {
  if (!value) return "error: " + value.error().message();
  auto text = json::dump(*value);
  return text ? *text : "error: " + text.error().message();
}

SpectrumRecord survey_spectrum() {
  SpectrumRecord r;
  r.index = 0;
  r.scan_number = 1;
  r.native_id = "frame=1";
  r.ms_level = 1;
  r.retention_time_sec = 0.5;
  // The NaN intensity must come out as null inside the list.
  return std::move(r).with_peaks({100.0, 200.0, 300.5}, {1.0f, kNanF, 3.0f});
}

SpectrumRecord fragment_spectrum() {
  SpectrumRecord r;
  // The largest uint64 and uint32 must print in full, as 18446744073709551615 and 4294967295,
  // without passing through double.
  r.index = std::numeric_limits<std::uint64_t>::max();
  r.scan_number = std::numeric_limits<std::uint32_t>::max();
  r.native_id = "frame=7 scan=1";
  r.ms_level = 2;
  r.polarity = Polarity::Negative;
  r.scan_mode = ScanMode::Profile;
  r.analyzer = Analyzer::TOFMS;
  r.acquisition_event_id = 3;
  // Embedded quotes must come out escaped.
  r.filter = "ms2 \"pasef\"";
  r.retention_time_sec = 1234.5;
  // -0.0 keeps its sign in the output, while the infinity and NaN below become null.
  r.total_ion_current = -0.0;
  r.base_peak_mz = 445.12;
  r.base_peak_intensity = kInf;
  r.low_mz = 100.0;
  r.high_mz = 1700.0;
  r.ion_injection_time_ms = 0.1;
  r.inv_mobility = 1.2345;
  r.faims_cv = kNan;
  PrecursorInfo p;
  p.target_mz = 654.321;
  p.isolation_width = 2.0;
  p.charge = -2;
  // Shows the exponent form used for large doubles: 1e+20.
  p.intensity = 1e20;
  p.collision_energy = 42.0;
  p.ce_is_nce = true;
  p.precursor_native_id = "frame=6";
  p.activation = Activation::EThcD;
  p.analyzer = Analyzer::TOFMS;
  r.precursor = p;
  r.inv_mobility_per_peak = std::vector<float>{1.1f, kNanF};
  // Keys differ only in case or by a two-byte character; the expected text orders them by byte
  // value, "B" (0x42) before "b" (0x62) before 0xc3.
  r.extra = {{"velmora.b", "2"}, {"velmora.B", "1"}, {"velmora.\xc3\xa9", "3"}};
  // 16777217.0f cannot be held by a float and stores 16777216, printed 16777216.0; 0.1f widens to
  // 0.10000000149011612.
  return std::move(r).with_peaks({445.12, 500.0}, {0.1f, 16777217.0f});
}

RunMetadata bare_run() {
  // Only the six required fields; every optional member must come out null, and analyzers as an
  // empty list.
  return RunMetadata::make("run.d", cv::kBrukerTdfFormat.to_cv_term(),
                           cv::kBrukerTdfNativeIdFormat.to_cv_term(),
                           cv::kBrukerInstrumentModel.to_cv_term(), "velmora", "3.0.0");
}

RunMetadata full_run() {
  RunMetadata m = RunMetadata::make("run_01.d", cv::kBrukerTdfFormat.to_cv_term(),
                                    cv::kBrukerTdfNativeIdFormat.to_cv_term(),
                                    {"MS:1003230", "timsTOF Pro 2"}, "velmora", "3.0.0");
  m.instrument_serial_number = "1843";
  m.acquisition_software_name = "timsControl";
  m.acquisition_software_version = "4.0";
  m.start_timestamp = "2023-01-02T03:04:05Z";
  m.mobility_array_kind = MobilityArrayKind::DriftTimeMilliseconds;
  m.analyzers = {Analyzer::TOFMS, Analyzer::Sector};
  return std::move(m).with_extra_map({{"velmora.mz_calibration", "tables"}});
}

struct TextCase {
  const char* name;
  // Returns the expected-or-error result itself so text_of can report either failure point.
  std::function<std::expected<json::Value, corvane_core::error::Error>()> build;
  std::string expected;
};

class JsonText : public testing::TestWithParam<TextCase> {};

TEST_P(JsonText, MatchesHandCheckedText) {
  EXPECT_EQ(text_of(GetParam().build()), GetParam().expected);
}

// Test names come from each case's name field, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Records, JsonText,
    testing::Values(
        // No precursor, no per-peak mobility, no extra (left out); NaN inside a list is null.
        TextCase{"SurveySpectrum", [] { return json::to_json(survey_spectrum()); },
                 R"({"acquisition_event_id":null,"analyzer":null,"base_peak_intensity":null,)"
                 R"("base_peak_mz":null,"faims_cv":null,"filter":null,"high_mz":null,"index":0,)"
                 R"("intensity":[1.0,null,3.0],"inv_mobility":null,"inv_mobility_per_peak":null,)"
                 R"("ion_injection_time_ms":null,"low_mz":null,"ms_level":1,)"
                 R"("mz":[100.0,200.0,300.5],"native_id":"frame=1","polarity":null,)"
                 R"("precursor":null,"retention_time_sec":0.5,"scan_mode":null,"scan_number":1,)"
                 R"("total_ion_current":null})"},
        // Every field set: sorted precursor members, negative charge, widened 32-bit floats,
        // non-finite scalars as null, -0.0 kept, extra keys in byte order, largest integers.
        TextCase{"FragmentSpectrum", [] { return json::to_json(fragment_spectrum()); },
                 R"({"acquisition_event_id":3,"analyzer":"TOFMS","base_peak_intensity":null,)"
                 R"("base_peak_mz":445.12,)"
                 R"("extra":{"velmora.B":"1","velmora.b":"2","velmora.)"
                 "\xc3\xa9"
                 R"(":"3"},)"
                 R"("faims_cv":null,"filter":"ms2 \"pasef\"","high_mz":1700.0,)"
                 R"("index":18446744073709551615,"intensity":[0.10000000149011612,16777216.0],)"
                 R"("inv_mobility":1.2345,"inv_mobility_per_peak":[1.100000023841858,null],)"
                 R"("ion_injection_time_ms":0.1,"low_mz":100.0,"ms_level":2,)"
                 R"("mz":[445.12,500.0],"native_id":"frame=7 scan=1","polarity":"Negative",)"
                 R"("precursor":{"activation":"EThcD","analyzer":"TOFMS","ccs":null,)"
                 R"("ce_is_nce":true,"charge":-2,"collision_energy":42.0,"intensity":1e+20,)"
                 R"("isolation_width":2.0,"precursor_native_id":"frame=6","selected_mz":null,)"
                 R"("target_mz":654.321},"retention_time_sec":1234.5,"scan_mode":"Profile",)"
                 R"("scan_number":4294967295,"total_ion_current":-0.0})"},
        TextCase{"TicChromatogram",
                 [] {
                   // index is left unset, and its default of 0 appears in the expected text.
                   ChromatogramRecord c;
                   c.id = "TIC";
                   c.chromatogram_type = cv::kTotalIonCurrentChromatogram.to_cv_term();
                   c.time_sec = {1.5f, 3.0f};
                   c.intensity = {10.0f, 20.0f};
                   return json::to_json(c);
                 },
                 R"({"chromatogram_type":{"accession":"MS:1000235",)"
                 R"("name":"total ion current chromatogram"},"id":"TIC","index":0,)"
                 R"("intensity":[10.0,20.0],"precursor_mz":null,"product_mz":null,)"
                 R"("time_sec":[1.5,3.0]})"},
        TextCase{"UntypedChromatogram",
                 [] {
                   ChromatogramRecord c;
                   c.index = 3;
                   c.id = "SRM_7";
                   c.precursor_mz = 650.25;
                   // 12.7f prints as 12.699999809265137 after widening; infinity becomes null.
                   c.time_sec = {12.7f, kInfF};
                   // -0.0f stays "-0.0" and NaN becomes null, matching the scalar rules.
                   c.intensity = {-0.0f, kNanF};
                   return json::to_json(c);
                 },
                 R"({"chromatogram_type":null,"id":"SRM_7","index":3,"intensity":[-0.0,null],)"
                 R"("precursor_mz":650.25,"product_mz":null,)"
                 R"("time_sec":[12.699999809265137,null]})"},
        TextCase{"NewRunMetadata", [] { return json::to_json(bare_run()); },
                 R"({"acquisition_software_name":null,"acquisition_software_version":null,)"
                 R"("analyzers":[],"instrument":{"accession":"MS:1000122",)"
                 R"("name":"Bruker Daltonics instrument model"},"instrument_serial_number":null,)"
                 R"("mobility_array_kind":null,"native_id_format":{"accession":"MS:1002818",)"
                 R"("name":"Bruker TDF nativeID format"},"software_name":"velmora",)"
                 R"("software_version":"3.0.0","source_file_format":{"accession":"MS:1002817",)"
                 R"("name":"Bruker TDF format"},"source_file_name":"run.d",)"
                 R"("start_timestamp":null})"},
        TextCase{
            "FullRunMetadata", [] { return json::to_json(full_run()); },
            R"({"acquisition_software_name":"timsControl",)"
            R"("acquisition_software_version":"4.0","analyzers":["TOFMS","Sector"],)"
            R"("extra":{"velmora.mz_calibration":"tables"},)"
            R"("instrument":{"accession":"MS:1003230","name":"timsTOF Pro 2"},)"
            R"("instrument_serial_number":"1843","mobility_array_kind":"DriftTimeMilliseconds",)"
            R"("native_id_format":{"accession":"MS:1002818",)"
            R"("name":"Bruker TDF nativeID format"},"software_name":"velmora",)"
            R"("software_version":"3.0.0","source_file_format":{"accession":"MS:1002817",)"
            R"("name":"Bruker TDF format"},"source_file_name":"run_01.d",)"
            R"("start_timestamp":"2023-01-02T03:04:05Z"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Even a single pair gives an object of string to string.
TEST(Json, SingleExtraPairIsAnObjectOfText) {
  SpectrumRecord r = survey_spectrum();
  r.extra = {{"velmora.frame_id", "1"}};
  const auto value = json::to_json(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->at("extra").dump(), R"({"velmora.frame_id":"1"})");
}

// Callers add and rename members on the value before writing it; the order stays sorted.
TEST(Json, MembersAddedLaterStaySorted) {
  auto value = json::to_json(bare_run());
  ASSERT_TRUE(value);
  (*value)["extra"] = json::Value::object();
  (*value)["Zz"] = 1;
  (*value)["mobility_array_kind"] = "drift_time_ms";
  value->erase("instrument");
  EXPECT_EQ(text_of(std::move(*value)),
            R"({"Zz":1,"acquisition_software_name":null,"acquisition_software_version":null,)"
            R"("analyzers":[],"extra":{},"instrument_serial_number":null,)"
            R"("mobility_array_kind":"drift_time_ms","native_id_format":{"accession":"MS:1002818",)"
            R"("name":"Bruker TDF nativeID format"},"software_name":"velmora",)"
            R"("software_version":"3.0.0","source_file_format":{"accession":"MS:1002817",)"
            R"("name":"Bruker TDF format"},"source_file_name":"run.d","start_timestamp":null})");
}

TEST(Json, InvalidTextIsReturnedAsFormatError) {
  SpectrumRecord r = survey_spectrum();
  // 0xff is never valid UTF-8; to_json still succeeds and only dump rejects it, reporting the
  // zero-based index 6 right after "frame=".
  r.native_id = "frame=\xff";
  const auto value = json::to_json(r);
  ASSERT_TRUE(value);
  const auto text = json::dump(*value);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), corvane_core::error::Kind::Format);
  EXPECT_EQ(text.error().message(),
            "unsupported or unrecognized format: [json.exception.type_error.316] invalid UTF-8 "
            "byte at index 6: 0xFF");
}

}  // namespace
