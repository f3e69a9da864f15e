// The default agent until a simulated host stands behind the stand-in: no handle can be
// opened, so every operation of the library reports code 1.
#include "zxcomm_agent.h"

namespace zxcomm {
namespace {

class UnreachableAgent final : public Agent {
 public:
  std::uint32_t Open() override { return 0; }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void*, std::uint32_t, void*,
                        std::uint32_t, std::uint32_t* returnedLength) override {
    if (returnedLength != nullptr) *returnedLength = 0;
    return kStatusUnreachable;
  }
  std::uint32_t Close(std::uint32_t) override { return 0; }
  std::uint32_t NameRef(const char16_t* text) override { return names_.Ref(text); }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return names_.Text(ref, buffer, capacity);
  }

 private:
  NameTable names_;
};

}  // namespace

Agent& DefaultAgent() {
  static UnreachableAgent agent;
  return agent;
}

}  // namespace zxcomm
