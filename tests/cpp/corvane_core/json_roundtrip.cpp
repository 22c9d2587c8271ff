// Writes random records for the Python round-trip check. Usage: corvane_json_roundtrip SEED COUNT
//
// For each record two lines: the record's compact JSON text, then the same value described
// exactly, every leaf as a tagged ASCII string so that its reading does not depend on the number
// or string syntax under test:
//   object ["o", [[hex of key bytes, node], ...]]   array ["a", [node, ...]]
//   float  ["f", 16 hex digits of the IEEE bits]    unsigned ["u", "decimal"]   signed ["i", ...]
//   string ["s", hex of UTF-8 bytes]   true/false ["b", bool]   null ["n"]
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <corvane_core/json.hpp>
#include <corvane_core/types.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace json = corvane_core::json;
namespace enums = corvane_core::enums;
using corvane_core::types::ChromatogramRecord;
using corvane_core::types::CvTerm;
using corvane_core::types::ExtraMap;
using corvane_core::types::PrecursorInfo;
using corvane_core::types::RunMetadata;
using corvane_core::types::SpectrumRecord;

// Lower-case hex, two digits per byte; going through unsigned char stops bytes above 0x7f from
// sign-extending, e.g. 0xc3 gives "c3".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string hex_bits(double x) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
  return buf;
}

// Recurses over the value using its stored type, so whether a number was held as float, unsigned
// or signed integer becomes part of the description.
json::Value describe(const json::Value& v) {
  using Value = json::Value;
  switch (v.type()) {
    case Value::value_t::object: {
      Value members = Value::array();
      // Each member becomes a two-element array of hex key and described member, in the order
      // items() yields them.
      for (const auto& [key, member] : v.items()) members.push_back({hex(key), describe(member)});
      return {"o", members};
    }
    case Value::value_t::array: {
      Value elements = Value::array();
      for (const auto& element : v) elements.push_back(describe(element));
      return {"a", elements};
    }
    case Value::value_t::number_float:
      return {"f", hex_bits(v.get<double>())};
    case Value::value_t::number_unsigned:
      return {"u", std::to_string(v.get<std::uint64_t>())};
    case Value::value_t::number_integer:
      return {"i", std::to_string(v.get<std::int64_t>())};
    case Value::value_t::string:
      return {"s", hex(v.get_ref<const std::string&>())};
    case Value::value_t::boolean:
      // Booleans are the only leaf kept as a native JSON value rather than a string.
      return {"b", v.get<bool>()};
    default:
      // Null and any other type land here, producing the one-element array ["n"].
      return Value::array({"n"});
  }
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  bool coin() { return (engine_() & 1) != 0; }
  // n must be above zero; results fall in [0, n).
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }

  // Four equally likely sources: any 64-bit pattern (NaNs and infinities included), a listed edge
  // value, a value below 1000 with three decimals, or a uniform draw in [0, 2000).
  double f64() {
    // Edge values covering both signed zeros, subnormal and extreme magnitudes, exponent-notation
    // thresholds, infinity and NaN.
    static constexpr std::array<double, 14> kSpecial{0.0,
                                                     -0.0,
                                                     5e-324,
                                                     std::numeric_limits<double>::min(),
                                                     1e-7,
                                                     0.1,
                                                     1e15,
                                                     1e16,
                                                     1e21,
                                                     9007199254740993.0,
                                                     std::numeric_limits<double>::max(),
                                                     -1.5,
                                                     std::numeric_limits<double>::infinity(),
                                                     std::numeric_limits<double>::quiet_NaN()};
    switch (below(4)) {
      case 0:
        return std::bit_cast<double>(engine_());
      case 1:
        return kSpecial[below(kSpecial.size())];
      case 2:
        // A draw of 123456 gives 123.456.
        return static_cast<double>(below(1'000'000)) / 1000.0;
      default:
        return std::uniform_real_distribution<double>(0.0, 2000.0)(engine_);
    }
  }

  float f32() {
    switch (below(3)) {
      case 0:
        // Reinterprets the low 32 bits, so float NaNs, infinities and subnormals appear too.
        return std::bit_cast<float>(static_cast<std::uint32_t>(engine_()));
      case 1:
        return static_cast<float>(below(100'000));
      default:
        return std::uniform_real_distribution<float>(0.0f, 1e6f)(engine_);
    }
  }

  template <class T>
  std::optional<T> maybe(T value) {
    // The argument was drawn by the caller before this coin, so those engine draws happen whether
    // or not the value is kept.
    return coin() ? std::optional<T>(value) : std::nullopt;
  }
  // Unlike maybe(), f64() is drawn only after heads, so the two helpers consume different numbers
  // of draws; swapping one for the other changes every later record for the same seed.
  std::optional<double> maybe_f64() { return coin() ? std::optional<double>(f64()) : std::nullopt; }

  // Valid UTF-8 over a mix of controls, quotes, backslashes, ASCII and multi-byte characters.
  std::string text() {
    // Controls including NUL, quote, backslash, slash, DEL, and characters needing two, three and
    // four UTF-8 bytes; none lie in the surrogate range, so each encodes to valid UTF-8.
    static constexpr std::array<char32_t, 12> kPicks{0x00, 0x01, 0x1f,   '"',    '\\',   '/',
                                                     0x7f, 0xe9, 0x20ac, 0xfffd, 0xffff, 0x1d11e};
    std::string out;
    // Zero to eleven characters; zero yields an empty string.
    const auto n = below(12);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Heads gives printable ASCII 0x20 to 0x7e, tails one of the picks.
      const char32_t c = coin() ? static_cast<char32_t>(0x20 + below(0x5f)) : kPicks[below(12)];
      append_utf8(out, c);
    }
    return out;
  }

  ExtraMap extra() {
    ExtraMap out;
    const auto n = below(4);
    // Between zero and three text pairs.
    for (std::uint64_t i = 0; i < n; ++i) out.emplace(text(), text());
    return out;
  }

  std::vector<double> f64s(std::size_t n) {
    std::vector<double> out(n);
    for (auto& x : out) x = f64();
    return out;
  }
  std::vector<float> f32s(std::size_t n) {
    std::vector<float> out(n);
    for (auto& x : out) x = f32();
    return out;
  }

  template <class Enum, std::size_t N>
  std::optional<Enum> maybe_enum() {
    // Draws 0 to N-1 and casts, so callers pass N no larger than the enumerators they want
    // covered.
    return coin() ? std::optional<Enum>(static_cast<Enum>(below(N))) : std::nullopt;
  }

 private:
  // One byte below 0x80, two below 0x800, three below 0x10000, otherwise four; e.g. 0xe9 becomes
  // c3 a9 and 0x20ac becomes e2 82 ac.
  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }

  // Every draw comes from this one engine in call order, so SEED fixes the whole output for a
  // given build.
  std::mt19937_64 engine_;
};

