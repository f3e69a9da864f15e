#include "codes.h"

#include <fmt/format.h>

#include <zxmgm/codes.h>

namespace zxcli {

std::string Meaning(std::uint32_t code, Source source) {
  return zxmgm::CodeMeaning(code, source == Source::kCardLookup ? zxmgm::CodeOrigin::kCardLookup
                                                                : zxmgm::CodeOrigin::kCommand);
}

Failure::Failure(std::string where, std::uint32_t code, Source source)
    : std::runtime_error(fmt::format("{}: code {}: {}", where, code, Meaning(code, source))),
      where_(std::move(where)),
      code_(code),
      source_(source) {}

void Check(const CzxMgmRetVal& result, const std::string& where, Source source) {
  if (!result.GetBool()) throw Failure(where, result.GetdwCode(), source);
}

}  // namespace zxcli
