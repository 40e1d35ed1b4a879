/*
 * Puts the three `limit` subcommands on one path: each ends in RunLimit, which reads the limit
 * with GET or sets it with PUT and hands a 200 answer to Print. Print gives the answer as indented
 * JSON or as label/value lines. Every subcommand has an OutputFlag of its own, held by a
 * shared_ptr in its action, so the flag outlives the registering call and is read when the command
 * runs.
 */
#include "cli/cmd/limit.h"

#include <memory>

#include "cli/cmd/answer.h"
#include "cli/cmd/format.h"
#include "cli/tabwriter.h"

namespace halvo::cli {

namespace {

constexpr TabWriterSettings kLabelSettings{0, 0, 1, ' ', false};

// An empty `decoded` is an error in both formats, so it is tested before the format is. JSON
// output parses the raw body again instead of encoding the struct, which keeps members that
// UploadLimit does not hold.
Result<void> Print(CommandEnv& env, const std::string& body, const std::optional<UploadLimit>& decoded,
                   const OutputFlag& output) {
  if (!decoded) return Error("invalid response when getting the upload limit");
  if (output.JSON()) {
    try {
      return WriteJSON(env.Out(), nlohmann::json::parse(body));  // decoded above, so it parses
    } catch (const std::exception&) {
      // The JSON library reports bad input by throwing; this turns the exception into the Result
      // the callers expect.
      return Error("invalid response when getting the upload limit");
    }
  }
  TabWriter writer(env.Out(), kLabelSettings);
  if (auto written = writer.Write(UploadLimitText(*decoded)); !written) return written;
  return writer.Flush();
}

}  // namespace

// The blank goes in only once there is text before it: {"08:00,2M", "18:00,off"} gives "08:00,2M
// 18:00,off", and no words give the empty text.
std::string LimitValue(const std::vector<std::string>& words) {
  std::string value;
  for (const auto& w : words) {
    if (!value.empty()) value += ' ';
    value += w;
  }
  return value;
}

std::string UploadLimitText(const UploadLimit& limit) {
  std::string inForce = limit.InForce;
  // Without an InForceRate the text stands alone, with no brackets after it.
  if (limit.InForceRate) inForce += " (" + formatBytesInFloat(static_cast<float>(*limit.InForceRate)) + "/s)";
  return "Upload limit:\t" + limit.Limit + "\n" + "In force:\t" + inForce + "\n" + "Current rate:\t" +
         formatBytesInFloat(static_cast<float>(limit.CurrentRate)) + "/s\n";
}

// GET and PUT answer with the same UploadLimit type, so both branches end in Print. A call that
// failed returns its own error; an answer other than 200 is reported from its status and raw body.
Result<void> RunLimit(CommandEnv& env, const std::optional<std::string>& value, const OutputFlag& output) {
  if (!value) {
    auto answer = env.Client().GetUploadLimitWithResponse(env.Ctx());
    if (!answer) return answer.error();
    if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
    return Print(env, answer->Body, answer->JSON200, output);
  }
  auto answer = env.Client().SetUploadLimitWithResponse(env.Ctx(), UploadLimitRequest{*value});
  if (!answer) return answer.error();
  if (answer->StatusCode() != 200) return FailedAnswer(answer->Status(), answer->Body);
  return Print(env, answer->Body, answer->JSON200, output);
}

void AddLimitCommand(CommandTree& tree, CLI::App& rootCmd, const std::string& group) {
  CLI::App* limitCmd = tree.AddGroupCommand(rootCmd, "limit", "the upload limit that all backups share");
  limitCmd->group(group);

  auto setOutput = std::make_shared<OutputFlag>();
  CLI::App* set = tree.AddCommand(
      *limitCmd, "set", "set the upload limit: a rate (512k, 5M), off, or a timetable (\"08:00,2M 18:00,off\")",
      [setOutput](const Invocation& invocation) -> Result<void> {
        const std::string value = LimitValue(invocation.Args);
        // Tested before WithClient, so an empty value is refused without a client being needed.
        if (value.empty()) return Error("give the limit: a rate such as 2M, off, or a timetable such as \"08:00,2M 18:00,off\"");
        // Capturing by reference holds here because the wrapped function is called at once, while
        // `value` still lives.
        return WithClient([&](CommandEnv& env) { return RunLimit(env, value, *setOutput); })(invocation);
      });
  AddOutputFlag(*set, *setOutput);

  auto showOutput = std::make_shared<OutputFlag>();
  CLI::App* show = tree.AddCommand(*limitCmd, "show", "show the upload limit, the rate in force and the current rate",
                                   WithClient([showOutput](CommandEnv& env) {
                                     return RunLimit(env, std::nullopt, *showOutput);
                                   }));
  AddOutputFlag(*show, *showOutput);

  auto offOutput = std::make_shared<OutputFlag>();
  CLI::App* off = tree.AddCommand(*limitCmd, "off", "upload without a limit",
                                  WithClient([offOutput](CommandEnv& env) {
                                    // Sends the same request as `limit set off`.
                                    return RunLimit(env, std::string("off"), *offOutput);
                                  }));
  AddOutputFlag(*off, *offOutput);
}

}  // namespace halvo::cli
