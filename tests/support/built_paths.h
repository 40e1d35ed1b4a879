// Where this build put the programs and files that tests run or read.
//
// The paths live in one small source that the build generates, not in
// defines on the test sources: a test object that carries its clone's
// absolute paths would differ between two clones, and the compiler cache
// could not share it.
#pragma once

namespace halvo::testing::built {

extern const char* const kAgent;           // halvo-client-backup
extern const char* const kCli;             // halvo-client-backup-cli
extern const char* const kDeviceSim;       // halvo-device-sim
extern const char* const kParseArgsProbe;  // the agent's argument parser, alone
extern const char* const kApiDocument;     // api/openapi.json in the sources
extern const char* const kCmake;           // the cmake that configured the build
extern const char* const kBuildDir;

}  // namespace halvo::testing::built
