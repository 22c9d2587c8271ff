// Pieces of the mzML writer: numbers in the form Python writes them, escaping,
// base64, the encoded arrays, and the output file's rename-on-commit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "output/binary_array.hpp"
#include "output/output_file.hpp"
#include "output/xml_text.hpp"

namespace {

namespace fs = std::filesystem;

// Each case pairs a double with the exact text expected, compared as whole strings, so a missing
// ".0" or a different exponent form fails.
struct DoubleCase {
  double value;
  const char* text;  // as Python's repr() writes it
};

// The cases cover the shortest round-trip digits, a ".0" on integral values, and fixed form down
// to 0.0001 but exponent form from 0.00001 (1e-05). Large values stay fixed through
// 1234567890123456.0 and switch to exponent form at 1e16. Exponents have at least two digits and a
// sign, and nan and inf are lower case.
TEST(XmlTextTest, DoublesAreWrittenAsPythonWritesThem) {
  const DoubleCase cases[] = {
      {1050318.0, "1050318.0"},
      {0.302734, "0.302734"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.0, "123.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {538.099907257582, "538.099907257582"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const DoubleCase& c : cases) {
    // A fresh empty string per case means the appended text is the whole result.
    std::string out;
    output::append_double(out, c.value);
    // Streaming the expected text names the failing case in the report.
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// Markup characters become entities. Tab, newline and carriage return become character references
// so XML attribute-value normalisation does not turn them into spaces. Byte 0x01 becomes U+FFFD in
// UTF-8, while the apostrophe and the valid two-byte UTF-8 sequence pass through unchanged.
TEST(XmlTextTest, EscapesWhatAnAttributeCannotHold) {
  std::string out;
  output::append_escaped(out, "a&b<c>\"d\te\nf\rg\x01h'\xC3\xA9");
  EXPECT_EQ(out, "a&amp;b&lt;c&gt;&quot;d&#9;e&#10;f&#13;g\xEF\xBF\xBDh'\xC3\xA9");
}

// Inputs of 0 to 4 bytes hit each remainder of a three-byte group (0, 1 and 2, with two, one or no
// padding characters). The last input holds bytes above 0x7f and a NUL, built with an explicit
// length so the NUL is kept.
TEST(XmlTextTest, Base64OfEveryRemainder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, want] : cases) {
    // The "x" prefix checks that the call appends rather than replacing existing text.
    std::string out = "x";
    output::append_base64(out, std::as_bytes(std::span(in)));
    EXPECT_EQ(out, "x" + want);
    // The predicted length must match the real output, 4 * ceil(n / 3): 4 bytes give 8 characters.
    EXPECT_EQ(output::base64_length(in.size()), want.size());
  }
}

// The bytes of the <binary> element of an encoded array, base64-decoded.
std::vector<unsigned char> binary_of(const std::string& element) {
  // Adding 8 skips the "<binary>" tag itself; the element must contain both tags.
  const size_t from = element.find("<binary>") + 8;
  const size_t to = element.find("</binary>");
  const std::string text = element.substr(from, to - from);
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> out;
  // Each character adds 6 bits, and once 8 or more are held the top byte is emitted. For "Zg==",
  // Z=25 and g=32 give 12 bits, emitting (25<<2)|(32>>4) = 102 ('f') with 4 bits left over.
  uint32_t bits = 0;
  int n = 0;
  for (char c : text) {
    // Padding ends the data, and any fewer than 8 leftover bits are dropped.
    if (c == '=') break;
    bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    n += 6;
    if (n >= 8) {
      n -= 8;
      out.push_back(static_cast<unsigned char>((bits >> n) & 0xff));
    }
  }
  return out;
}

// The values include 1e-300 and -0.0, so the round trip must keep every bit. The accessions
// checked are the PSI-MS terms for zlib compression and 64-bit float.
TEST(BinaryArrayTest, ZlibArraysInflateToTheValues) {
  const std::vector<double> values = {100.25, 200.5, 300.75, 1e-300, -0.0};
  output::ArrayEncoder encoder(output::Compression::Zlib, 1);
  std::string element, error;
  ASSERT_TRUE(encoder.append(element, 0, output::kMzArray, std::span<const double>(values),
                             output::Storage::Float64, error));
  EXPECT_NE(element.find("MS:1000574"), std::string::npos);
  EXPECT_NE(element.find("MS:1000523"), std::string::npos);
  const auto packed = binary_of(element);
  std::vector<double> back(values.size());
  // On entry this is the buffer capacity, and uncompress replaces it with the number of bytes
  // written.
  uLongf size = back.size() * sizeof(double);
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &size, packed.data(), packed.size()),
            Z_OK);
  ASSERT_EQ(size, values.size() * sizeof(double));
  // memcmp rather than == so that -0.0 read back as 0.0 would fail.
  EXPECT_EQ(std::memcmp(back.data(), values.data(), size), 0);
  // Adding 15 skips `encodedLength="`, and stoul stops at the closing quote.
  const size_t length = std::stoul(element.substr(element.find("encodedLength=\"") + 15));
  EXPECT_EQ(length, output::base64_length(packed.size()));
}

