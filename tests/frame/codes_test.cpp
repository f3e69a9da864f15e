// The code table's meanings: every code the library or an agent produces has one, and 12
// tells its two origins apart.
#include <zxmgm/codes.h>

#include <string>

#include <gmock/gmock.h>

namespace {

using ::testing::StrEq;

TEST(CodeMeaning, EveryProducedCodeHasAMeaning) {
  // The library's own codes and the statuses of the project's agents, as raw numbers.
  for (std::uint32_t code : {0u,  1u,  2u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,  10u, 11u,
                             12u, 13u, 14u, 16u, 17u, 18u, 19u, 21u, 22u, 27u, 28u, 32u}) {
    SCOPED_TRACE(code);
    EXPECT_THAT(zxmgm::CodeMeaning(code), ::testing::Not(StrEq("unknown code")));
    EXPECT_THAT(zxmgm::CodeMeaning(code, zxmgm::CodeOrigin::kCardLookup),
                ::testing::Not(StrEq("unknown code")));
  }
}

TEST(CodeMeaning, NumbersNothingProducesAreUnknown) {
  for (std::uint32_t code : {15u, 20u, 23u, 26u, 29u, 31u, 33u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_THAT(zxmgm::CodeMeaning(code), StrEq("unknown code"));
  }
}

TEST(CodeMeaning, TwelveDependsOnWhereItArose) {
  EXPECT_THAT(zxmgm::CodeMeaning(12, zxmgm::CodeOrigin::kCommand), StrEq("agent busy"));
  EXPECT_THAT(zxmgm::CodeMeaning(12, zxmgm::CodeOrigin::kCardLookup), StrEq("no such card"));
  const std::string either = zxmgm::CodeMeaning(12);
  EXPECT_THAT(either, ::testing::HasSubstr("busy"));
  EXPECT_THAT(either, ::testing::HasSubstr("no such card"));
  // Only 12 depends on its origin.
  EXPECT_THAT(zxmgm::CodeMeaning(13, zxmgm::CodeOrigin::kCardLookup),
              StrEq(zxmgm::CodeMeaning(13, zxmgm::CodeOrigin::kCommand)));
}

}  // namespace
