/*
 * Builds the environment an agent command runs in and wraps the command's work so that it is set
 * up and torn down around each run. New looks up the key, creates both clients with the same
 * options and derives the contexts; WithClient calls the work only if all of that succeeded.
 */
#include "cli/cmd/command_env.h"

#include <fmt/format.h>

#include <chrono>

#include "cli/cmd/api_key.h"

namespace halvo::cli {

Result<std::unique_ptr<CommandEnv>> CommandEnv::New(const Invocation& invocation) {
  auto key = FindAPIKey(invocation.Global.APIKey, invocation.Global.ConfigFolder);
  if (!key) return key.error();
  std::vector<apiclient::ClientOption> options;
  if (*key) {
    // The header callback outlives `key`, so it carries its own copy of the value.
    std::string value = **key;
    options.push_back(apiclient::WithRequestEditorFn([value](const Context&, apiclient::HttpRequest& req) {
      req.SetHeader("Authorization", value);
      return Ok();
    }));
  }
  // This call must come before the next one, which moves `options` away and would leave this
  // client without the key header.
  auto base = apiclient::NewClientBase(invocation.Global.ServiceURL, options);
  if (!base) return base.error();
  auto client = codegen::NewClientWithResponses(invocation.Global.ServiceURL, std::move(options));
  if (!client) return client.error();
  Context root = Context::Background().WithCancel();
  Context ctx = root.WithCancel();
  if (double seconds = invocation.Global.TimeoutSeconds; seconds > 0) {
    ctx = ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(std::chrono::duration<double>(seconds)));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<CommandEnv>(new CommandEnv(std::move(root), std::move(ctx), std::move(*client),
                                                    std::move(*base), invocation.Out,
                                                    invocation.Global.TimeoutSeconds));
}

Context CommandEnv::CallCtx() const {
  // Derived from root_ because ctx_ may have expired already: with a limit of 30 s, a call begun
  // 40 s into the command still gets its full 30 s.
  if (timeoutSeconds_ <= 0) return root_.WithCancel();
  return root_.WithTimeout(
      std::chrono::duration_cast<Context::Clock::duration>(std::chrono::duration<double>(timeoutSeconds_)));
}

Action WithClient(std::function<Result<void>(CommandEnv&)> work) {
  return [work = std::move(work)](const Invocation& invocation) -> Result<void> {
    // Owned by this lambda, so the contexts are cancelled when it returns, after the error check
    // below has read them.
    auto env = CommandEnv::New(invocation);
    if (!env) return env.error();
    auto done = work(**env);
    // A call cut short by the time limit says so, whatever the transfer's
    // own error was.
    if (!done && (*env)->Ctx().Done() && (*env)->Ctx().Err().Is(Error::Kind::kDeadlineExceeded)) {
      return Error(fmt::format("no answer from the agent at {} within {:g} s (see --timeout)",
                               invocation.Global.ServiceURL, invocation.Global.TimeoutSeconds));
    }
    return done;
  };
}

}  // namespace halvo::cli
