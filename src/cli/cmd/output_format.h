// The -o/--output flag of the commands that print records: "text" for
// people (the default), "json" for scripts.
#pragma once

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <string>

#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

struct OutputFlag {
  std::string Format = "text";
  bool JSON() const { return Format == "json"; }
};

void AddOutputFlag(CLI::App& cmd, OutputFlag& flag);

// The value indented by two spaces, then a line break.
Result<void> WriteJSON(Writer& out, const nlohmann::json& value);

}  // namespace halvo::cli
