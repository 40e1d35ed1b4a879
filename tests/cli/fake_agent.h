// A stand-in for the agent's local API on a loopback port: answers each
// "METHOD /path" with a canned status, content type and body, records every
// request, and answers anything else 404 as the agent's router would.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/recording_server.h"

namespace halvo::testing {

class FakeAgent {
 public:
  FakeAgent() {
    server_.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      Canned answer{404, "application/json", R"({"message":"no matching operation was found"})"};
      {
        std::lock_guard lock(mu_);
        auto it = answers_.find(req.method + " " + req.path);
        if (it != answers_.end()) answer = it->second;
      }
      res.status = answer.status;
      res.set_content(answer.body, answer.contentType.c_str());
    });
  }

  void Answer(const std::string& method, const std::string& path, int status, const std::string& body,
              const std::string& contentType = "application/json") {
    std::lock_guard lock(mu_);
    answers_[method + " " + path] = Canned{status, contentType, body};
  }

  std::string URL() const { return server_.URL(); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  struct Canned {
    int status;
    std::string contentType;
    std::string body;
  };
  std::mutex mu_;
  std::map<std::string, Canned> answers_;
  // Last: stopped and joined before the answers its handler reads go away.
  RecordingServer server_;
};

}  // namespace halvo::testing
