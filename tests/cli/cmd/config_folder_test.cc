/*
 * Checks how UserConfigHome picks the config base folder from the values of XDG_CONFIG_HOME and
 * HOME. Both come in as arguments, nullptr meaning unset, so the tests leave the environment
 * alone. A leading ~ or $HOME is expanded first; a path that is still relative after that gives
 * way to the platform's default below the home folder.
 */
#include "cli/cmd/config_folder.h"

#include <gtest/gtest.h>

#include "common/platform/config_home.h"

namespace halvo::cli {
namespace {

TEST(UserConfigHomeTest, FollowsTheBaseDirectoryRules) {
  const std::string fallback = platform::PlatformConfigHome("/home/u");
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // Without a home folder ~ stands for the root, and joining must not double the slash: `~/cfg`
  // becomes `/cfg`.
  const Case cases[] = {
      {"absolute XDG_CONFIG_HOME", "/etc/xdg-u", "/home/u", "/etc/xdg-u"},
      {"unset XDG_CONFIG_HOME", nullptr, "/home/u", fallback},
      {"empty XDG_CONFIG_HOME", "", "/home/u", fallback},
      {"relative XDG_CONFIG_HOME is ignored", "cfg", "/home/u", fallback},
      {"leading ~", "~/cfg", "/home/u", "/home/u/cfg"},
      {"~ alone", "~", "/home/u", "/home/u"},
      {"leading $HOME", "$HOME/cfg", "/home/u", "/home/u/cfg"},
      {"~user is not the home folder", "~other/cfg", "/home/u", fallback},
      {"$HOMEX is not $HOME", "$HOMEX/cfg", "/home/u", fallback},
      {"empty HOME is the root folder", nullptr, "", platform::PlatformConfigHome("/")},
      {"unset HOME is the root folder", "~/cfg", nullptr, "/cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserConfigHome(c.xdg, c.home), c.want);
  }
}

#if defined(__linux__)
TEST(UserConfigHomeTest, LinuxFallsBackToDotConfig) { EXPECT_EQ(platform::PlatformConfigHome("/home/u"), "/home/u/.config"); }
#endif

}  // namespace
}  // namespace halvo::cli
