// The verify and restore operations over a real socket, with a fake job
// table that records what it was asked: the key, validation against the
// document, and how the table's answers and errors become statuses.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "api_server_fixture.h"

namespace halvo::api::testing {
namespace {

using nlohmann::json;

class FakeCopyJobs : public CopyJobBackend {
 public:
  Result<CopyJob> StartVerify(const std::string& folder, bool full) override {
    Asked("verify " + folder + (full ? " full" : ""));
    return next;
  }
  Result<CopyJob> StartRestore(const RestoreRequest& r) override {
    Asked("restore " + r.ClientFolderPath + " to " + r.Target + " path " + r.Path.value_or("-") +
          (r.Overwrite ? " overwrite" : ""));
    return next;
  }
  Result<CopyJob> Get(const std::string& id) const override {
    Asked("get " + id);
    return next;
  }
  Result<CopyJob> Stop(const std::string& id) override {
    Asked("stop " + id);
    return next;
  }
  std::optional<CopyJob> LastVerify(const std::string& folder) const override {
    Asked("last " + folder);
    if (!next) return std::nullopt;
    return *next;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<CopyJob> next = CopyJob{};

 private:
  void Asked(const std::string& what) const {
    std::lock_guard lock(mu_);
    calls_.push_back(what);
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

class CopyJobsAPITest : public APIServerFixture {
 protected:
  void SetUp() override {
    APIServerFixture::SetUp();
    config_.copyJobs = jobs_;
    CopyJob job;
    job.ID = "verify-7";
    job.Kind = "verify";
    job.ClientFolderPath = "/d";
    job.State = "running";
    jobs_->next = job;
    Start();
  }
  std::shared_ptr<FakeCopyJobs> jobs_ = std::make_shared<FakeCopyJobs>();
};

TEST_F(CopyJobsAPITest, EachOperationReachesTheTableAndAnswersTheJob) {
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string call;
  };
  const Case cases[] = {
      {"POST", "/backup/verify?client_folder_path=/d", "", 202, "verify /d"},
      {"POST", "/backup/verify?client_folder_path=/d&full=true", "", 202, "verify /d full"},
      {"GET", "/backup/verify?client_folder_path=/d", "", 200, "last /d"},
      {"POST", "/backup/restore", R"({"client_folder_path":"/d","target":"/t","path":"p","overwrite":true})", 202,
       "restore /d to /t path p overwrite"},
      {"POST", "/backup/restore", R"({"client_folder_path":"/d","target":"/t"})", 202, "restore /d to /t path -"},
      {"GET", "/backup/job?id=verify-7", "", 200, "get verify-7"},
      {"DELETE", "/backup/job?id=verify-7", "", 200, "stop verify-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (" " + c.target));
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body).value("id", ""), "verify-7") << r.body;
    ASSERT_FALSE(jobs_->Calls().empty());
    EXPECT_EQ(jobs_->Calls().back(), c.call);
  }
}

TEST_F(CopyJobsAPITest, RefusalsAndTheTablesErrors) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    bool withKey;
    Result<CopyJob> next;
    int status;
  };
  const Case cases[] = {
      {"no key", "POST", "/backup/verify?client_folder_path=/d", "", false, CopyJob{}, 403},
      {"no folder", "POST", "/backup/verify", "", true, CopyJob{}, 400},
      {"full is no boolean", "POST", "/backup/verify?client_folder_path=/d&full=maybe", "", true, CopyJob{}, 400},
      {"a restore without its target", "POST", "/backup/restore", R"({"client_folder_path":"/d"})", true, CopyJob{}, 400},
      {"no job id", "GET", "/backup/job", "", true, CopyJob{}, 400},
      {"an unknown folder", "POST", "/backup/verify?client_folder_path=/x", "", true,
       Error("no backup found for client folder path /x", Error::Kind::kNotFound), 404},
      {"a job already running", "POST", "/backup/verify?client_folder_path=/d", "", true,
       Error("a verify of folder /d is already running (job verify-1)", Error::Kind::kBusy), 409},
      {"a refused target", "POST", "/backup/restore", R"({"client_folder_path":"/d","target":"rel"})", true,
       Error("restore target \"rel\" is not an absolute path"), 400},
      {"an unknown job", "DELETE", "/backup/job?id=x", "", true, Error("no verify or restore job x", Error::Kind::kNotFound),
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_->next = c.next;
    size_t before = jobs_->Calls().size();
    auto r = Call(c.method, c.target, c.body, {}, c.withKey);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.next) {
      EXPECT_EQ(jobs_->Calls().size(), before) << "refused before the table";
    } else {
      EXPECT_EQ(Message(r), c.next.error().text());
    }
  }
}

}  // namespace
}  // namespace halvo::api::testing
