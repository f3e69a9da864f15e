// The protocol header against the command index written out in raw numbers: the simulated
// agent refuses requests by RequestSize and the fuzz harness checks the library by it, so a
// slip there would move both sides at once. The record layouts are checked byte by byte by the
// tests of each layer.
#include <zxmgm/zxcomm_protocol.h>

#include <cstdint>

#include <gmock/gmock.h>

namespace {

TEST(Protocol, RequestLengthOfEveryCommand) {
  struct Case {
    std::uint32_t command;
    std::uint32_t length;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 4}, Case{3, 8}, Case{4, 8}, Case{6, 8}, Case{10, 12},
                        Case{12, 8}, Case{13, 40}, Case{14, 40}, Case{15, 0}, Case{16, 12}}) {
    SCOPED_TRACE(c.command);
    EXPECT_TRUE(zxcomm::IsIndexedCommand(c.command));
    EXPECT_EQ(zxcomm::RequestSize(c.command), c.length);
  }
  for (std::uint32_t other : {0u, 5u, 7u, 8u, 9u, 11u, 17u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(zxcomm::IsIndexedCommand(other));
    EXPECT_EQ(zxcomm::RequestSize(other), zxcomm::kNotACommand);
  }
}

TEST(Protocol, LittleEndianLoadsAndStores) {
  const std::uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF};
  EXPECT_EQ(zxcomm::LoadU32(bytes), 0x12345678u);
  EXPECT_EQ(zxcomm::LoadU16(bytes + 4), 0xFFFEu);
  std::uint8_t out[6] = {};
  zxcomm::StoreU32(out, 0xA1B2C3D4u);
  zxcomm::StoreU16(out + 4, 0x0102);
  EXPECT_THAT(out, ::testing::ElementsAre(0xD4, 0xC3, 0xB2, 0xA1, 0x02, 0x01));
  // A listing's size is computed wide: 4 + 16 × 0xFFFFFFFF does not wrap to a small number.
  EXPECT_EQ(zxcomm::ListingBytes(4, 0xFFFFFFFFu, 16), 4 + 16 * 0xFFFFFFFFull);
}

}  // namespace
