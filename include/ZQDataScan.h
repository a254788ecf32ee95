// Binary interface of the suite's scan engine ZQDataScan.dll.
//
// The engine is loaded at run time by whoever scans (the memory-scan plug-in,
// the host, the signature tool); nobody links it. Every entry point uses the
// Windows standard calling convention and is exported under its undecorated
// name. This header only declares types and names, so it is safe to include
// from code that never loads the engine.
//
// Two layers. Every scan engine the plug-in may be given exports
// DataScanNewW, DataScanMemoryW and DataScanDelete with the signatures below,
// and also DataScanGetLibDate and DataScanFileW, which that common contract
// declares without arguments: a caller may look them up, never call them. The
// suite's own engine also exports DataScanInterfaceVersion; only when an
// engine reports kDataScanInterfaceVersion there do the signatures marked
// "interface version 1" below hold, and only then may a caller call
// DataScanGetLibDate, DataScanGetSignatureCount or DataScanFileW. A __stdcall
// callee removes its own arguments, so calling a no-argument export with one
// would leave a 32-bit caller's stack pointer off by four bytes per argument.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define ZQ_STDCALL __stdcall
#else
#define ZQ_STDCALL
#endif

// Opaque scanner handle; 0 means "no scanner". Pointer-sized; the engine
// hands out numbers that are never reused while it stays loaded (short of
// 2^32 openings), so a closed handle stays refused.
using ZqScannerHandle = std::uintptr_t;

// Negative results of DataScanFileW / DataScanMemoryW.
enum : std::int32_t {
  ZqScanError = -1,           // invalid or closed handle, scanner busy (also from inside its own callback),
                              // null data, unreadable file
  ZqScanFileTooLarge = -2,    // DataScanFileW: file larger than 1 GiB
  ZqScanNoAddressSpace = -3,  // DataScanFileW: no room in the address space to map the file
};

// Report kinds passed to the scan callback.
enum : std::int32_t {
  ZqReportDetection = 1,  // name = the matching signature's name
};

// Called on the scanning thread, before DataScanMemoryW/DataScanFileW
// returns, once per matching signature and buffer. `name` lives only for the
// call. The return value is the callback's own business; the engine ignores it.
using ZqScanCallback = std::int32_t(ZQ_STDCALL*)(std::int32_t kind, const wchar_t* name, void* context);

// Opens a scanner on a compiled signature library (full path, UTF-16).
// Returns 0 when the library is missing, unreadable, corrupt or foreign.
using DataScanNewWFn = ZqScannerHandle(ZQ_STDCALL*)(const wchar_t* libraryPath);
// Closes a scanner. Returns 1, or 0 for a null, garbage or already closed handle.
using DataScanDeleteFn = std::int32_t(ZQ_STDCALL*)(ZqScannerHandle scanner);

// The suite's engine only: the interface version, which fixes the signatures
// of DataScanGetLibDate, DataScanGetSignatureCount and DataScanFileW. It takes
// no arguments, so calling it is safe whatever else the engine exports.
using DataScanInterfaceVersionFn = std::uint32_t(ZQ_STDCALL*)();
// The one version whose signatures this header declares. A caller that is
// given another number (or no export at all) calls none of the three.
constexpr std::uint32_t kDataScanInterfaceVersion = 1;

// Interface version 1: build date of the scanner's library as YYYYMMDD, 0 for
// an invalid handle.
using DataScanGetLibDateFn = std::uint32_t(ZQ_STDCALL*)(ZqScannerHandle scanner);
// Interface version 1: number of signatures in the scanner's library (0 for a
// library compiled from no signatures, which can find nothing), or -1 for an
// invalid handle. Resolved as optional even then: a missing export means the
// engine cannot tell.
using DataScanGetSignatureCountFn = std::int32_t(ZQ_STDCALL*)(ZqScannerHandle scanner);
// Interface version 1: scans a whole file of at most 1 GiB. Returns the number
// of reports made, or ZqScanError, ZqScanFileTooLarge or ZqScanNoAddressSpace.
using DataScanFileWFn = std::int32_t(ZQ_STDCALL*)(ZqScannerHandle scanner, const wchar_t* path, ZqScanCallback callback,
                                                  void* context);
// Scans `size` bytes at `data` (which may be null when size is 0). The bytes
// are only read. A PE module in them is taken to be mapped as the loader maps
// it (sections at their virtual addresses), so offsets relative to the entry
// point and sections find the same bytes as in the module's file. Returns the
// number of reports made, or ZqScanError.
using DataScanMemoryWFn = std::int32_t(ZQ_STDCALL*)(ZqScannerHandle scanner, const void* data, std::uint32_t size,
                                                    ZqScanCallback callback, void* context);
