// The plug-in's binary interface with its host: the factory export, the
// module interface the host drives and the sink interface the host supplies.
//
// Both interfaces are called by slot position with the platform's default
// member-function convention (thiscall on 32-bit Windows), so a host built
// with another compiler, or written in C, can use them. That is why they use
// single inheritance, only pure virtual operations in a fixed order, and no
// virtual destructor (in GCC's ABI it takes two slots and would shift every
// later one). Nothing is reference-counted: the host never destroys the
// module object and the module never releases the sink.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes passed to IExpertModuleSink::OnStatus.
enum ExpertStatus : std::int32_t {
  StatusScanFailed = 1,         // the scan pass was not performed
  StatusEngineUnavailable = 4,  // Start could not open the scan engine
  StatusClean = 18,             // a run ended without detections
  StatusThreatsFound = 34,      // text "n:m": n detections, m of them cleaned
};

// Capacity, in wide characters including the NUL, of GetLogPath's buffer.
constexpr std::size_t kLogPathCapacity = 260;

class IExpertModuleSink {
 public:
  virtual std::int32_t OnBegin(std::int32_t processTotal) = 0;                  // slot 0
  virtual std::int32_t OnProgress(std::int32_t position) = 0;                   // slot 1
  virtual std::int32_t OnStatus(std::int32_t status, const wchar_t* text) = 0;  // slot 2

 protected:
  ~IExpertModuleSink() = default;
};

class IExpertModule {
 public:
  // 1 when the run was handed to the worker thread; 0 when the scanner cannot
  // be opened (after OnStatus(StatusEngineUnavailable)) or when the previous
  // run's worker or log thread is still working (no notification then).
  virtual std::int32_t Start() noexcept = 0;  // slot 0
  // Asks a running scan pass to stop after the module being scanned. Always 1.
  virtual std::int32_t Stop() noexcept = 0;  // slot 1
  // Copies the log file's path into `buffer` (kLogPathCapacity characters);
  // an empty string when the path does not fit. Null: nothing happens.
  virtual void GetLogPath(wchar_t* buffer) noexcept = 0;  // slot 2
  // Stores the host's sink; call before Start. Always 1.
  virtual std::int32_t SetSink(IExpertModuleSink* sink) noexcept = 0;  // slot 3

 protected:
  ~IExpertModule() = default;
};

// Export at ordinal 1: returns the single module object (created on the first
// call; the argument is ignored), or null when it cannot be allocated.
using CreateExpertModuleFn = IExpertModule*(__stdcall*)(void* reserved);
// Export at ordinal 2: completes an update of the installation.
using EndingUpdateFn = void(__stdcall*)();
