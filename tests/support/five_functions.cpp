// The default agent of the tests' command library of the five functions alone
// (platform/zxcomm/functions/zxcomm.cpp built without the batch extension, as on a real host): with
// nothing installed, nothing can be opened.
#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {
namespace {

class NoAgent final : public Agent {
 public:
  std::uint32_t Open() override { return 0; }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                        std::uint32_t, std::uint32_t* returnedLength) override {
    if (returnedLength != nullptr) *returnedLength = 0;
    return kStatusUnreachable;
  }
  std::uint32_t Close(std::uint32_t) override { return kStatusUnreachable; }
  std::uint32_t NameRef(const char16_t*) override { return 0; }
  std::uint32_t NameText(std::uint32_t, char16_t* buffer, std::uint32_t capacity) override {
    return CopyNameText(std::u16string(), buffer, capacity);
  }
};

}  // namespace

Agent& DefaultAgent() {
  static NoAgent none;
  return none;
}

}  // namespace zxcomm
