#include "words.h"

namespace zxcli {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

Words SplitWords(std::string_view line) {
  Words out;
  std::string word;
  bool inWord = false;  // a word was started, perhaps by quotes that left it empty
  std::size_t i = 0;
  const auto end = [&] {
    if (inWord) out.words.push_back(word);
    word.clear();
    inWord = false;
  };
  while (i < line.size()) {
    const char c = line[i];
    if (Blank(c)) {
      end();
      ++i;
    } else if (c == '#' && !inWord) {
      break;
    } else if (c == '\\') {
      if (i + 1 == line.size()) {
        out.error = "backslash at the end of the line";
        return out;
      }
      word += line[i + 1];
      inWord = true;
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        out.error = "unclosed quote (')";
        return out;
      }
      word.append(line.substr(i + 1, close - i - 1));
      inWord = true;
      i = close + 1;
    } else if (c == '"') {
      inWord = true;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size()) {
          const char e = line[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
            i += 2;
            continue;
          }
        }
        word += d;
        ++i;
      }
      if (!closed) {
        out.error = "unclosed quote (\")";
        return out;
      }
    } else {
      word += c;
      inWord = true;
      ++i;
    }
  }
  end();
  return out;
}

}  // namespace zxcli
