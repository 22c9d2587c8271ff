// Number rules and text helpers: trimming, the unsigned and float forms,
// float formatting, the quoted form and UTF-8 repair.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "text.hpp"

namespace {

struct TrimCase {
  std::string in;
  std::string out;
};

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  const TrimCase cases[] = {
      {" 2 ", "2"},
      {"\t\n\v\f\r2\r\n", "2"},
      {"", ""},
      {"   ", ""},
      {"a b", "a b"},  // inner space kept
      {"\xC2\xA0"
       "2\xE3\x80\x80",
       "2"},  // U+00A0, U+3000
      {"\xC2\x85"
       "2\xE1\x9A\x80",
       "2"},  // U+0085, U+1680
      {"\xE2\x80\x80"
       "2\xE2\x80\x8A",
       "2"},  // U+2000, U+200A
      {"\xE2\x80\xA8"
       "2\xE2\x80\xA9",
       "2"},  // U+2028, U+2029
      {"\xE2\x80\xAF"
       "2\xE2\x81\x9F",
       "2"},  // U+202F, U+205F
      {"\xE2\x80\x8B"
       "2",
       "\xE2\x80\x8B"
       "2"},                               // U+200B is not White_Space
      {"2\xEF\xBB\xBF", "2\xEF\xBB\xBF"},  // U+FEFF neither
      {"\xE1\xA0\x8E"
       "2",
       "\xE1\xA0\x8E"
       "2"},                                               // U+180E neither
      {"\xC3\xA9 ", "\xC3\xA9"},                           // multi-byte text next to a blank
      {" \xE2\x80\x83\xC3\xA9\xE2\x80\x83 ", "\xC3\xA9"},  // U+2003 around é
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.in), c.out) << "input: " << c.in;
}

// parse_u32 must accept exactly one optional plus sign followed by one or more ASCII digits whose
// value fits in 32 bits. There is no minus sign even for zero, no separators, no base prefixes and
// no surrounding blanks.
TEST(TextTest, ParseU32AcceptsPlusAndDigitsOnly) {
  const std::pair<std::string, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"2", 2u},
      {"+2", 2u},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"000000000000000000000000007", 7u},  // leading zeros are not overflow
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"18446744073709551617", std::nullopt},  // wraps a 64-bit accumulator to 1
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {"-0", std::nullopt},
      {"-2", std::nullopt},
      {"2.0", std::nullopt},
      {"0x2", std::nullopt},
      {"1e3", std::nullopt},
      {" 2", std::nullopt},  // trimming is the caller's job
      {"2 ", std::nullopt},
      {"1_000", std::nullopt},
      {"\xEF\xBC\x92", std::nullopt},  // FULLWIDTH DIGIT TWO
      {"abc", std::nullopt},
  };
  // Each failing case is reported with its input, so one bad row is easy to find among the others.
  for (const auto& [in, out] : cases) EXPECT_EQ(text::parse_u32(in), out) << "input: " << in;
}

