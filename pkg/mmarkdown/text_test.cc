/*
 * Checks the Markdown-to-text renderer mostly by comparing whole rendered strings, so a change in
 * indentation, empty lines or line breaks fails a case. Two tables of named cases drive one
 * parameterised test each: the first sets nothing but the width of a TextStyle, the second uses
 * TerminalStyle, which draws framed tables and, when asked, colour. A sweep over several widths
 * checks properties of the lines instead of exact output. The last tests call the width and
 * word-wrapping helpers directly. The tests share no state, so they can run in any order.
 */
#include "pkg/mmarkdown/text.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellicor::mmarkdown {
namespace {

struct RenderCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique there and hold only letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string markdown;
  // Counted in code points and including the indentation; 0 turns wrapping off.
  int width;
  // The complete output, final newline included; empty when the input is empty.
  std::string want;
};

// The plain TESTs below use the same suite name without this fixture. The instantiated cases run
// under the prefix "Blocks/", which keeps the two apart.
class RenderTextTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTextTest, LaysOutBlocks) {
  const RenderCase& tc = GetParam();
  // The other fields keep their defaults, so the expected strings also pin the default indent,
  // heading marks, bullet and code quotes.
  auto got = RenderText(tc.markdown, TextStyle{.width = tc.width});
  // Must be an ASSERT: the next line dereferences the result, which holds no text after a failure.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, tc.want);
}

