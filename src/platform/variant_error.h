// VariantError: the common body of every error type that is one of a fixed set of
// variants. An error type derives from it with its variants listed and adds its own
// message() (and debug()); a value of any variant converts to the error implicitly.
#pragma once

#include <utility>
#include <variant>

namespace tvx {

template <class... Variants>
struct VariantError {
  using Variant = std::variant<Variants...>;
  Variant value;

  template <class V>
  VariantError(V v) : value(std::move(v)) {}  // NOLINT: implicit by design

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V& as() const {
    return std::get<V>(value);
  }
};

}  // namespace tvx
