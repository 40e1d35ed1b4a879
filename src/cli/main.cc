/*
 * Runs the command line through Execute, whose result becomes the exit status.
 */
#include "cli/cmd/root.h"

int main(int argc, char** argv) { return halvo::cli::Execute(argc, argv); }