// Indentation counts towards the width. In the nested list at width 18, "      * inner" takes 13
// columns and " words" would make 19, so "words" moves down to stand under the item's text. A
// heading's closing mark wraps like a word: at width 20, "        gamma delta" takes 19 columns,
// and " ]--" would make 23.
INSTANTIATE_TEST_SUITE_P(
    Blocks, RenderTextTest,
    ::testing::Values(
        RenderCase{"ParagraphReflowedAtBlanks", "one two three\nfour five six seven eight\n", 14,
                   "one two three\nfour five six\nseven eight\n"},
        RenderCase{"LongWordStandsAlone", "a bb averyveryverylongword cc dd\n", 8,
                   "a bb\naveryveryverylongword\ncc dd\n"},
        RenderCase{"WidthZeroLeavesParagraphsWhole", "one two\nthree four\n", 0,
                   "one two three four\n"},
        RenderCase{"ParagraphsSeparatedByOneEmptyLine", "one\n\n\n\ntwo\n", 20, "one\n\ntwo\n"},
        RenderCase{"HeadingsIndentWhatFollowsThem",
                   "# Top\n\nintro\n\n## Sub\n\nbody\n\n### Deep\n\ndeeper\n\n## Next\n\nmore\n\n"
                   "# Again\n\nend\n",
                   40,
                   "--[ Top ]--\n\n    intro\n\n    --[ Sub ]--\n\n        body\n\n"
                   "        --[ Deep ]--\n\n            deeper\n\n    --[ Next ]--\n\n"
                   "        more\n\n--[ Again ]--\n\n    end\n"},
        RenderCase{"WrappedHeadingContinuesFourFurtherIn", "## alpha beta gamma delta\n", 20,
                   "    --[ alpha beta\n        gamma delta\n        ]--\n"},
        RenderCase{"TextBeforeAnyHeadingAtTheMargin", "lead\n\n# H\n", 20, "lead\n\n--[ H ]--\n"},
        RenderCase{"TightListItemsFollowEachOther",
                   "before\n\n* one two three four\n* five\n\nafter\n", 16,
                   "before\n\n  * one two\n    three four\n  * five\n\nafter\n"},
        RenderCase{"LooseListItemsSeparated", "* one\n\n* two\n", 20, "  * one\n\n  * two\n"},
        RenderCase{"NestedListOneStepIn", "* outer\n  * inner words here\n* next\n", 18,
                   "  * outer\n      * inner\n        words here\n  * next\n"},
        RenderCase{"OrderedListNumbersFromItsStart", "3. three\n4. four\n", 20,
                   "  3. three\n  4. four\n"},
        RenderCase{"ListInsideSectionIndentedWithIt", "## S\n\n* item text\n", 14,
                   "    --[ S ]--\n\n          * item\n            text\n"},
        RenderCase{"CodeSpanQuotedAndNeverBroken", "aa `b c d` (`e f`) g\n", 6,
                   "aa\n\"b c d\"\n(\"e f\")\ng\n"},
        RenderCase{"ForcedBreakAtTheItemsIndentation", "* first line  \n  second line\\\n  third\n",
                   40, "  * first line\n    second line\n    third\n"},
        RenderCase{"CharacterReferencesStayAsWritten", "a&amp;b &lt;c&gt; &#34;q&#39;\n", 40,
                   "a&amp;b &lt;c&gt; &#34;q&#39;\n"},
        RenderCase{"AngleBracketsStay", "run <ip:port> <name> <http://x> now\n", 40,
                   "run <ip:port> <name> <http://x> now\n"},
        RenderCase{"IndentedCodeVerbatimOneStepIn",
                   "## S\n\nsee:\n\n    x --  y   z\n\n     w\n\nafter\n", 14,
                   "    --[ S ]--\n\n        see:\n\n            x --  y   z\n\n             w\n\n"
                   "        after\n"},
        RenderCase{"EmphasisAndLinksKeepTheirText", "*em* **strong** [link](http://x)\n", 40,
                   "em strong link\n"},
        RenderCase{"WidthCountsCodePoints", "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\n", 6,
                   "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\n"},
        RenderCase{"EmptyInputGivesNothing", "", 40, ""}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// The words of a laid-out line after its indentation and bullet; a quoted code span is one word.
size_t WordsAfterIndent(std::string_view line) {
  // On an empty or all-blank line the search returns npos; the minimum turns that into the line's
  // length, because removing more than the view holds is undefined.
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  // The bullet is no word of its own, so an item line with a single overlong word still counts as
  // one.
  if (line.starts_with("* ")) line.remove_prefix(2);
  size_t words = 0;
  bool in_word = false, quoted = false;
  for (char c : line) {
    // Toggled before the blank is looked at, so blanks between quotes do not end a word: the line
    // `  * "a b" c` gives 2, not 3.
    if (c == '"') quoted = !quoted;
    if (c == ' ' && !quoted) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

// Whatever the input, no line is wider than the width unless it holds a single word, and no
// line ends in a blank.
TEST(RenderTextTest, NoLineOverTheWidthUnlessOneWord) {
  // The long hyphenated word has 50 characters and stands 4 columns in below the heading, 54 in
  // all, so it overflows even the widest line tried and the single-word exception is exercised at
  // every width.
  const std::string markdown =
      "# A heading whose words run on past the width of the page\n\n"
      "Some text with `a code span` and a forced break  \nhere, then an "
      "unbreakable-word-that-is-far-too-long-for-any-line and more words after it.\n\n"
      "## Items\n\n"
      "* an item whose text wraps over several lines of the output text\n"
      "  * a nested item whose text wraps as well over lines\n"
      "* last\n";
  for (int width : {12, 20, 33, 50}) {
    auto got = RenderText(markdown, TextStyle{.width = width});
    ASSERT_TRUE(got.has_value());
    std::istringstream lines(*got);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      EXPECT_FALSE(line.ends_with(' ')) << "width " << width << ": [" << line << "]";
      // The cast avoids comparing signed with unsigned; the widths tried are all positive.
      if (TextWidth(line) > static_cast<size_t>(width)) {
        EXPECT_EQ(WordsAfterIndent(line), 1u) << "width " << width << ": [" << line << "]";
      }
    }
    // Guards against passing on nothing: with empty output the loop above would check no line at
    // all.
    EXPECT_GT(count, 10u);
  }
}

TEST(RenderTextTest, StyleChangesTheDrawing) {
  // Every mark differs from the default, so one hard-coded in the renderer would show. The
  // section's body moves in by 2 columns instead of 4.
  TextStyle style{.width = 40,
                  .indent = 2,
                  .heading_open = "==",
                  .heading_close = "==",
                  .bullet = "- ",
                  .code_quote = "'"};
  auto got = RenderText("# T\n\n* `c`\n", style);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "== T ==\n\n  - 'c'\n");
}

struct TerminalCase {
  std::string name;
  std::string markdown;
  int width;
  // When false, the expected text holds no escape sequences, though bold and emphasis marks are
  // still removed.
  bool color;
  std::string want;
};

class TerminalStyleTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalStyleTest, DrawsTablesAndColour) {
  const TerminalCase& tc = GetParam();
  auto got = RenderText(tc.markdown, TerminalStyle(tc.width, tc.color));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, tc.want);
}

