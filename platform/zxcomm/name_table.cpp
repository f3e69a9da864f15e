// The agent interface's name table: pure C++, no C symbols, so that an agent (the simulated
// one, a test's, a daemon's) can keep references without linking a command library.
#include <algorithm>

#include "zxcomm_agent.h"

namespace zxcomm {

std::uint32_t CopyNameText(const std::u16string& text, char16_t* buffer, std::uint32_t capacity) {
  if (buffer != nullptr && capacity > 0) {
    const std::size_t units = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), units, buffer);
    buffer[units] = u'\0';
  }
  return static_cast<std::uint32_t>(text.size());
}

std::uint32_t NameTable::Ref(const char16_t* text) {
  if (text == nullptr || *text == u'\0') return 0;
  return Ref(std::u16string(text));
}

std::uint32_t NameTable::Ref(const std::u16string& text) {
  if (text.empty()) return 0;
  auto [it, inserted] = refs_.try_emplace(text, static_cast<std::uint32_t>(texts_.size() + 1));
  if (inserted) texts_.push_back(text);
  return it->second;
}

const std::u16string* NameTable::Find(std::uint32_t ref) const {
  if (ref == 0 || ref > texts_.size()) return nullptr;
  return &texts_[ref - 1];
}

std::uint32_t NameTable::Text(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) const {
  static const std::u16string kEmpty;
  const std::u16string* text = Find(ref);
  return CopyNameText(text != nullptr ? *text : kEmpty, buffer, capacity);
}

}  // namespace zxcomm
