// Text helpers of the console: safe agent text, durations, rates, aligned tables.
#ifndef ZXMGM_CLI_TEXT_H
#define ZXMGM_CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zxcli {

// Columns on a terminal: one per code point (the console prints no wide or combining text
// of its own); the console's own colour sequences (ESC [ ... m) take none.
std::size_t DisplayWidth(const std::string& text);

// Text from the agent made safe for a terminal: control characters (C0 and DEL as \xNN, C1
// as \u00NN) and the invisible format characters (bidirectional controls, line and paragraph
// separators, zero-width characters: \uNNNN) are shown escaped, so a name can neither move
// the cursor, change the terminal's state nor reorder or break a table's line. Bytes that are
// not UTF-8 show as U+FFFD.
std::string Printable(const std::string& text);

// A span of seconds as an operator reads it: "42s", "16m40s", "5h04m", "3d02h"; "-" when
// negative or not finite.
std::string Duration(double seconds);

// A line speed with its unit: "64 kbit/s", "2.048 Mbit/s", "300 bit/s".
std::string BitRate(double bitsPerSecond);
// A burst size with its unit: "64 kbit", "1.5 Mbit", "300 bit".
std::string BitSize(double bits);

enum class Align { kLeft, kRight };

struct Column {
  std::string title;
  Align align = Align::kRight;
};

// Rows of cells under titled columns, each column as wide as its widest cell, two spaces
// between columns. Without titles (all empty) no header is printed.
class Table {
 public:
  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void Row(std::vector<std::string> cells);
  std::string Render() const;
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace zxcli

#endif