// At width 16 the narrow table spends 3 columns on borders and 4 on padding; "k" takes 1, which
// leaves 8 for the text column. "one two" fits there in 7, and " three" would make 13, so it
// wraps. In a centred cell an odd spare blank goes to the right, as for "int" under "Kind". Colour
// adds 8 bytes to each word but no columns, so "aa bb" still fits in 5.
INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalStyleTest,
    ::testing::Values(
        TerminalCase{
            "TableFramedColumnsAsWideAsTheirCells",
            "before\n\n| Name | Kind |\n|------|:----:|\n| a | int |\n| long name | b |\n\n"
            "after\n",
            80, false,
            "before\n\n"
            "┌───────────┬──────┐\n"
            "│ Name      │ Kind │\n"
            "├───────────┼──────┤\n"
            "│ a         │ int  │\n"
            "│ long name │  b   │\n"
            "└───────────┴──────┘\n\nafter\n"},
        TerminalCase{"NarrowTableWrapsItsWidestColumn",
                     "| k | text |\n|---|---:|\n| x | one two three four |\n", 16, false,
                     "┌───┬──────────┐\n"
                     "│ k │     text │\n"
                     "├───┼──────────┤\n"
                     "│ x │  one two │\n"
                     "│   │    three │\n"
                     "│   │     four │\n"
                     "└───┴──────────┘\n"},
        TerminalCase{"TableInsideASectionIndentedWithIt", "# H\n\n| a |\n|---|\n| `b` |\n", 40,
                     false,
                     "--[ H ]--\n\n    ┌─────┐\n    │ a   │\n    ├─────┤\n    │ \"b\" │\n"
                     "    └─────┘\n"},
        TerminalCase{"NoColourWithoutTheSwitch", "# H\n\n**b** *e* `c`\n", 40, false,
                     "--[ H ]--\n\n    b e \"c\"\n"},
        TerminalCase{"ColourOpensAndClosesInEachWord", "# H\n\n**bold words** *e* `c d`\n", 40,
                     true,
                     "\x1b[1m--[\x1b[0m \x1b[1mH\x1b[0m \x1b[1m]--\x1b[0m\n\n"
                     "    \x1b[1mbold\x1b[0m \x1b[1mwords\x1b[0m \x1b[4me\x1b[0m "
                     "\x1b[36m\"c d\"\x1b[0m\n"},
        TerminalCase{"ColourTakesNoWidth", "**aa bb cc**\n", 5, true,
                     "\x1b[1maa\x1b[0m \x1b[1mbb\x1b[0m\n\x1b[1mcc\x1b[0m\n"},
        TerminalCase{"ColourChangesInsideAWord", "a**b**c\n", 40, true, "a\x1b[1mb\x1b[0mc\n"},
        TerminalCase{"TableHeaderBoldInColour", "| h |\n|---|\n| v |\n", 40, true,
                     "┌───┐\n│ \x1b[1mh\x1b[0m │\n├───┤\n│ v │\n└───┘\n"}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

// Without table drawing, the rows are an ordinary paragraph: their three lines of 9 columns are
// joined by blanks into one of 29, within the 40 allowed.
TEST(RenderTextTest, TablesAreTextInTheReadmeStyle) {
  auto got = RenderText("| a | b |\n|---|---|\n| c | d |\n", TextStyle{.width = 40});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "| a | b | |---|---| | c | d |\n");
}

TEST(VisibleWidthTest, SkipsColourSequences) {
  // The two bytes of the accented letter count as one column and the escape sequences as none,
  // which leaves 2.
  EXPECT_EQ(VisibleWidth("\x1b[1m\xc3\xa9t\x1b[0m"), 2u);
  EXPECT_EQ(VisibleWidth("\x1b[36m"), 0u);
  EXPECT_EQ(VisibleWidth("plain"), 5u);
}

struct WrapCase {
  std::string text;
  // Zero or a negative number means no limit, so all words share one line.
  int width;
  std::vector<std::string> want;
};

TEST(WrapWordsTest, FillsLinesAtBlanks) {
  // Text without words gives no lines, not one empty line. Runs of blanks, tabs and newlines
  // become one blank, and a word longer than the width stays whole on its own line. At width 3, "a
  // b" is full, since adding " c" would make 5.
  const WrapCase cases[] = {
      {"", 10, {}},
      {"   ", 10, {}},
      {"Name", 4, {"Name"}},
      {"Name", 2, {"Name"}},
      {"a b c d", 3, {"a b", "c d"}},
      {"a  b\tc\nd", 80, {"a b c d"}},
      {"short averylongword x", 6, {"short", "averylongword", "x"}},
      {"one two three", 0, {"one two three"}},
      {"one two three", -1, {"one two three"}},
  };
  for (const WrapCase& tc : cases) {
    // The loop gives its cases no names, so the message carries the text and width to tell which
    // one failed.
    EXPECT_EQ(WrapWords(tc.text, tc.width), tc.want) << "[" << tc.text << "] at " << tc.width;
  }
}

}  // namespace
}  // namespace vellicor::mmarkdown
