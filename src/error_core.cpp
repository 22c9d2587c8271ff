// The glue between this reader's errors and the record library's error.
#include <corvane_core/error.hpp>

#include "error.hpp"

namespace error {

// Boxes the inner error in a shared_ptr, the Core alternative of the payload variant, so that
// into_core can later move it back out unchanged.
Error Error::core(corvane_core::error::Error inner) {
  return Error(Kind::Core, std::make_shared<corvane_core::error::Error>(std::move(inner)));
}

std::string core_message(const corvane_core::error::Error& e) { return e.message(); }

std::optional<std::string> core_cause(const corvane_core::error::Error& e) {
  if (const auto* cause = e.cause()) return cause->message();
  return std::nullopt;
}

// Callable only on an rvalue: a Core error gives back its inner error, moved out of the shared
// payload, and every other kind is moved whole into the record library's vendor wrapper.
corvane_core::error::Error Error::into_core() && {
  if (kind_ == Kind::Core) {
    auto& inner = std::get<std::shared_ptr<corvane_core::error::Error>>(payload_);
    return std::move(*inner);
  }
  return corvane_core::error::Error::vendor(std::move(*this));
}

}  // namespace error
