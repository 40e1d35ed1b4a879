#include "cli/cmd/command_env.h"

#include "cli/cmd/api_key.h"

namespace halvo::cli {

Result<std::unique_ptr<CommandEnv>> CommandEnv::New(const Invocation& invocation) {
  auto key = FindAPIKey(invocation.Global.APIKey, invocation.Global.ConfigFolder);
  if (!key) return key.error();
  std::vector<apiclient::ClientOption> options;
  if (*key) {
    std::string value = **key;
    options.push_back(apiclient::WithRequestEditorFn([value](const Context&, apiclient::HttpRequest& req) {
      req.SetHeader("Authorization", value);
      return Ok();
    }));
  }
  auto client = codegen::NewClientWithResponses(invocation.Global.ServiceURL, std::move(options));
  if (!client) return client.error();
  return std::unique_ptr<CommandEnv>(new CommandEnv(std::move(*client), invocation.Out));
}

Action WithClient(std::function<Result<void>(CommandEnv&)> work) {
  return [work = std::move(work)](const Invocation& invocation) -> Result<void> {
    auto env = CommandEnv::New(invocation);
    if (!env) return env.error();
    return work(**env);
  };
}

}  // namespace halvo::cli
