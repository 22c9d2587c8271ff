#pragma once

#include <corvane_core/error.hpp>
#include <corvane_core/types.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

// The JSON form of the records. Objects keep their members sorted by name in byte order at every
// level (also after members are added or renamed). Every field is a member, null when absent,
// except an empty `extra` map, which is left out. 32-bit floats are widened exactly; NaN and
// infinities become null, inside lists too. Enumerators are written by name.
//
// Failures of the JSON library are returned as errors of kind Format carrying its message.
namespace corvane_core::json {

using Value = nlohmann::json;

[[nodiscard]] std::expected<Value, error::Error> to_json(const types::SpectrumRecord& record);
[[nodiscard]] std::expected<Value, error::Error> to_json(const types::ChromatogramRecord& record);
[[nodiscard]] std::expected<Value, error::Error> to_json(const types::RunMetadata& metadata);

// Compact text, no white space between tokens. Every number reads back as the same 64-bit value,
// and a float with an integral value keeps a fractional part ("10.0"), so a reader tells it from
// an integer. Texts must be valid UTF-8.
[[nodiscard]] std::expected<std::string, error::Error> dump(const Value& value);

}  // namespace corvane_core::json