SpectrumRecord random_spectrum(Random& rng) {
  SpectrumRecord r;
  // Half the time an index at or just below the uint64 maximum, above the signed 64-bit range.
  r.index = rng.coin() ? rng.below(100) : std::numeric_limits<std::uint64_t>::max() - rng.below(3);
  // below(2^32) spans every uint32 value.
  r.scan_number = static_cast<std::uint32_t>(rng.below(1ull << 32));
  r.native_id = rng.text();
  r.ms_level = static_cast<std::uint32_t>(rng.below(4));
  r.polarity = rng.maybe_enum<enums::Polarity, 2>();
  r.scan_mode = rng.maybe_enum<enums::ScanMode, 2>();
  r.analyzer = rng.maybe_enum<enums::Analyzer, 6>();
  r.acquisition_event_id = rng.maybe(static_cast<std::uint32_t>(rng.below(1ull << 32)));
  if (rng.coin()) r.filter = rng.text();
  r.retention_time_sec = rng.f64();
  r.total_ion_current = rng.maybe_f64();
  r.base_peak_mz = rng.maybe_f64();
  r.base_peak_intensity = rng.maybe_f64();
  r.low_mz = rng.maybe_f64();
  r.high_mz = rng.maybe_f64();
  r.ion_injection_time_ms = rng.maybe_f64();
  r.inv_mobility = rng.maybe_f64();
  r.faims_cv = rng.maybe_f64();
  if (rng.coin()) {
    PrecursorInfo p;
    p.target_mz = rng.maybe_f64();
    p.selected_mz = rng.maybe_f64();
    p.isolation_width = rng.maybe_f64();
    p.charge =
        rng.maybe(static_cast<std::int32_t>(static_cast<std::uint32_t>(rng.below(1ull << 32))));
    p.intensity = rng.maybe_f64();
    p.collision_energy = rng.maybe_f64();
    p.ce_is_nce = rng.coin();
    if (rng.coin()) p.precursor_native_id = rng.text();
    p.activation = rng.maybe_enum<enums::Activation, 11>();
    p.analyzer = rng.maybe_enum<enums::Analyzer, 6>();
    p.ccs = rng.maybe_f64();
    r.precursor = p;
  }
  // One length n is shared by m/z, intensity and per-peak mobility.
  const auto n = rng.below(40);
  if (rng.coin()) r.inv_mobility_per_peak = rng.f32s(n);
  r.extra = rng.extra();
  return std::move(r).with_peaks(rng.f64s(n), rng.f32s(n));
}

