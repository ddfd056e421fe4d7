// Concept splitting: a prompt may name several subjects joined by " and ", " & " or
// ","; each concept gets its own decoder pass. The whole trimmed prompt always comes
// first, then every trimmed piece, without empties and without ASCII-case duplicates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// Ordered concept phrases of a prompt. Never fails; empty for a blank prompt.
std::vector<std::string> split_concepts(std::string_view prompt);

// Trims White_Space from both ends and appends, unless empty or already present
// under ASCII case folding (the entry already there keeps its case).
void push_concept(std::vector<std::string>& concepts, std::string_view phrase);

// Cuts a piece at every occurrence of a separator, found without regard to case.
// A piece is cut only when lower-casing keeps every character's byte length, so the
// cut positions always fall where they were found; otherwise it is its one part.
std::vector<std::string> cut_at_separator(std::string_view piece, std::string_view separator);

}  // namespace tvx
