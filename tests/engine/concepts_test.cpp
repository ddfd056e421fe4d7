#include "engine/concepts.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

using List = std::vector<std::string>;

TEST(SplitConcepts, Table) {
  const struct {
    const char* prompt;
    List concepts;
  } cases[] = {
      {"person", {"person"}},
      {"  person  ", {"person"}},
      {"cat and dog", {"cat and dog", "cat", "dog"}},
      {"cat AND dog", {"cat AND dog", "cat", "dog"}},
      {"cat, dog & bird", {"cat, dog & bird", "cat", "dog", "bird"}},
      {"cat,,dog", {"cat,,dog", "cat", "dog"}},
      {", cat", {", cat", "cat"}},
      {"Cat and cat", {"Cat and cat", "Cat"}},
      {"PERSON, person", {"PERSON, person", "PERSON"}},
      {"\u00c9t\u00e9 and \u00e9t\u00e9", {"\u00c9t\u00e9 and \u00e9t\u00e9", "\u00c9t\u00e9", "\u00e9t\u00e9"}},
      {"candy", {"candy"}},
      {"sand dune", {"sand dune"}},
      {"cat and and dog", {"cat and and dog", "cat", "and dog"}},
      {"a and b and c", {"a and b and c", "a", "b", "c"}},
      {"", {}},
      {" \t\n\u00a0\u3000", {}},
      {"\u00a0red car\u2029", {"red car"}},
      {"cat\u00a0and dog", {"cat\u00a0and dog"}},  // the separator's spaces are plain spaces
      // U+0130 grows when lower-cased: the piece is kept whole.
      {"\u0130 and dog", {"\u0130 and dog"}},
      // U+0130 grows by one byte and U+2126 shrinks by one: the total stays, but a cut
      // there would shift; the piece stays whole and the "x" is not lost.
      {"\u0130 and x\u2126", {"\u0130 and x\u2126"}},
      {"\u0130 & cat, dog", {"\u0130 & cat, dog"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_concepts(c.prompt), c.concepts) << c.prompt;
}

TEST(SplitConcepts, CutKeepsTheGivenCase) {
  EXPECT_EQ(cut_at_separator("Red CAR aNd Blue", " and "), (List{"Red CAR", "Blue"}));
  EXPECT_EQ(cut_at_separator("a,b,", ","), (List{"a", "b", ""}));
  EXPECT_EQ(cut_at_separator("\u03a3 and x", " and "), (List{"\u03a3", "x"}));  // same length
}

TEST(SplitConcepts, PushConcept) {
  List list;
  push_concept(list, "  Dog ");
  push_concept(list, "DOG");
  push_concept(list, "\u00c9t\u00e9");
  push_concept(list, "\u00e9t\u00e9");  // differs only in a non-ASCII letter's case
  push_concept(list, " \t ");
  EXPECT_EQ(list, (List{"Dog", "\u00c9t\u00e9", "\u00e9t\u00e9"}));
}

}  // namespace
}  // namespace tvx
