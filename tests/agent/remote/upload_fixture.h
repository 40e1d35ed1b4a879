// Shared set-up of the upload tests: a fake WebDAV server, a local folder
// and the "webdav" remote pointing at the server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/remote/fake_webdav_server.h"
#include "agent/remote/remote.h"
#include "common/context.h"
#include "support/temp_dir.h"

namespace halvo::remote {

// "" for success, else the error's text: keeps assertions to one line.
inline std::string ErrorText(const Result<void>& r) { return r ? "" : r.error().text(); }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewRemote(ctx_, "webdav", server_.URL());
    ASSERT_TRUE(made) << made.error().text();
    remote_ = *made;
  }

  // Writes `content` to the local file `rel` and syncs it to `dst`.
  std::string Sync(const std::string& rel, const std::string& content, const std::string& dst) {
    return ErrorText(remote_.SyncFile(ctx_, local_.WriteFile(rel, content), dst));
  }

  // "METHOD target" of every request the server saw, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  testing::FakeWebdavServer server_;
  testing::TempDir local_;
  Context root_ = Context::Background();
  Context ctx_ = root_;
  Remote remote_;
};

}  // namespace halvo::remote
