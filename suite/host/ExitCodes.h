// ZqScan's exit codes; --help lists them for scripts.
#pragma once

enum ExitCode : int {
  ExitClean = 0,        // no threat found; restore done
  ExitAllCleaned = 1,   // threats found, every one cleaned
  ExitThreatsLeft = 2,  // threats found, at least one left in place
  ExitFailure = 3,      // usage error, missing plug-in or engine, failed scan or restore
};
