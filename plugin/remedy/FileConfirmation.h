// Whether the file behind an infected module is itself infected, asked of
// the same scanner before any file action: a program that writes signature
// bytes into the image of a clean DLL must not get that DLL deleted.
#pragma once

#include <ZQDataScan.h>

#include <string>

// The scanner and the one scan entry point every engine has.
struct FileScanner {
  ZqScannerHandle scanner = 0;
  DataScanMemoryWFn scanMemory = nullptr;
};

enum class FileVerdict {
  Infected,    // the engine reports the file's own bytes
  Clean,       // the engine saw the whole file and reported nothing
  Missing,     // no file under that path (nor its long-path form)
  Unreadable,  // there, but it could not be read or scanned whole
};

// Scans the file at `path` with `engine`: mapped as an image where it is one,
// so that the engine sees the file's own bytes in the layout of the module it
// found (without relocations, imports or patches), else as it is on disk.
FileVerdict ConfirmFile(const std::wstring& path, const FileScanner& engine) noexcept;