// parse_f64 takes an optional sign, digits with an optional point (either side may be empty but
// not both) and an optional exponent that must carry digits. Magnitudes past the double range
// become a signed infinity, and tiny ones become zero. The smallest subnormal survives unchanged.
// The words inf and infinity are matched in any letter case.
TEST(TextTest, ParseF64Forms) {
  const std::pair<std::string, double> cases[] = {
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+1.5", 1.5},
      {"0", 0.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e3", 1000.0},
      {"1E-3", 0.001},
      {"2.5e+2", 250.0},
      {"0.1", 0.1},
      {"100", 100.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"inf", std::numeric_limits<double>::infinity()},
      {"INF", std::numeric_limits<double>::infinity()},
      {"+iNf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-INFINITY", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::parse_f64(in), out) << "input: " << in;
  // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign of a negative zero is checked separately with
  // signbit.
  EXPECT_TRUE(std::signbit(text::parse_f64("-0")));
  EXPECT_TRUE(std::signbit(text::parse_f64("-0.0e5")));
}

// The word nan and every rejected form share one result. A caller therefore cannot tell a NaN
// literal from malformed text by the returned value alone.
TEST(TextTest, ParseF64NanWordsAndRejectsGiveNan) {
  const std::string cases[] = {
      "nan",   "NaN",   "NAN",  "-nan", "+nan",  // the word itself
      "",      ".",     "+",    "-",    "e5",      "1e",           "1e+",       "1e-",    "0x10",
      "0x1p3", "1.5.2", " 1.5", "1.5 ", "infinit", "infinityy",    "in",        "nan(1)", "nanq",
      "1,5",   "+-1",   "--1",  "1.5f", "1d3",     "\xEF\xBC\x91", "inf inity",
  };
  // NaN compares unequal to itself, so isnan is used here instead of EXPECT_EQ.
  for (const auto& in : cases) EXPECT_TRUE(std::isnan(text::parse_f64(in))) << "input: " << in;
}

// The float form must not depend on the process's numeric locale (a host
// program may have called setlocale).
TEST(TextTest, ParseF64IgnoresTheNumericLocale) {
  // The compiled locale is kept in a scratch directory, so later runs can reuse it without
  // rebuilding.
  const char* kDir = "/tmp/velmora-test-locale";
  const std::string name = "de_DE.UTF-8";
  std::filesystem::create_directories(kDir);
  // localedef runs only when the compiled locale is missing. Its exit status is ignored because
  // the setlocale call below decides whether the test can run.
  if (!std::filesystem::exists(std::string(kDir) + "/" + name)) {
    std::string cmd =
        "localedef -i de_DE -f UTF-8 " + std::string(kDir) + "/" + name + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  // LOCPATH makes the C library look for locales in the scratch directory. It must be set before
  // setlocale is called.
  setenv("LOCPATH", kDir, 1);
  if (!std::setlocale(LC_NUMERIC, name.c_str())) {
    // LOCPATH is cleared before skipping, so tests that run later in the same process do not
    // inherit it.
    unsetenv("LOCPATH");
    GTEST_SKIP() << "no locale with a decimal comma available";
  }
  // Both parses and the format call run while the decimal-comma locale is active. The results are
  // captured so the global locale can be restored before any expectation is checked.
  const double with_point = text::parse_f64("1.6");
  // Under this locale a locale-aware conversion would read "1,6" as 1.6. The test requires NaN,
  // which means the comma is still rejected.
  const double with_comma = text::parse_f64("1,6");
  const std::string formatted = text::format_float(0.5);
  // Restoring the C locale here keeps the changed numeric locale from leaking into the remaining
  // tests.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  EXPECT_EQ(with_point, 1.6);
  EXPECT_TRUE(std::isnan(with_comma));
  EXPECT_EQ(formatted, "0.5");
}

// format_float writes the shortest digits that round-trip, always in positional form and never
// with an exponent. That is why 5e-324 expands to 323 zeros after the point. Infinity is written
// as inf, and NaN is written as NaN with its sign dropped.
TEST(TextTest, FormatFloatShortestPositional) {
  const std::pair<double, std::string> cases[] = {
      {2.0, "2"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // not exact: shortest digits, then zeros
      {-1.2345e25, "-12345000000000000000000000"},
      {0.000001234, "0.000001234"},
      {1e15 + 0.3, "1000000000000000.2"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::format_float(in), out);
}

// format_fixed and format_exp take a digit count after the point, and both keep the sign of the
// value. The exponent is printed with no plus sign and no zero padding, so 1500 with 4 digits
// gives 1.5000e3 rather than the printf %e form 1.5000e+03.
TEST(TextTest, FormatFixedAndExponent) {
  EXPECT_EQ(text::format_fixed(1.26, 1), "1.3");
  EXPECT_EQ(text::format_fixed(2.0, 3), "2.000");
  EXPECT_EQ(text::format_fixed(-0.0005, 3), "-0.001");
  // NaN ignores the requested digit count and prints the same word as format_float.
  EXPECT_EQ(text::format_fixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(text::format_exp(1500.0, 4), "1.5000e3");
  EXPECT_EQ(text::format_exp(0.00123, 4), "1.2300e-3");
  EXPECT_EQ(text::format_exp(1.0, 2), "1.00e0");
  EXPECT_EQ(text::format_exp(-2.5e-300, 1), "-2.5e-300");
  EXPECT_EQ(text::format_exp(0.0, 1), "0.0e0");
  EXPECT_EQ(text::format_exp(-std::numeric_limits<double>::infinity(), 2), "-inf");
}

TEST(TextTest, QuotedEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"it's", R"("it's")"},  // single quote stays
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x9F", R"("\u{9f}")"},                     // C1 control
      {"e\xCC\x81", R"("e\u{301}")"},                  // combining acute accent
      {"\xE2\x9D\xA4\xEF\xB8\x8F", R"("❤\u{fe0f}")"},  // variation selector extends
      {"\xE2\x80\x8C", R"("\u{200c}")"},               // ZWNJ (grapheme extender)
      {"\xE2\x80\x8B", R"("\u{200b}")"},               // ZERO WIDTH SPACE (format char)
      {"\xE2\x80\x8D", R"("\u{200d}")"},               // ZWJ
      {"\xEF\xBB\xBF", R"("\u{feff}")"},
      {"\xC2\xAD", R"("\u{ad}")"},  // soft hyphen
      {"\xC2\xA0", R"("\u{a0}")"},  // no-break space
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"\xE2\x80\xA8", R"("\u{2028}")"},
      {"\xCD\xB8", R"("\u{378}")"},            // unassigned
      {"\xEE\x80\x80", R"("\u{e000}")"},       // private use
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},  // LANGUAGE TAG (format)
      {" ", R"(" ")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // é printable
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"/data/run_01.d", R"("/data/run_01.d")"},
      // Invalid UTF-8 is replaced by U+FFFD (printable) before escaping.
      {"\xff", "\"\xEF\xBF\xBD\""},
      {"a\xC0\x80"
       "b",
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\xF0\x9F\x98"
       "x",
       "\"\xEF\xBF\xBDx\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::quoted(in), out) << "input: " << in;
}

// utf8_error returns nothing for valid input and describes only the first fault, giving the byte
// index where it starts. A sequence cut short at the very end of the input is reported as
// incomplete. A cut-short sequence followed by more bytes, or a byte that can never start a valid
// sequence, is reported as invalid, with the count of bytes it covers.
TEST(TextTest, Utf8ErrorDescribesTheFirstFault) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"abc", std::nullopt},
      {"\xC3\xA9\xF0\x9F\x98\x80", std::nullopt},
      {"a\xff"
       "b",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82"
       "a",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98"
       "a",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xF0", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xC0", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::utf8_error(in), out) << "input: " << in;
  // lossy_utf8 leaves valid text byte-for-byte unchanged. Each faulty run is replaced by one
  // U+FFFD, following the same counting that quoted uses for its repair.
  EXPECT_EQ(text::lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(text::lossy_utf8("a\xE2\x82"
                             "b\xff"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

}  // namespace
