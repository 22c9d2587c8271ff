#pragma once

#include <cstdint>
#include <string_view>

// Enumerators are spelled exactly as they appear in the JSON form and everywhere else, mixed case
// included, so their identifiers double as their names.
namespace corvane_core::enums {

enum class Polarity : std::uint8_t { Negative, Positive };

enum class ScanMode : std::uint8_t { Centroid, Profile };

enum class Analyzer : std::uint8_t { ITMS, TQMS, SQMS, TOFMS, FTMS, Sector };

enum class Activation : std::uint8_t { HCD, MPID, ETD, CID, ECD, IRMPD, PD, PQD, UVPD, SID, EThcD };

enum class MobilityArrayKind : std::uint8_t { InverseReducedVsPerCm2, DriftTimeMilliseconds };

std::string_view name(Polarity value) noexcept;
std::string_view name(ScanMode value) noexcept;
std::string_view name(Analyzer value) noexcept;
std::string_view name(Activation value) noexcept;
std::string_view name(MobilityArrayKind value) noexcept;

}  // namespace corvane_core::enums
