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
  if (text == nullptr) return 0;
  return Ref(std::u16string_view(text));
}

std::uint32_t NameTable::Ref(std::u16string_view text) {
  if (text.empty()) return 0;
  if (auto it = refs_.find(text); it != refs_.end()) return it->second;
  texts_.emplace_back(text);
  const auto ref = static_cast<std::uint32_t>(texts_.size());
  refs_.emplace(texts_.back(), ref);
  return ref;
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
