// The shell's word splitting, as a POSIX shell splits one line for quotes and backslashes.
#ifndef ZXMGM_CLI_WORDS_H
#define ZXMGM_CLI_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace zxcli {

struct Words {
  std::vector<std::string> words;
  std::string error;  // why the line was refused; empty when it was split
};

// Blanks (space, tab, carriage return) separate words. '...' keeps everything inside as it
// is; "..." keeps everything but a backslash before $ ` " or \, which stands for that
// character; outside quotes a backslash stands for the character after it. Quotes make a word
// even when empty (""), and join with what touches them (a"b"c is abc). An unquoted # at the
// start of a word starts a comment. A line is complete in itself: an unclosed quote or a
// backslash at its end is refused rather than continued on the next line.
Words SplitWords(std::string_view line);

}  // namespace zxcli

#endif
