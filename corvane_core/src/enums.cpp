/*
 * Maps each enum value to its display name by using the enumerator's underlying integer as an
 * index into a fixed table of names. Every public name overload is a thin call into one shared
 * lookup helper, so the tables are the only per-enum data.
 */
#include <array>
#include <corvane_core/enums.hpp>
#include <cstddef>
#include <string_view>

namespace corvane_core::enums {
namespace {

// Out-of-range values (only reachable through a cast) get an empty name rather than a read past
// the table.
template <std::size_t N, class E>
std::string_view lookup(const std::array<std::string_view, N>& names, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view{};
}

// Position i holds the name of the enumerator whose underlying value is i, so reordering an enum
// without reordering its table silently renames values.
constexpr std::array<std::string_view, 2> kPolarity{"Negative", "Positive"};
constexpr std::array<std::string_view, 2> kScanMode{"Centroid", "Profile"};
constexpr std::array<std::string_view, 6> kAnalyzer{"ITMS",  "TQMS", "SQMS",
                                                    "TOFMS", "FTMS", "Sector"};
constexpr std::array<std::string_view, 11> kActivation{
    "HCD", "MPID", "ETD", "CID", "ECD", "IRMPD", "PD", "PQD", "UVPD", "SID", "EThcD"};
constexpr std::array<std::string_view, 2> kMobilityArrayKind{"InverseReducedVsPerCm2",
                                                             "DriftTimeMilliseconds"};

}  // namespace

std::string_view name(Polarity value) noexcept { return lookup(kPolarity, value); }
std::string_view name(ScanMode value) noexcept { return lookup(kScanMode, value); }
std::string_view name(Analyzer value) noexcept { return lookup(kAnalyzer, value); }
std::string_view name(Activation value) noexcept { return lookup(kActivation, value); }
std::string_view name(MobilityArrayKind value) noexcept {
  return lookup(kMobilityArrayKind, value);
}

}  // namespace corvane_core::enums
