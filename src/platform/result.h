// Errors are values: every fallible operation returns Result<T, E>.
#pragma once

#include <tl/expected.hpp>

namespace tvx {

template <class T, class E>
using Result = tl::expected<T, E>;

template <class E>
tl::unexpected<E> fail(E error) {
  return tl::unexpected<E>(std::move(error));
}

}  // namespace tvx
