// ZqScan's exit codes; --help and README.md list them for scripts.
#pragma once

enum ExitCode : int {
  ExitClean = 0,        // every listed process scanned, no threat found; restore done
  ExitAllCleaned = 1,   // threats found, every one cleaned
  ExitThreatsLeft = 2,  // threats found, at least one left in place
  ExitFailure = 3,      // usage error, missing plug-in, engine or signatures, failed scan or restore
  ExitStopped = 4,      // stopped before the end: a partial result, never "clean"
  ExitAborted = 5,      // a second Ctrl+C ended the host before the run did
  // Nothing left in place, but not every listed process could be scanned
  // (not opened, modules not listable, ...): the result covers only part of
  // the machine. A stopped run keeps ExitStopped.
  ExitIncomplete = 6,
};
