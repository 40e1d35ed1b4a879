/*
 * Checks that ParseTransferPort accepts nothing but decimal digits with a value from 1 to 65535,
 * and that a refusal quotes the text in bounded length. The text comes from a device, so a host,
 * path or query mixed into it must be refused, not partly parsed.
 */
#include "agent/remote/transfer_port.h"

#include <gtest/gtest.h>

#include <optional>

namespace halvo::remote {
namespace {

TEST(TransferPortTest, OnlyADecimalPortIsAPort) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint16_t> want;  // nullopt: refused
  };
  // 65536 would wrap to 0 in 16 bits, and the twenty nines exceed 64 bits, so overflow has to be
  // detected. The case with a NUL passes its length, because the literal would otherwise end after
  // "80".
  const Case kCases[] = {
      {"plain", "38733", 38733},
      {"lowest", "1", 1},
      {"highest", "65535", 65535},
      {"leading zeros", "00080", 80},
      {"a JSON number's text", "8080", 8080},
      {"zero", "0", std::nullopt},
      {"zeros", "0000", std::nullopt},
      {"past the range", "65536", std::nullopt},
      {"far past the range", "99999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"plus sign", "+80", std::nullopt},
      {"blank around", " 80", std::nullopt},
      {"fraction", "80.0", std::nullopt},
      {"user and other host", "1@[::1]:38733", std::nullopt},
      {"query", "53291?x=1", std::nullopt},
      {"path", "38733/../x", std::nullopt},
      {"fragment", "80#x", std::nullopt},
      {"NUL inside", std::string("80\0", 3), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto port = ParseTransferPort(c.text);
    if (c.want) {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, *c.want);
    } else {
      // Prints the port if a text is accepted by mistake.
      ASSERT_FALSE(port) << *port;
    }
  }
}

TEST(TransferPortTest, RefusalQuotesTheTextCutShort) {
  EXPECT_EQ(ParseTransferPort("1@[::1]:38733").error().text(),
            "invalid transfer port \"1@[::1]:38733\" from the device");
  // 1 << 20 is 1048576 bytes. The message keeps the first 512, adds an ellipsis (E2 80 A6 in
  // UTF-8) and states the full size.
  const std::string huge(1 << 20, '7');
  EXPECT_EQ(ParseTransferPort(huge).error().text(),
            "invalid transfer port \"" + std::string(512, '7') + "\xE2\x80\xA6\" (1048576 bytes) from the device");
}

}  // namespace
}  // namespace halvo::remote
