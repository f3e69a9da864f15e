// A stand-in for a real platform's command library: a small shared library with its own five
// functions, loaded by the recording shim. It writes every call it receives to the file named
// by $ZXMGM_STANDIN_LOG, so that a test sees exactly what reached it, and answers from a
// little script of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

std::vector<std::u16string> g_names;  // reference r names g_names[r - 1]

void Log(const std::string& line) {
  const char* path = std::getenv("ZXMGM_STANDIN_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string Hex(const void* data, std::size_t n) {
  std::string text;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const std::uint8_t*>(data)[i]);
    text += b;
  }
  return text;
}

void Put(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t Ref(const std::u16string& text) {
  if (text.empty()) return 0;
  for (std::size_t i = 0; i < g_names.size(); ++i) {
    if (g_names[i] == text) return static_cast<std::uint32_t>(i + 1);
  }
  g_names.push_back(text);
  return static_cast<std::uint32_t>(g_names.size());
}

}  // namespace

STANDIN_API void StandInReset() { g_names.clear(); }

STANDIN_API uint32_t ZxCommMgOpen(void) {
  Log("open");
  return 0x51;
}

STANDIN_API uint32_t ZxCommMgCommand(uint32_t handle, uint32_t command, const void* request,
                                     uint32_t requestLength, void* response,
                                     uint32_t responseLength, uint32_t* returnedLength) {
  Log("command h=" + std::to_string(handle) + " c=" + std::to_string(command) +
      " req=" + (request != nullptr ? Hex(request, requestLength) : "null") +
      " len=" + std::to_string(requestLength) + " resp=" + (response != nullptr ? "buf" : "null") +
      "/" + std::to_string(responseLength) + " cell=" + (returnedLength != nullptr ? "yes" : "no"));
  std::vector<std::uint8_t> answer;
  switch (command) {
    case 1:  // two cards
      Put(answer, 2);
      for (std::uint32_t c = 1; c <= 2; ++c) {
        Put(answer, c);
        Put(answer, 0x10 + c);
        Put(answer, c);
        Put(answer, 0x20 + c);
      }
      break;
    case 15:  // one trace, named
      Put(answer, 1);
      Put(answer, 1);
      Put(answer, 1);
      Put(answer, Ref(u"trunk watch"));
      for (int i = 0; i < 7; ++i) Put(answer, 7 - i);
      break;
    case 99:  // unknown: the cell is left alone
      return 2;
    case 98:  // a returned length beyond the buffer
      if (response != nullptr) std::memset(response, 0x98, responseLength < 8 ? responseLength : 8);
      if (returnedLength != nullptr) *returnedLength = 1000;
      return 0;
    default:  // 20 bytes made from the request
      for (std::uint32_t i = 0; i < 20; ++i) {
        const auto* r = static_cast<const std::uint8_t*>(request);
        answer.push_back(static_cast<std::uint8_t>(
            (r != nullptr && requestLength > 0 ? r[i % requestLength] : 0) + i));
      }
      break;
  }
  const std::size_t size = answer.size();
  const std::size_t delivered =
      response != nullptr ? (size < responseLength ? size : responseLength) : 0;
  if (delivered > 0) std::memcpy(response, answer.data(), delivered);
  if (returnedLength != nullptr) *returnedLength = static_cast<uint32_t>(delivered);
  return delivered < size ? 4 : 0;
}

STANDIN_API uint32_t ZxCommMgClose(uint32_t handle) {
  Log("close h=" + std::to_string(handle));
  return handle == 0x51 ? 0 : 9;
}

STANDIN_API uint32_t ZxCommMgNameRef(const char16_t* text) {
  std::u16string t = text != nullptr ? text : u"";
  Log("nameref " + (text != nullptr ? Hex(t.data(), 2 * t.size()) : std::string("null")));
  return Ref(t);
}

STANDIN_API uint32_t ZxCommMgNameText(uint32_t nameRef, char16_t* buffer, uint32_t capacity) {
  Log("nametext ref=" + std::to_string(nameRef) + " buf=" + (buffer != nullptr ? "yes" : "no") +
      " cap=" + std::to_string(capacity));
  static const std::u16string kEmpty;
  const std::u16string& text =
      nameRef >= 1 && nameRef <= g_names.size() ? g_names[nameRef - 1] : kEmpty;
  if (buffer != nullptr && capacity > 0) {
    const std::size_t units = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(buffer, text.data(), units * 2);
    buffer[units] = u'\0';
  }
  return static_cast<uint32_t>(text.size());
}
