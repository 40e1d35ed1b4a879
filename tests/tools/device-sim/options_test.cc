// The command line: defaults, required state folder, fault knob syntax.
#include <gtest/gtest.h>

#include "sim_options.h"

namespace halvo::device_sim {
namespace {

// Feeds hand-written argument lists to the command-line parser and checks the two ways it can come
// back: with filled options, or without options and with an exit code the program should end with.
// This helper puts a program name in front, since the parser gets its input in the form main does.
// It hands over a count and a bare array with no closing null pointer, so the parser has to go by
// the count. Messages reach the user through the standard streams, so the failure and help tests
// capture those around the call.
ParsedOptions Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "halvo-device-sim");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(SimOptionsTest, DefaultsAndValues) {
  auto d = Parse({"--state-dir", "/tmp/s"});
  // Everything below dereferences the options, so the test has to stop here if parsing failed.
  ASSERT_TRUE(d.options);
  EXPECT_EQ(d.options->stateDir, "/tmp/s");
  EXPECT_EQ(d.options->host, "127.0.0.1");
  // Zero is a usable default for the ports: the process test starts the program without port
  // options and expects real ports in its ready line.
  EXPECT_EQ(d.options->infoPort, 0);
  EXPECT_EQ(d.options->gatewayPort, 0);
  EXPECT_EQ(d.options->webdavPort, 0);
  EXPECT_EQ(d.options->accessToken, "");
  EXPECT_FALSE(d.options->webdavAutocreate);
  EXPECT_EQ(d.options->uploadBytesPerSecond, 0u);
  EXPECT_EQ(d.options->storageDir, "");
  EXPECT_EQ(d.options->faultsPerPath, 0);
  EXPECT_TRUE(d.options->dropUploads.empty());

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
  // "b:c:507" gives the pattern "b:c" and status 507. A split at the first colon would leave
  // "c:507" as the status, and patterns could then hold no colon.
  EXPECT_EQ(v.options->failUploads[1].text, "b:c") << "split at the last colon";
  EXPECT_EQ(v.options->failUploads[1].status, 507);
  ASSERT_EQ(v.options->stallUploads.size(), 1u);
  EXPECT_EQ(v.options->uploadBytesPerSecond, 4194304u);
  EXPECT_EQ(v.options->storageDir, "/srv/dav");
  ASSERT_EQ(v.options->dropUploads.size(), 1u);
  EXPECT_EQ(v.options->dropUploads[0].text, "d\\.bin$");
  EXPECT_EQ(v.options->faultsPerPath, 2);
}

TEST(SimOptionsTest, BadCommandLinesEndWithAnError) {
  struct Case {
    std::vector<const char*> args;
    std::string want;  // the first line of standard error begins with it
  };
  // Except for the empty list, each case supplies the required state folder, so the error comes
  // from the one argument under test.
  const Case kCases[] = {
      {{}, "--state-dir is required"},
      {{"--state-dir", "s", "--info-port", "70000"}, "--info-port: Value 70000 not in range 0 to 65535"},
      {{"--state-dir", "s", "--bogus"}, "The following argument was not expected: --bogus"},
      {{"--state-dir", "s", "--fail-uploads-matching", "nocolon"},
       R"(--fail-uploads-matching: expected REGEX:STATUS, got "nocolon")"},
      {{"--state-dir", "s", "--fail-uploads-matching", "x:200"},
       R"(--fail-uploads-matching: status must be a number from 400 to 599, got "200")"},
      {{"--state-dir", "s", "--fail-uploads-matching", "x:5o7"},
       R"(--fail-uploads-matching: status must be a number from 400 to 599, got "5o7")"},
      // The regular expression library's own reason follows.
      {{"--state-dir", "s", "--fail-uploads-matching", "(:500"},
       R"(--fail-uploads-matching: invalid regular expression "(": )"},
      {{"--state-dir", "s", "--stall-uploads-matching", "["}, R"(--stall-uploads-matching: invalid regular expression "[": )"},
      {{"--state-dir", "s", "--upload-rate", "fast"}, "Could not convert: --upload-rate = fast"},
      {{"--state-dir", "s", "--drop-uploads-matching", "(("}, R"(--drop-uploads-matching: invalid regular expression "((": )"},
      {{"--state-dir", "s", "--faults-per-path", "-1"}, "--faults-per-path: Value -1 not in range 0"},
  };
  for (const auto& c : kCases) {
    // The last argument names the case in a failure; the empty list has no last element to ask
    // for.
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    ::testing::internal::CaptureStderr();
    auto p = Parse(c.args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(p.options);
    EXPECT_NE(p.exitCode, 0);
    // Only the beginning is compared, because library text may follow. substr clamps the length,
    // so a message shorter than expected fails the comparison instead of throwing.
    EXPECT_EQ(err.substr(0, c.want.size()), c.want) << err;
    EXPECT_NE(err.find("\nRun with --help for more information.\n"), std::string::npos) << err;
  }
}

TEST(SimOptionsTest, HelpNamesTheFaultKnobs) {
  ::testing::internal::CaptureStdout();
  auto p = Parse({"--help"});
  std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(p.options);
  // Help also yields no options, so the exit code is what tells it apart from an error.
  EXPECT_EQ(p.exitCode, 0);
  for (const char* option : {"--state-dir", "--access-token", "--webdav-autocreate", "--fail-uploads-matching",
                             "--stall-uploads-matching", "--upload-rate", "--drop-uploads-matching", "--faults-per-path"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace halvo::device_sim
