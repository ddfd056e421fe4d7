#include "platform/text.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(QuotedForm, EscapesAsDocumented) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"person", "\"person\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"zero\u200bwidth", "\"zero\\u{200b}width\""},  // Cf
      {"nb\u00a0sp", "\"nb\\u{a0}sp\""},              // Zs other than space
      {"line\u2028sep", "\"line\\u{2028}sep\""},      // Zl
      {"priv\ue000", "\"priv\\u{e000}\""},            // Co
      {"caf\u00e9 \u732b", "\"caf\u00e9 \u732b\""},   // printable non-ASCII kept
      {"b\u0301c", "\"b\\u{301}c\""},                 // Mn: combining acute
      {"\u0915\u093e", "\"\u0915\\u{93e}\""},         // Mc: a spacing vowel sign
      {"\u20dd", "\"\\u{20dd}\""},                    // Me: enclosing circle
      {"\\\u0301", "\"\\\\\\u{301}\""},               // a mark never joins an escape
      {"bad\xff", "\"bad\ufffd\""},                   // invalid UTF-8 shown as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.in;
}

TEST(OneLineText, ValidUtf8OnOneLineWithControlsEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"channel \"R\" has type 7", "channel \"R\" has type 7"},  // quotes and text as they are
      {"C:\\dir\\f.exr", "C:\\dir\\f.exr"},                      // backslashes too
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},                      // no terminal escapes
      {"\x7f\u0085", "\\u{7f}\\u{85}"},                                        // DEL and NEL are controls
      {"ls\u2028ps\u2029", "ls\\u{2028}ps\\u{2029}"},                          // line and paragraph separators
      {"caf\u00e9 \u732b e\u0301 \u200b", "caf\u00e9 \u732b e\u0301 \u200b"},  // the rest stays
      {"bad\xff\xc3", "bad\ufffd\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line_text(c.in), c.out) << quoted_form(c.in);
  // Text already fit for one line passes unchanged, so applying it twice changes nothing.
  for (const auto& c : cases) EXPECT_EQ(one_line_text(c.out), c.out) << c.out;
}

TEST(LossyUtf8, ReplacesInvalidSequencesOnly) {
  EXPECT_EQ(lossy_utf8("ok \u00e9\U0001F600"), "ok \u00e9\U0001F600");
  EXPECT_EQ(lossy_utf8("\xc3"), "\ufffd");                      // truncated sequence
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");  // encoded surrogate
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\ufffd\ufffd");            // overlong
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xfe")), "/tmp/a\ufffd");
}

TEST(PathText, EscapesControlsAndKeepsEverythingElse) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/shots/sh010/plates", "/shots/sh010/plates"},
      {"/m\u00fcll/\u732b/caf\u00e9 e\u0301 \u200b/x", "/m\u00fcll/\u732b/caf\u00e9 e\u0301 \u200b/x"},
      {"/a\\b \"c\"/'d'", "/a\\b \"c\"/'d'"},  // quotes and backslashes as they are
      {"/x\x1b]0;PWNED\x07/y", "/x\\u{1b}]0;PWNED\\u{7}/y"},
      {"/x\x1b[2J\x9b", "/x\\u{1b}[2J\ufffd"},  // a lone C1 byte is not UTF-8
      {"/x\u009b\x7f", "/x\\u{9b}\\u{7f}"},
      {"/tab\there/nl\n", "/tab\\there/nl\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_text(std::filesystem::path(c.in)), c.out) << quoted_form(c.in);
}

TEST(DebugFields, PathsAreQuotedOnce) {
  EXPECT_EQ(DebugFields("Io").path("path", "/a\\b\x1b").done(), R"(Io { path: "/a\\b\u{1b}" })");
}

TEST(OsErrorText, NamesTheCode) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  person\t\r\n", "person"},
      {"\u00a0\u3000cat and dog\u2028\u0085", "cat and dog"},  // NBSP, ideographic, LS, NEL
      {" \t\n\u2003 ", ""},
      {"", ""},
      {"\u200bword\u200b", "\u200bword\u200b"},  // zero-width space is not white space
      {" bad\xff ", "bad\xff"},                  // invalid bytes are kept, not trimmed
      {" \xe2\x80 ", "\xe2\x80"},                // a cut-off sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << quoted_form(c.in);
}

}  // namespace
}  // namespace tvx
