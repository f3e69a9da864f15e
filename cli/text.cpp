#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <zxmgm/vocabulary.h>

namespace zxcli {

std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Agent text reaches here through Printable, so every ESC is one of our colours.
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
  }
  return width;
}

std::string Duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "-";
  const auto s = static_cast<std::uint64_t>(seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  if (s < 86400) return fmt::format("{}h{:02}m", s / 3600, s % 3600 / 60);
  return fmt::format("{}d{:02}h", s / 86400, s % 86400 / 3600);
}

namespace {

// value in the largest of the units (scale, name) it reaches, without trailing zeros: 2.048, 64.
template <std::size_t N>
std::string Scaled(double value, const std::pair<double, const char*> (&units)[N]) {
  for (const auto& [scale, unit] : units) {
    if (value >= scale || scale == 1) {
      std::string number = fmt::format("{:.3f}", value / scale);
      while (number.back() == '0') number.pop_back();
      if (number.back() == '.') number.pop_back();
      return number + " " + unit;
    }
  }
  return "";
}

}  // namespace

std::string BitRate(double bits) {
  static constexpr std::pair<double, const char*> kUnits[] = {
      {1e9, "Gbit/s"}, {1e6, "Mbit/s"}, {1e3, "kbit/s"}, {1, "bit/s"}};
  return Scaled(bits, kUnits);
}

std::string BitSize(double bits) {
  static constexpr std::pair<double, const char*> kUnits[] = {
      {1e9, "Gbit"}, {1e6, "Mbit"}, {1e3, "kbit"}, {1, "bit"}};
  return Scaled(bits, kUnits);
}

std::string Printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t begin = i;
    const char32_t cp = zxmgm::NextCodePoint(std::string_view(text), i);
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else if (zxmgm::IsControlOrFormat(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else if (cp == zxmgm::kReplacementCharacter) {
      zxmgm::AppendUtf8(cp, out);
    } else {
      out.append(text, begin, i - begin);
    }
  }
  return out;
}

void Table::Row(std::vector<std::string> cells) {
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
  const bool header = std::any_of(columns_.begin(), columns_.end(),
                                  [](const Column& c) { return !c.title.empty(); });
  std::vector<std::size_t> widths(columns_.size(), 0);
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (header) widths[c] = DisplayWidth(columns_[c].title);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::string pad(widths[c] - DisplayWidth(cells[c]), ' ');
      if (c > 0) text += "  ";
      text += columns_[c].align == Align::kRight ? pad + cells[c] : cells[c] + pad;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out += text + '\n';
  };
  if (header) {
    std::vector<std::string> titles;
    for (const auto& c : columns_) titles.push_back(c.title);
    line(titles);
  }
  for (const auto& row : rows_) line(row);
  return out;
}

}  // namespace zxcli
