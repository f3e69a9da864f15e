// The console's shell on any script: each line is split into words as a POSIX shell splits
// it, and parsed as a command of the shell, without running it. Scripts come from outside, so
// nothing in a line may crash the console or throw anything but a usage error. Words that were
// split must split back the same from their quoted form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "words.h"

namespace {

// The word as one single-quoted shell word: ' becomes '\''.
std::string Quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void Line(std::string_view line) {
  const zxcli::Words split = zxcli::SplitWords(line);
  if (!split.error.empty()) return;
  std::string again;
  for (const std::string& w : split.words) again += (again.empty() ? "" : " ") + Quoted(w);
  const zxcli::Words resplit = zxcli::SplitWords(again);
  if (!resplit.error.empty() || resplit.words != split.words) {
    std::fprintf(stderr, "console_line_fuzzer: quoted words split otherwise\n");
    std::abort();
  }
  if (split.words.empty()) return;
  zxcli::ShellRefusal(split.words);
  zxcli::Command command;
  auto app = zxcli::BuildApp(zxcli::Mode::kShell, command);
  if (!zxcli::UnknownCommand(*app, split.words, {"help", "exit", "quit"}).empty()) return;
  try {
    std::vector<std::string> reversed(split.words.rbegin(), split.words.rend());
    app->parse(reversed);
  } catch (const CLI::ParseError&) {
    // A usage error is the answer to a bad line; anything else escapes and is a finding.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= script.size()) {
    const std::size_t end = std::min(script.find('\n', start), script.size());
    Line(script.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