ChromatogramRecord random_chromatogram(Random& rng) {
  ChromatogramRecord c;
  c.index = rng.below(1000);
  c.id = rng.text();
  if (rng.coin()) c.chromatogram_type = CvTerm{rng.text(), rng.text()};
  c.precursor_mz = rng.maybe_f64();
  c.product_mz = rng.maybe_f64();
  const auto n = rng.below(40);
  c.time_sec = rng.f32s(n);
  c.intensity = rng.f32s(n);
  return c;
}

RunMetadata random_run(Random& rng) {
  RunMetadata m =
      RunMetadata::make(rng.text(), CvTerm{rng.text(), rng.text()}, CvTerm{rng.text(), rng.text()},
                        CvTerm{rng.text(), rng.text()}, rng.text(), rng.text());
  if (rng.coin()) m.instrument_serial_number = rng.text();
  if (rng.coin()) m.acquisition_software_name = rng.text();
  if (rng.coin()) m.acquisition_software_version = rng.text();
  if (rng.coin()) m.start_timestamp = rng.text();
  m.mobility_array_kind = rng.maybe_enum<enums::MobilityArrayKind, 2>();
  const auto n = rng.below(4);
  // Analyzers are drawn independently, so repeats are possible.
  for (std::uint64_t i = 0; i < n; ++i)
    m.analyzers.push_back(static_cast<enums::Analyzer>(rng.below(6)));
  return std::move(m).with_extra_map(rng.extra());
}

// Accepts only a whole decimal uint64: empty input, a sign, trailing characters or overflow all
// give nullopt.
std::optional<std::uint64_t> parse(const char* arg) {
  std::uint64_t value = 0;
  const std::string_view s(arg);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument count other than exactly two operands leaves both empty and prints the usage.
  const auto seed = argc == 3 ? parse(argv[1]) : std::nullopt;
  const auto count = argc == 3 ? parse(argv[2]) : std::nullopt;
  if (!seed || !count) {
    std::cerr << "usage: corvane_json_roundtrip SEED COUNT\n";
    return 2;
  }
  Random rng(*seed);
  for (std::uint64_t i = 0; i < *count; ++i) {
    std::expected<json::Value, corvane_core::error::Error> value;
    // Record kinds rotate spectrum, chromatogram, run, so any COUNT of three or more covers all
    // three.
    switch (i % 3) {
      case 0:
        value = json::to_json(random_spectrum(rng));
        break;
      case 1:
        value = json::to_json(random_chromatogram(rng));
        break;
      default:
        value = json::to_json(random_run(rng));
        break;
    }
    // Exit code 1 on conversion or dump failure, 2 on bad usage.
    if (!value) {
      std::cerr << value.error().message() << '\n';
      return 1;
    }
    const auto text = json::dump(*value);
    const auto description = json::dump(describe(*value));
    if (!text || !description) {
      // Prints the error of whichever dump failed, checking the record text first.
      std::cerr << (text ? description : text).error().message() << '\n';
      return 1;
    }
    // Exactly two lines per record, text then description, in the layout the header specifies.
    std::cout << *text << '\n' << *description << '\n';
  }
  return 0;
}
