// Run metadata: instrument term, start timestamp shape test, trimmed
// software fields and the "velmora." extra keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mzml/mzml.hpp"

namespace {

namespace cct = corvane_core::types;

// One input for the RFC 3339 shape check, paired with whether mzml::is_rfc3339 is expected to
// accept it.
struct Rfc3339Case {
  std::string text;
  bool passes;
};

// The cases pin the accepted shape. Lowercase t and z are allowed. Seconds need exactly two
// digits, and a fraction needs at least one digit after the dot. An offset must be ±HH:MM with the
// colon. Nothing may follow the zone, not even a blank. Field values are not range-checked, so
// month 13 or hour 25 still pass.
TEST(MzmlRunMetadata, Rfc3339ShapeTest) {
  const std::vector<Rfc3339Case> cases = {
      {"2023-04-01T10:20:30Z", true},
      {"2023-04-01t10:20:30.123456+02:00", true},
      {"2023-04-01T10:20:30z", true},
      {"2023-04-01T10:20:30-00:30", true},
      {"2023-13-01T25:99:99Z", true},  // shape only
      {"2023-04-01T10:20:30.5Z", true},
      {"2023-04-01 10:20:30Z", false},
      {"2023-04-01T10:20:30", false},
      {"2023-04-01T10:20:30.Z", false},
      {"2023-04-01T10:20:30.123", false},
      {"2023-04-01T10:20:30+0200", false},
      {"2023-04-01T10:20:30Z ", false},
      {"2023-04-01T10:20:30ZZ", false},
      {"2023-04-01T10:20:30+02:0a", false},
      {"2023/04/01T10:20:30Z", false},
      {"2023-04-01T10-20:30Z", false},
      {"2023-0a-01T10:20:30Z", false},
      {"", false},
      {"2023-04-01T10:20:3Z", false},
  };
  for (const auto& c : cases) {
    // The quotes around the text make leading or trailing blanks visible when a case fails.
    EXPECT_EQ(mzml::is_rfc3339(c.text), c.passes) << "'" << c.text << "'";
  }
}

// One instrument name, paired with the CV accession and term name that instrument_model_term
// should return for it.
struct ModelCase {
  std::string name;
  std::string accession;
  std::string term_name;
};

// The cases show a case-sensitive match on the start of the name in which the most specific known
// name wins. For example, "timsTOF Pro 2 with extras" maps to Pro 2 rather than Pro, and "timsTOF
// flex" falls back to the plain timsTOF term because only "fleX" is listed. A name in another
// case, one with a leading blank, or an empty name gets the generic Bruker model term MS:1000122.
TEST(MzmlRunMetadata, InstrumentModelTerm) {
  const std::vector<ModelCase> cases = {
      {"timsTOF Pro", "MS:1003005", "timsTOF Pro"},
      {"timsTOF Pro 2", "MS:1003230", "timsTOF Pro 2"},
      {"timsTOF Pro 2 with extras", "MS:1003230", "timsTOF Pro 2"},
      {"timsTOF Ultra", "MS:1003229", "timsTOF"},
      {"timsTOF flex", "MS:1003229", "timsTOF"},
      {"timsTOF fleX", "MS:1003124", "timsTOF fleX"},
      {"timsTOF SCP", "MS:1003231", "timsTOF SCP"},
      {"timsTOF HT", "MS:1003404", "timsTOF HT"},
      {"impact II", "MS:1002666", "impact II"},
      {"impact HD", "MS:1002077", "impact"},
      {"maXis II ETD", "MS:1003004", "maXis II"},
      {"maXis 4G", "MS:1001541", "maXis"},
      {"TIMSTOF PRO", "MS:1000122", "Bruker Daltonics instrument model"},
      {" timsTOF Pro", "MS:1000122", "Bruker Daltonics instrument model"},
      {"", "MS:1000122", "Bruker Daltonics instrument model"},
  };
  for (const auto& c : cases) {
    auto term = mzml::instrument_model_term(c.name);
    EXPECT_EQ(term.accession.view(), c.accession) << c.name;
    EXPECT_EQ(term.name.view(), c.term_name) << c.name;
  }
}

// The software fields are padded with ASCII blanks, a tab and a no-break space (U+00A0), so the
// run record shows what trimming removes. The date carries a fraction and an offset, so it passes
// the shape check as given.
types::Metadata sample_metadata() {
  types::Metadata m;
  m.schema_version_major = 3;
  m.schema_version_minor = 7;
  m.instrument_name = "timsTOF Pro";
  m.acquisition_software = "  timsControl\t";
  m.acquisition_software_version = "\u00a04.1.12 ";
  m.compression_type = 2;
  m.acquisition_date_time = "2023-04-01T10:20:30.5+02:00";
  return m;
}

// With table calibration, only the calibration kind goes into extra and no fallback reason key
// appears. The serial is taken from the argument passed in, not from the metadata.
TEST(MzmlRunMetadata, TablesCalibratedRun) {
  calibration::BundleCalibration cal;
  cal.model_kind = calibration::MzModelKind::Tables;
  auto run = mzml::run_metadata_for(sample_metadata(), "run_01.d", std::string("1234"), cal);

  EXPECT_EQ(run.source_file_name, "run_01.d");
  EXPECT_EQ(run.source_file_format, (cct::CvTerm{"MS:1002817", "Bruker TDF format"}));
  EXPECT_EQ(run.native_id_format, (cct::CvTerm{"MS:1002818", "Bruker TDF nativeID format"}));
  // The instrument term comes from instrument_name through the same mapping tested in
  // InstrumentModelTerm.
  EXPECT_EQ(run.instrument, (cct::CvTerm{"MS:1003005", "timsTOF Pro"}));
  EXPECT_EQ(run.instrument_serial_number, "1234");
  EXPECT_EQ(run.software_name, "velmora");
  EXPECT_EQ(run.software_version, "3.0.0");
  EXPECT_EQ(run.acquisition_software_name, "timsControl");
  // The no-break space and the trailing blank are both trimmed, so Unicode whitespace counts as
  // well as ASCII.
  EXPECT_EQ(run.acquisition_software_version, "4.1.12");
  // The date passes the shape check, so it is copied unchanged as the start timestamp.
  EXPECT_EQ(run.start_timestamp, "2023-04-01T10:20:30.5+02:00");
  EXPECT_EQ(run.mobility_array_kind,
            corvane_core::enums::MobilityArrayKind::InverseReducedVsPerCm2);
  EXPECT_TRUE(run.analyzers.empty());
  // Extra holds the raw metadata values as strings under "velmora." keys. The numbers are written
  // in decimal and the date is not trimmed.
  const cct::ExtraMap expected = {
      {"velmora.acquisition_date_time", "2023-04-01T10:20:30.5+02:00"},
      {"velmora.compression_type", "2"},
      {"velmora.instrument_name", "timsTOF Pro"},
      {"velmora.mz_calibration", "tables"},
      {"velmora.schema_version_major", "3"},
      {"velmora.schema_version_minor", "7"},
  };
  EXPECT_EQ(run.extra, expected);
}

TEST(MzmlRunMetadata, FallbackRunWithSparseMetadata) {
  types::Metadata m;
  // Software text made only of blanks and a tab trims to nothing.
  m.acquisition_software = " \t ";
  m.acquisition_date_time = "2023-04-01T10:20:30Z ";  // trailing blank fails the shape test
  calibration::BundleCalibration cal;
  cal.model_kind = calibration::MzModelKind::RangeFallback;
  cal.fallback_reason = "the MzCalibration table is absent";
  // An empty source file name and no serial number are both accepted.
  auto run = mzml::run_metadata_for(m, "", std::nullopt, cal);

  // The default-constructed instrument name is empty, so the generic Bruker term is used.
  EXPECT_EQ(run.instrument, (cct::CvTerm{"MS:1000122", "Bruker Daltonics instrument model"}));
  EXPECT_EQ(run.instrument_serial_number, std::nullopt);
  // Software text that trims to empty becomes absent rather than an empty string.
  EXPECT_EQ(run.acquisition_software_name, std::nullopt);
  EXPECT_EQ(run.acquisition_software_version, std::nullopt);
  // A date that fails the shape check yields no start timestamp, yet its raw text is still kept in
  // extra below.
  EXPECT_EQ(run.start_timestamp, std::nullopt);
  // The numeric fields of a default-constructed Metadata appear as "0". The range-fallback kind
  // adds the fallback reason as its own key.
  const cct::ExtraMap expected = {
      {"velmora.acquisition_date_time", "2023-04-01T10:20:30Z "},
      {"velmora.compression_type", "0"},
      {"velmora.instrument_name", ""},
      {"velmora.mz_calibration", "range_fallback"},
      {"velmora.mz_calibration_fallback_reason", "the MzCalibration table is absent"},
      {"velmora.schema_version_major", "0"},
      {"velmora.schema_version_minor", "0"},
  };
  EXPECT_EQ(run.extra, expected);

  // Once the date is absent, the key is left out entirely rather than written with an empty value.
  m.acquisition_date_time.reset();
  EXPECT_FALSE(mzml::run_metadata_for(m, "", std::nullopt, cal)
                   .extra.contains("velmora.acquisition_date_time"));
}

}  // namespace
