/*
 * Exposes the library version as a compile-time string constant.
 */
#pragma once

#include <string_view>

namespace corvane_core {

inline constexpr std::string_view version = "3.0.0";

}  // namespace corvane_core