TEST(BinaryArrayTest, NarrowedAndNumpressArraysSayWhatTheyHold) {
  const std::vector<double> values = {100.25, 200.5, 300.75};
  output::ArrayEncoder encoder(output::Compression::None, 1);
  std::string element, error;
  ASSERT_TRUE(encoder.append(element, 0, output::kMzArray, std::span<const double>(values),
                             output::Storage::Float32, error));
  const auto packed = binary_of(element);
  // Without compression the three narrowed values are exactly 12 raw bytes.
  ASSERT_EQ(packed.size(), 3 * sizeof(float));
  float first;
  std::memcpy(&first, packed.data(), sizeof first);
  // 100.25 is exactly representable as a float, so exact equality holds.
  EXPECT_EQ(first, 100.25f);
  EXPECT_NE(element.find("MS:1000576"), std::string::npos);  // no compression
  EXPECT_NE(element.find("MS:1000521"), std::string::npos);  // 32-bit float

  element.clear();
  ASSERT_TRUE(encoder.append(element, 0, output::kMzArray, std::span<const double>(values),
                             output::Storage::NumpressLinear, error));
  // The Numpress term appears together with the 64-bit float term.
  EXPECT_NE(element.find("MS:1002312"), std::string::npos);
  EXPECT_NE(element.find("MS:1000523"), std::string::npos);

  // One value is stored plainly: common decoders need two for linear prediction.
  element.clear();
  ASSERT_TRUE(encoder.append(element, 0, output::kMzArray, std::span<const double>(values).first(1),
                             output::Storage::NumpressLinear, error));
  EXPECT_EQ(element.find("MS:1002312"), std::string::npos);
  EXPECT_EQ(binary_of(element).size(), sizeof(double));

  const std::vector<double> bad = {1.0, std::numeric_limits<double>::quiet_NaN()};
  element.clear();
  // A NaN must make append fail and fill the error text rather than write an element.
  EXPECT_FALSE(encoder.append(element, 0, output::kIntensityArray, std::span<const double>(bad),
                              output::Storage::NumpressSlof, error));
  EXPECT_EQ(error, "MS-Numpress cannot store a value that is not finite");
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and test name keep each test's directory apart, and any leftover directory
    // is removed first.
    dir_ = fs::temp_directory_path() /
           ("velmora_output_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Names are sorted so the vector comparisons below do not depend on directory order.
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(OutputFileTest, NothingIsLeftUnlessCommitted) {
  {
    // Leaving this scope without commit must remove the temporary file.
    auto file = output::OutputFile::create((dir_ / "out.mzML").string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("partial"));
    EXPECT_EQ(names().size(), 1u);  // the temporary file
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(OutputFileTest, CommitRefusesToReplaceUnlessAsked) {
  const fs::path out = dir_ / "out.mzML";
  // The temporary stream is closed at the end of the statement, so "old" is on disk before create.
  std::ofstream(out) << "old";
  {
    auto file = output::OutputFile::create(out.string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    bool exists = false;
    // Without permission to replace, commit fails, reports through exists that the target is
    // there, and leaves "old" in place.
    EXPECT_FALSE(file->commit(false, &exists));
    EXPECT_TRUE(exists);
  }
  EXPECT_EQ(read(out), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"out.mzML"});

  auto file = output::OutputFile::create(out.string());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new text"));
  // Patching the first three bytes turns "new text" into "NEW text" before the rename.
  ASSERT_TRUE(file->overwrite_at(0, "NEW"));
  ASSERT_TRUE(file->commit(true, nullptr));
  EXPECT_EQ(read(out), "NEW text");
  EXPECT_EQ(names(), std::vector<std::string>{"out.mzML"});
}

TEST_F(OutputFileTest, DigestFollowsTheBytesAndRehashSeesOverwrites) {
  // 3 << 20 is 3,145,728 bytes, so the digest must follow data written past a buffer flush.
  const std::string tail(3 << 20, 'c');  // longer than the write buffer
  output::Sha1 expected;
  expected.update(std::string_view("ab"));
  expected.update(std::string_view(tail));
  const std::string want = expected.hex_digest();

  auto file = output::OutputFile::create((dir_ / "d").string());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("ab"));
  ASSERT_TRUE(file->write(tail));
  EXPECT_EQ(file->digest().hex_digest(), want);

  auto changed = output::OutputFile::create((dir_ / "e").string());
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->write("xb"));
  ASSERT_TRUE(changed->write(tail));
  // Changing "xb" back to "ab" makes the bytes equal to the first file's, so after rehash the
  // digests must match.
  ASSERT_TRUE(changed->overwrite_at(0, "a"));
  ASSERT_TRUE(changed->rehash());
  EXPECT_EQ(changed->digest().hex_digest(), want);

  // The known digest of "abc" checks Sha1 itself, so the comparisons above are not merely the
  // class agreeing with itself.
  output::Sha1 known;
  known.update(std::string_view("abc"));
  EXPECT_EQ(known.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
