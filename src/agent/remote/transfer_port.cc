/*
 * Parses a port by hand, digit by digit, so that signs, blanks and overflow all end in the same
 * error.
 */
#include "agent/remote/transfer_port.h"

#include "common/bounded_text.h"
#include "common/format.h"

namespace halvo::remote {

Result<uint16_t> ParseTransferPort(std::string_view text) {
  // Leading zeros aside, five digits hold every port.
  std::string_view digits = text;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  bool valid = !digits.empty() && digits.size() <= 5;
  uint32_t port = 0;
  // Overlong text may wrap port here, but valid is already false; "000" is left as "0" and fails
  // the range check below.
  for (char c : digits) {
    if (c < '0' || c > '9') {
      valid = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!valid || port < 1 || port > 65535) return Errorf("invalid transfer port %s from the device", QuotedText(text));
  return static_cast<uint16_t>(port);
}

}  // namespace halvo::remote
