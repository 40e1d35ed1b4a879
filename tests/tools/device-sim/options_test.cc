// The command line: defaults, required state folder, fault knob syntax.
#include <gtest/gtest.h>

#include "sim_options.h"

namespace halvo::device_sim {
namespace {

// The arguments are taken by value, so putting the program name in front, where argv[0] belongs,
// changes just this copy.
ParsedOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "halvo-device-sim");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(SimOptionsTest, DefaultsAndValues) {
  auto d = Parse({"--state-dir", "/tmp/s"});
  ASSERT_TRUE(d.options);
  EXPECT_EQ(d.options->stateDir, "/tmp/s");
  EXPECT_EQ(d.options->host, "127.0.0.1");
  // Port 0 asks the system for a free port; the number actually bound is known after the start,
  // which is why the program prints its ports in the ready line.
  EXPECT_EQ(d.options->infoPort, 0);
  EXPECT_EQ(d.options->gatewayPort, 0);
  EXPECT_EQ(d.options->webdavPort, 0);
  EXPECT_EQ(d.options->accessToken, "");
  EXPECT_FALSE(d.options->webdavAutocreate);
  EXPECT_EQ(d.options->uploadBytesPerSecond, 0u);
  EXPECT_EQ(d.options->storageDir, "");
  EXPECT_EQ(d.options->faultsPerPath, 0);
  EXPECT_TRUE(d.options->dropUploads.empty());

  // Matching knobs may be repeated and add up in order, so failUploads ends with two entries.
  // Splitting "b:c:507" at the last colon leaves "b:c" as the pattern and 507 as the status, which
  // lets a pattern contain colons itself.
  auto v = Parse({"--state-dir", "s", "--host", "::1", "--info-port", "9527", "--gateway-port", "8080", "--webdav-port",
                  "8081", "--access-token", "t", "--webdav-autocreate", "--fail-uploads-matching", "a:500",
                  "--fail-uploads-matching", "b:c:507", "--stall-uploads-matching", "s", "--upload-rate", "4194304", "--storage-dir", "/srv/dav",
                  "--drop-uploads-matching", "d\\.bin$", "--faults-per-path", "2"});
  ASSERT_TRUE(v.options);
  EXPECT_EQ(v.options->host, "::1");
  EXPECT_EQ(v.options->infoPort, 9527);
  EXPECT_EQ(v.options->gatewayPort, 8080);
  EXPECT_EQ(v.options->webdavPort, 8081);
  EXPECT_EQ(v.options->accessToken, "t");
  EXPECT_TRUE(v.options->webdavAutocreate);
  ASSERT_EQ(v.options->failUploads.size(), 2u);
  EXPECT_EQ(v.options->failUploads[1].text, "b:c") << "split at the last colon";
  EXPECT_EQ(v.options->failUploads[1].status, 507);
  ASSERT_EQ(v.options->stallUploads.size(), 1u);
  EXPECT_EQ(v.options->uploadBytesPerSecond, 4194304u);
  EXPECT_EQ(v.options->storageDir, "/srv/dav");
  ASSERT_EQ(v.options->dropUploads.size(), 1u);
  // The text is the pattern as typed on the command line, backslash included; the doubled
  // backslash is C++ escaping.
  EXPECT_EQ(v.options->dropUploads[0].text, "d\\.bin$");
  EXPECT_EQ(v.options->faultsPerPath, 2);
}

TEST(SimOptionsTest, BadCommandLinesEndWithAnError) {
  // The list starts with the missing state folder. 70000 is above the highest port, 65535; status
  // 200 would not be a failure; "5o7" has a letter inside, so a parser that stopped after the 5
  // would wrongly take it. The unbalanced patterns must be caught while parsing, before an upload
  // ever meets them.
  const std::vector<std::vector<const char*>> kArgs = {
      {},
      {"--state-dir", "s", "--info-port", "70000"},
      {"--state-dir", "s", "--bogus"},
      {"--state-dir", "s", "--fail-uploads-matching", "nocolon"},
      {"--state-dir", "s", "--fail-uploads-matching", "x:200"},
      {"--state-dir", "s", "--fail-uploads-matching", "x:5o7"},
      {"--state-dir", "s", "--fail-uploads-matching", "(:500"},
      {"--state-dir", "s", "--stall-uploads-matching", "["},
      {"--state-dir", "s", "--upload-rate", "fast"},
      {"--state-dir", "s", "--drop-uploads-matching", "(("},
      {"--state-dir", "s", "--faults-per-path", "-1"},
  };
  for (const auto& args : kArgs) {
    // back() on an empty vector is undefined, hence the separate label for the case without
    // arguments.
    SCOPED_TRACE(args.empty() ? "none" : args.back());
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the call to keep expected messages out of the test output;
    // their wording is not checked.
    auto p = Parse(args);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p.options);
    EXPECT_NE(p.exitCode, 0);
  }
}

TEST(SimOptionsTest, HelpNamesTheFaultKnobs) {
  ::testing::internal::CaptureStdout();
  auto p = Parse({"--help"});
  std::string help = ::testing::internal::GetCapturedStdout();
  // Help yields no options, just as an error does, so a caller has to look at exitCode to tell
  // them apart: 0 here, non-zero for a bad command line.
  EXPECT_FALSE(p.options);
  EXPECT_EQ(p.exitCode, 0);
  for (const char* option : {"--state-dir", "--access-token", "--webdav-autocreate", "--fail-uploads-matching",
                             "--stall-uploads-matching", "--upload-rate", "--drop-uploads-matching", "--faults-per-path"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace halvo::device_sim
