// What every command that talks to the agent sets up before its own work:
// the API client for --service-url, sending the API key when one is found,
// and a context that ends at the --timeout limit (none with 0), cancelled
// when the command ends (when the CommandEnv is destroyed).
#pragma once

#include <memory>

#include "cli/cmd/command_tree.h"
#include "cli/codegen/client.h"
#include "common/context.h"
#include "common/result.h"
#include "common/writer.h"

namespace halvo::cli {

class CommandEnv {
 public:
  static Result<std::unique_ptr<CommandEnv>> New(const Invocation& invocation);
  ~CommandEnv() {
    ctx_.Cancel();
    root_.Cancel();
  }
  CommandEnv(const CommandEnv&) = delete;
  CommandEnv& operator=(const CommandEnv&) = delete;

  const Context& Ctx() const { return ctx_; }
  codegen::ClientWithResponses& Client() { return *client_; }
  Writer& Out() { return out_; }
  // The client's settings (server, key), for operations outside the
  // generated client.
  const apiclient::ClientBase& Base() const { return base_; }
  // A context for one call of a command that makes many over a long time:
  // the --timeout limit counts from now, and the command's end cancels it.
  Context CallCtx() const;

 private:
  CommandEnv(Context root, Context ctx, std::unique_ptr<codegen::ClientWithResponses> client,
             apiclient::ClientBase base, Writer& out, double timeoutSeconds)
      : root_(std::move(root)), ctx_(std::move(ctx)), client_(std::move(client)), base_(std::move(base)), out_(out),
        timeoutSeconds_(timeoutSeconds) {}

  Context root_;  // cancelled with the command, no time limit
  Context ctx_;
  std::unique_ptr<codegen::ClientWithResponses> client_;
  apiclient::ClientBase base_;
  Writer& out_;
  double timeoutSeconds_;
};

// An Action that sets up a CommandEnv and runs `work` with it.
Action WithClient(std::function<Result<void>(CommandEnv&)> work);

}  // namespace halvo::cli
