// ErrorChain: the one error value a run or the prompt-encoding driver hands to main.
// At its root it holds either a typed error of a lower layer (anything with a
// message(): EngineError, FrameError, PatternError, PlanError, OsError) or a plain
// message; contexts are stacked on top. It prints as "context: ...: root".
#pragma once

#include <any>
#include <concepts>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tvx {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

class ErrorChain {
 public:
  // A typed root error; the chain keeps a copy for callers that want the value back.
  template <HasMessage E>
  ErrorChain(E error)  // NOLINT: implicit by design, like the Result types it wraps
      : root_message_(error.message()), root_(std::move(error)) {}

  // A plain message with no cause.
  explicit ErrorChain(std::string message) : root_message_(std::move(message)) {}
  explicit ErrorChain(const char* message) : root_message_(message) {}

  // Puts `context` on top of the chain.
  ErrorChain context(std::string context) && {
    contexts_.push_back(std::move(context));
    return std::move(*this);
  }
  ErrorChain context(std::string context) const& {
    ErrorChain copy = *this;
    return std::move(copy).context(std::move(context));
  }

  // The messages from the outermost context down to the root.
  std::vector<std::string> chain() const;
  // The outermost message.
  const std::string& top() const { return contexts_.empty() ? root_message_ : contexts_.back(); }
  // The chain joined with ": ".
  std::string to_string() const;

  // The root error as E, or null when the root is another type or a plain message.
  template <class E>
  const E* root_as() const {
    return std::any_cast<E>(&root_);
  }
  bool has_context() const { return !contexts_.empty(); }

 private:
  std::string root_message_;
  std::any root_;                      // empty for a plain message
  std::vector<std::string> contexts_;  // innermost first
};

inline std::ostream& operator<<(std::ostream& os, const ErrorChain& e) { return os << e.to_string(); }

}  // namespace tvx
