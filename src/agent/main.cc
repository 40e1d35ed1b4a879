// halvo-client-backup: keeps chosen folders backed up to the device.
#include "agent/runtime/parse_args.h"
#include "agent/startup/startup.h"

int main(int argc, char** argv) {
  halvo::parseArgs(argc, argv);
  halvo::RunAgent(halvo::AgentSettings());
}
