/*
 * Matches an instrument name against the instrument-model table by prefix; the first matching row
 * in table order wins.
 */
#include <corvane_core/cv.hpp>

namespace corvane_core::cv {

std::optional<Term> match_instrument_model(std::string_view instrument_name) noexcept {
  for (const Term& row : kInstrumentModels) {
    if (instrument_name.starts_with(row.name)) return row;
  }
  return std::nullopt;
}

}  // namespace corvane_core::cv
