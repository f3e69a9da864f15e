#include "zxcomm.h"

#include <algorithm>

#include "zxcomm_agent.h"

namespace zxcomm {
namespace {

Agent* g_installed = nullptr;

Agent& Current() { return g_installed != nullptr ? *g_installed : DefaultAgent(); }

}  // namespace

Agent* InstallAgent(Agent* agent) {
  Agent* previous = g_installed;
  g_installed = agent;
  return previous;
}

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

extern "C" {

uint32_t ZxCommMgOpen(void) { return zxcomm::Current().Open(); }

uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                         uint32_t requestLength, void* response, uint32_t responseLength,
                         uint32_t* returnedLength) {
  return zxcomm::Current().Command(handle, command, request, requestLength, response,
                                   responseLength, returnedLength);
}

uint32_t ZxCommMgClose(uint32_t handle) { return zxcomm::Current().Close(handle); }

uint32_t ZxCommMgNameRef(const char16_t* text) { return zxcomm::Current().NameRef(text); }

uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  return zxcomm::Current().NameText(nameRef, buffer, capacity);
}
}
