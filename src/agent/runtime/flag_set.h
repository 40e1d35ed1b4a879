// A small command-line flag parser with the conventions the agent has always
// had: flags take one or two leading dashes, text flags take their value as
// the next argument or after "=", switches take no value (or "=true" /
// "=false"), and parsing stops at the first non-flag argument or at "--".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  void String(const std::string& name, std::string* target, const std::string& defaultValue, const std::string& help);
  void Bool(const std::string& name, bool* target, const std::string& help);

  // Parses args (without the program name). On kError, ErrorText() holds the
  // parser's line (for example "flag provided but not defined: -bogus").
  // kHelp means "-help" (or "--help") was given and no flag of that name exists.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& ErrorText() const { return error_; }
  bool WasSet(const std::string& name) const { return set_.count(name) > 0; }

  // "Usage of PROGRAM:\n" and one entry per flag in ascending name order.
  std::string Usage(const std::string& program) const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultValue;
    std::string help;
  };
  std::optional<std::string> ParseOne(const std::vector<std::string>& args, size_t& i, bool& stop, bool& help);

  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::string error_;
};

}  // namespace halvo
