/*
 * Flattens an ErrorChain outermost first: contexts are stored innermost first, so both methods
 * walk them backwards and end with the root message.
 */
#include "pipeline/error_chain.h"

namespace tvx {

std::vector<std::string> ErrorChain::chain() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(root_message_);
  return out;
}

std::string ErrorChain::to_string() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_message_;
  return out;
}

}  // namespace tvx
