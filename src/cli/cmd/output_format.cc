/*
 * Registers the output flag and writes JSON values.
 */
#include "cli/cmd/output_format.h"

namespace halvo::cli {

void AddOutputFlag(CLI::App& cmd, OutputFlag& flag) {
  cmd.add_option("-o,--output", flag.Format, "output format: text or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
}

// Invalid UTF-8 is written as the replacement character; the default handler would throw.
Result<void> WriteJSON(Writer& out, const nlohmann::json& value) {
  return out.Write(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace halvo::cli
