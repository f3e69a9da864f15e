// The agent interface's name table: pure C++, no C symbols, so that an agent (the simulated
// one, a test's, a daemon's) can keep references without linking a command library.
#include <algorithm>
#include <string>

#include <zxmgm/zxcomm_agent.h>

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
  if (refs_.size() >= kMaxNames || text.size() > kMaxUnits - units_) return kFull;
  // The next reference not in use; 0 and kFull are never one.
  do {
    ++last_;
  } while (last_ == 0 || last_ == kFull || texts_.count(last_) != 0);
  const auto inserted = refs_.emplace(text, last_).first;
  texts_.emplace(last_, &inserted->first);
  units_ += text.size();
  return last_;
}

const std::u16string* NameTable::Find(std::uint32_t ref) const {
  const auto it = texts_.find(ref);
  return it != texts_.end() ? it->second : nullptr;
}

bool NameTable::Erase(std::uint32_t ref) {
  const auto it = texts_.find(ref);
  if (it == texts_.end()) return false;
  units_ -= it->second->size();
  refs_.erase(refs_.find(*it->second));
  texts_.erase(it);
  return true;
}

std::uint32_t NameTable::Text(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) const {
  static const std::u16string kEmpty;
  const std::u16string* text = Find(ref);
  return CopyNameText(text != nullptr ? *text : kEmpty, buffer, capacity);
}

}  // namespace zxcomm
