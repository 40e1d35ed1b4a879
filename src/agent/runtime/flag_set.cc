/*
 * Binds flag names to variables the caller owns, writes each default at registration and lets
 * Parse overwrite it from the command line. Flags must be registered before Parse, and their
 * targets must outlive it. Parse and ParseOne share the index i, so one flag can consume one or
 * two arguments.
 */
#include "agent/runtime/flag_set.h"

namespace halvo {

void FlagSet::String(const std::string& name, std::string* target, const std::string& defaultValue,
                     const std::string& help) {
  *target = defaultValue;
  flags_[name] = Flag{false, target, nullptr, defaultValue, help};
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  *target = false;
  flags_[name] = Flag{true, nullptr, target, "false", help};
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    bool stop = false;
    bool help = false;
    // Flags handled before an error have already written their targets, and those values stay.
    if (auto err = ParseOne(args, i, stop, help)) {
      error_ = *err;
      return Outcome::kError;
    }
    if (help) return Outcome::kHelp;
    if (stop) break;
  }
  return Outcome::kOk;
}

std::optional<std::string> FlagSet::ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop,
                                             bool& help) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return std::nullopt;
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      stop = true;
      return std::nullopt;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + arg;
  ++i;

  std::optional<std::string> value;
  // Only the first "=" splits: "--a=b=c" gives the name "a" and the value "b=c".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only for unregistered names, so a registered "h" sets its own switch while "-help"
    // ends up here.
    if (name == "help" || name == "h") {
      help = true;
      return std::nullopt;
    }
    return "flag provided but not defined: -" + name;
  }
  Flag& f = it->second;
  // A switch ignores the next argument: "-v false" turns v on, and "false" then ends the parsing
  // as a non-flag.
  if (f.isBool) {
    if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
        *value == "True") {
      *f.flag = true;
    } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
               *value == "False") {
      *f.flag = false;
    } else {
      return "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
    }
  } else {
    if (!value) {
      if (i >= args.size()) return "flag needs an argument: -" + name;
      // Takes the next argument even if it starts with a dash: "-port -v" stores "-v" as the port.
      value = args[i++];
    }
    *f.text = *value;
  }
  set_[name] = true;
  return std::nullopt;
}

std::string FlagSet::Usage(const std::string& program) const {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.isBool) {
      // One-letter switches keep their help on the same line.
      out += (name.size() == 1 ? "\t" : "\n    \t") + f.help + "\n";
      continue;
    }
    out += " string\n    \t" + f.help;
    if (!f.defaultValue.empty()) out += " (default \"" + f.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace halvo
