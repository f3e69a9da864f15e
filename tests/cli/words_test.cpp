// The shell's word splitting against what a POSIX shell makes of the same line.
#include <gtest/gtest.h>

#include "words.h"

namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, AsAPosixShell) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"trace add 1 1 \"\" 5", {"trace", "add", "1", "1", "", "5"}},
      {"  a\t b  \r", {"a", "b"}},
      {"''", {""}},
      {"a'' ''b", {"a", "b"}},
      {"'it''s'", {"its"}},
      {"\"line trace\" x", {"line trace", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'a\\b \"c\"'", {"a\\b \"c\""}},                  // nothing is special inside '...'
      {"\"\\$ \\` \\\" \\\\ \\n\"", {"$ ` \" \\ \\n"}},  // inside "...", \ escapes only $ ` " \ .
      {"a\\ b \\'c\\\"", {"a b", "'c\""}},
      {"x # a comment", {"x"}},
      {"x#y '#'", {"x#y", "#"}},
      {"# only a comment", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const zxcli::Words split = zxcli::SplitWords(c.line);
    EXPECT_EQ(split.error, "") << c.line;
    EXPECT_EQ(split.words, c.words) << c.line;
  }
}

TEST(SplitWords, RefusesWhatAShellWouldContinue) {
  for (const char* line : {"trace add \"open", "'open", "a \"b\\\"", "x\\"}) {
    EXPECT_NE(zxcli::SplitWords(line).error, "") << line;
  }
}

}  // namespace
