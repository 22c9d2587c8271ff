// The normalised JSON shape of records handed to Python.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "record_json.hpp"

namespace {

namespace cc = corvane_core;
using cc::json::Value;

// One normalisation case: name becomes the test's name suffix through the lambda at the end of the
// instantiation, input is the JSON text handed to normalize_record_json, and expected is the exact
// text dump must produce.
struct NormalizeCase {
  const char* name;
  const char* input;
  const char* expected;
};

class Normalize : public testing::TestWithParam<NormalizeCase> {};

// Parses the input, normalises it in place, then checks the result twice.
TEST_P(Normalize, RewritesAsSpecified) {
  Value value = Value::parse(GetParam().input);
  record_json::normalize_record_json(value);
  // Re-dumping the parsed expected text compares values whatever the literal's spelling, so a
  // mismatch here is a content difference rather than a formatting one.
  EXPECT_EQ(value.dump(), Value::parse(GetParam().expected).dump());
  // Also the textual order: members sorted by name at every level.
  EXPECT_EQ(value.dump(), GetParam().expected);
}

// Together the cases show the rules: an object with native_id gains an empty extra if it has none,
// plus a reported_ copy of each of total_ion_current, base_peak_mz and base_peak_intensity it
// holds, replacing older reported_ values; one with source_file_name gains only extra; enumerator
// strings are lowered in ASCII letters only; mobility_array_kind names are mapped and unknown ones
// kept; nested objects are searched, but array elements other than the analyzers strings are not,
// nor a member holding an object under an enumerator's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    testing::Values(
        NormalizeCase{
            "spectrum_gets_extra_and_reported", R"({"native_id":"a","total_ion_current":null})",
            R"({"extra":{},"native_id":"a","reported_total_ion_current":null,"total_ion_current":null})"},
        NormalizeCase{
            "reported_copies_all_three_and_replace_old_values",
            R"({"base_peak_intensity":9.5,"base_peak_mz":200.25,"extra":{"k":"v"},"native_id":"n","reported_base_peak_mz":1,"total_ion_current":12.0})",
            R"({"base_peak_intensity":9.5,"base_peak_mz":200.25,"extra":{"k":"v"},"native_id":"n","reported_base_peak_intensity":9.5,"reported_base_peak_mz":200.25,"reported_total_ion_current":12.0,"total_ion_current":12.0})"},
        NormalizeCase{"reported_only_for_members_present", R"({"base_peak_mz":3,"native_id":"n"})",
                      R"({"base_peak_mz":3,"extra":{},"native_id":"n","reported_base_peak_mz":3})"},
        NormalizeCase{
            "run_metadata_gets_extra_but_no_reported",
            R"({"analyzers":["TOFMS",3,"EThcD"],"mobility_array_kind":"InverseReducedVsPerCm2","source_file_name":"x","total_ion_current":1})",
            R"({"analyzers":["tofms",3,"ethcd"],"extra":{},"mobility_array_kind":"inverse_reduced_k0","source_file_name":"x","total_ion_current":1})"},
        NormalizeCase{"drift_time_kind", R"({"mobility_array_kind":"DriftTimeMilliseconds"})",
                      R"({"mobility_array_kind":"drift_time_ms"})"},
        NormalizeCase{"unknown_kind_left", R"({"mobility_array_kind":"Other"})",
                      R"({"mobility_array_kind":"Other"})"},
        NormalizeCase{"array_at_top_not_searched", R"([{"polarity":"Positive"}])",
                      R"([{"polarity":"Positive"}])"},
        NormalizeCase{"array_member_not_searched", R"({"list":[{"polarity":"Positive"}]})",
                      R"({"list":[{"polarity":"Positive"}]})"},
        NormalizeCase{"nested_object_processed", R"({"x":{"polarity":"Positive"}})",
                      R"({"x":{"polarity":"positive"}})"},
        NormalizeCase{
            "precursor_enumerators",
            R"({"native_id":"n","precursor":{"activation":"EThcD","analyzer":"TOFMS","ce_is_nce":false}})",
            R"({"extra":{},"native_id":"n","precursor":{"activation":"ethcd","analyzer":"tofms","ce_is_nce":false}})"},
        NormalizeCase{"enumerator_member_holding_object_is_not_searched",
                      R"({"polarity":{"scan_mode":"Centroid"},"scan_mode":null})",
                      R"({"polarity":{"scan_mode":"Centroid"},"scan_mode":null})"},
        NormalizeCase{"analyzers_not_an_array_left", R"({"analyzers":"TOFMS"})",
                      R"({"analyzers":"TOFMS"})"},
        NormalizeCase{"only_ascii_letters_lowered", R"({"analyzer":"TÖF-MS_Ä"})",
                      R"({"analyzer":"tÖf-ms_Ä"})"},
        NormalizeCase{
            "chromatogram_untouched",
            R"({"chromatogram_type":{"accession":"MS:1000235","name":"total ion current chromatogram"},"id":"TIC","index":0,"intensity":[10.0],"precursor_mz":null,"product_mz":null,"time_sec":[1.5]})",
            R"({"chromatogram_type":{"accession":"MS:1000235","name":"total ion current chromatogram"},"id":"TIC","index":0,"intensity":[10.0],"precursor_mz":null,"product_mz":null,"time_sec":[1.5]})"},
        NormalizeCase{"scalar_untouched", R"("Positive")", R"("Positive")"}),
    [](const testing::TestParamInfo<NormalizeCase>& info) { return std::string(info.param.name); });

