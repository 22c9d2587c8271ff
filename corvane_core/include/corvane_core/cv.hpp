#pragma once

#include <array>
#include <corvane_core/types.hpp>
#include <optional>
#include <string_view>

namespace corvane_core::cv {

// A PSI-MS term held as two views of static text.
struct Term {
  std::string_view accession;
  std::string_view name;

  // The result refers to the same static text; nothing is copied.
  [[nodiscard]] types::CvTerm to_cv_term() const noexcept {
    return types::CvTerm{types::TermText::from_static(accession),
                         types::TermText::from_static(name)};
  }

  friend constexpr bool operator==(const Term&, const Term&) = default;
};

inline constexpr Term kBrukerTdfFormat{"MS:1002817", "Bruker TDF format"};
inline constexpr Term kBrukerTdfNativeIdFormat{"MS:1002818", "Bruker TDF nativeID format"};
inline constexpr Term kBrukerInstrumentModel{"MS:1000122", "Bruker Daltonics instrument model"};
inline constexpr Term kTotalIonCurrentChromatogram{"MS:1000235", "total ion current chromatogram"};
inline constexpr Term kBasePeakChromatogram{"MS:1000628", "basepeak chromatogram"};
inline constexpr Term kSelectedReactionMonitoringChromatogram{
    "MS:1001473", "selected reaction monitoring chromatogram"};

// Instrument models in search order; each row's name is also the prefix it matches. Longer,
// more specific names come before the families they belong to.
inline constexpr std::array<Term, 10> kInstrumentModels{{
    {"MS:1003231", "timsTOF SCP"},
    {"MS:1003404", "timsTOF HT"},
    {"MS:1003230", "timsTOF Pro 2"},
    {"MS:1003005", "timsTOF Pro"},
    {"MS:1003124", "timsTOF fleX"},
    {"MS:1003229", "timsTOF"},
    {"MS:1002666", "impact II"},
    {"MS:1002077", "impact"},
    {"MS:1003004", "maXis II"},
    {"MS:1001541", "maXis"},
}};

// The first row of kInstrumentModels whose name is a byte-wise prefix of `instrument_name`
// (compared as given: not trimmed, not case-folded), or nothing.
[[nodiscard]] std::optional<Term> match_instrument_model(std::string_view instrument_name) noexcept;

}  // namespace corvane_core::cv