// A spectrum with three peaks whose two largest intensities tie at 9.0 (m/z 200.25 and 300.125)
// and sum to 5 + 9 + 9 = 23. No total or base peak is stored, so split_record must compute both.
// The retention time needs all seventeen significant digits to read back as the same double.
cc::types::SpectrumRecord sample_record() {
  cc::types::SpectrumRecord r;
  r.index = 4;
  r.scan_number = 5;
  r.native_id = "frame=3 scan=10-20";
  r.ms_level = 2;
  r.polarity = cc::enums::Polarity::Negative;
  r.scan_mode = cc::enums::ScanMode::Centroid;
  r.analyzer = cc::enums::Analyzer::TOFMS;
  r.retention_time_sec = 0.30000000000000004;
  r.precursor = cc::types::PrecursorInfo{};
  r.precursor->activation = cc::enums::Activation::HCD;
  r.precursor->charge = -2;
  r.mz = {100.5, 200.25, 300.125};
  r.intensity = {5.0f, 9.0f, 9.0f};
  r.inv_mobility_per_peak = std::vector<float>{1.25f, 1.0f, 0.75f};
  r.extra = {{"velmora.frame_id", "3"}};
  return r;
}

// split_record hands the peak arrays back as vectors, leaves only placeholders for them in
// scalars_json, and computes the effective totals from those vectors.
TEST(SplitRecord, PeakArraysBypassTheTextAndEffectiveValuesUseThem) {
  auto split = record_json::split_record(sample_record());
  ASSERT_TRUE(split.has_value()) << split.error().message();
  EXPECT_EQ(split->mz, (std::vector<double>{100.5, 200.25, 300.125}));
  EXPECT_EQ(split->intensity, (std::vector<float>{5.0f, 9.0f, 9.0f}));
  EXPECT_EQ(split->inv_mobility_per_peak, (std::vector<float>{1.25f, 1.0f, 0.75f}));
  // 5 + 9 + 9, summed from the intensities because the record stores no total.
  EXPECT_EQ(split->total_ion_current, 23.0);
  ASSERT_TRUE(split->base_peak.has_value());
  EXPECT_EQ(split->base_peak->mz, 200.25);  // the first of two equal maxima
  EXPECT_EQ(split->base_peak->intensity, 9.0);

  Value parsed = Value::parse(split->scalars_json);
  // Inside the text the peak arrays are empty, while the optional per-peak mobility becomes null
  // rather than an empty array.
  EXPECT_EQ(parsed.at("mz"), Value::array());
  EXPECT_EQ(parsed.at("intensity"), Value::array());
  EXPECT_TRUE(parsed.at("inv_mobility_per_peak").is_null());
  // Null because the record stores no total or base peak; values computed from the peaks are not
  // reported.
  EXPECT_TRUE(parsed.at("reported_total_ion_current").is_null());
  EXPECT_TRUE(parsed.at("reported_base_peak_mz").is_null());
  // Enumerators are written in the lowered names, at the top level and inside precursor.
  EXPECT_EQ(parsed.at("polarity"), "negative");
  EXPECT_EQ(parsed.at("precursor").at("activation"), "hcd");
  EXPECT_EQ(parsed.at("precursor").at("charge"), -2);
  EXPECT_EQ(parsed.at("extra"), Value::parse(R"({"velmora.frame_id":"3"})"));
  EXPECT_EQ(parsed.at("retention_time_sec").get<double>(), 0.30000000000000004)
      << "the text must read back to the same double: " << split->scalars_json;
}

// Stored values override the ones derived from the peaks: the peaks still sum to 23 with a base
// peak at 200.25, yet 500, 123 and 7 come back, and each is also copied to its reported_ member. A
// cleared extra is written as an empty object, not dropped.
TEST(SplitRecord, StoredValuesWinAndAreReported) {
  auto record = sample_record();
  record.total_ion_current = 500.0;
  record.base_peak_mz = 123.0;
  record.base_peak_intensity = 7.0;
  record.extra.clear();
  auto split = record_json::split_record(std::move(record));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->total_ion_current, 500.0);
  EXPECT_EQ(split->base_peak->mz, 123.0);
  EXPECT_EQ(split->base_peak->intensity, 7.0);
  Value parsed = Value::parse(split->scalars_json);
  EXPECT_EQ(parsed.at("reported_total_ion_current").get<double>(), 500.0);
  EXPECT_EQ(parsed.at("reported_base_peak_mz").get<double>(), 123.0);
  EXPECT_EQ(parsed.at("reported_base_peak_intensity").get<double>(), 7.0);
  EXPECT_EQ(parsed.at("extra"), Value::object());
}

// With no peaks the total still compares equal to 0.0 but carries the sign bit, which only signbit
// can detect, and there is no base peak.
TEST(SplitRecord, EmptyPeaksGiveNegativeZeroAndNoBasePeak) {
  auto record = sample_record();
  record.mz.clear();
  record.intensity.clear();
  record.inv_mobility_per_peak.reset();
  auto split = record_json::split_record(std::move(record));
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->total_ion_current, 0.0);
  EXPECT_TRUE(std::signbit(split->total_ion_current));
  EXPECT_FALSE(split->base_peak.has_value());
  EXPECT_FALSE(split->inv_mobility_per_peak.has_value());
}

// A NaN intensity is neither rejected nor turned into null: it stays in the returned vector and
// makes the summed total NaN.
TEST(SplitRecord, NonFiniteIntensitiesStayNumbers) {
  auto record = sample_record();
  record.intensity[1] = std::numeric_limits<float>::quiet_NaN();
  auto split = record_json::split_record(std::move(record));
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(std::isnan(split->intensity[1]));
  EXPECT_TRUE(std::isnan(split->total_ion_current));
}

// normalized_text serialises a whole run metadata or chromatogram value with members sorted by
// name, unset optionals as null and enumerators in their lowered or mapped names. Run metadata
// gains an empty extra; the chromatogram does not.
TEST(NormalizedText, RunMetadataAndChromatogram) {
  // The arguments fill source_file_name, source_file_format, native_id_format, instrument,
  // software_name and software_version, in that order, as the expected text shows.
  auto meta = cc::types::RunMetadata::make("run.d", {"MS:1002817", "Bruker TDF format"},
                                           {"MS:1002818", "Bruker TDF nativeID format"},
                                           {"MS:1000031", "instrument model"}, "velmora", "3.0.0");
  meta.mobility_array_kind = cc::enums::MobilityArrayKind::InverseReducedVsPerCm2;
  meta.analyzers = {cc::enums::Analyzer::TOFMS};
  auto text = record_json::normalized_text(meta);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"acquisition_software_name":null,"acquisition_software_version":null,)"
            R"("analyzers":["tofms"],"extra":{},"instrument":{"accession":"MS:1000031",)"
            R"("name":"instrument model"},"instrument_serial_number":null,)"
            R"("mobility_array_kind":"inverse_reduced_k0","native_id_format":{"accession":)"
            R"("MS:1002818","name":"Bruker TDF nativeID format"},"software_name":"velmora",)"
            R"("software_version":"3.0.0","source_file_format":{"accession":"MS:1002817",)"
            R"("name":"Bruker TDF format"},"source_file_name":"run.d","start_timestamp":null})");

  cc::types::ChromatogramRecord chrom;
  chrom.id = "TIC";
  chrom.time_sec = {1.5f, 3.0f};
  chrom.intensity = {10.0f, std::numeric_limits<float>::infinity()};
  // Unlike the peak vectors of split_record, a non-finite value inside this text becomes null;
  // whole-number floats keep a trailing .0, and the index left unset comes out as 0.
  auto ctext = record_json::normalized_text(chrom);
  ASSERT_TRUE(ctext.has_value());
  EXPECT_EQ(*ctext, R"({"chromatogram_type":null,"id":"TIC","index":0,"intensity":[10.0,null],)"
                    R"("precursor_mz":null,"product_mz":null,"time_sec":[1.5,3.0]})");
}

}  // namespace
