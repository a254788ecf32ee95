/*
 * Opens a folder by handle, refusing a link at its own name, then opens, creates and renames files
 * relative to that handle through NtCreateFile and NtSetInformationFile, which are looked up once
 * in ntdll. CreateRelative carries both OpenFile and CreateTemporaryFile: it takes only
 * single-part names and always adds synchronous I/O and open-reparse-point options, so a link
 * inside the folder is opened itself. Every NT status goes through Succeeded, so callers read
 * failures from GetLastError. Free helpers ask a handle for its final path, reparse flag and link
 * count, or mark it for deletion.
 */
#include "win/FolderHandle.h"

#include <winternl.h>

#include <atomic>
#include <vector>

namespace {

// NtCreateFile's dispositions and options, from the DDK (winternl.h has
// only some of them).
constexpr ULONG kFileOpen = 0x1;
// Fails when the name already exists; CreateTemporaryFile relies on that to try the next name
// instead of opening a stranger's file.
constexpr ULONG kFileCreate = 0x2;
// Synchronous I/O requires SYNCHRONIZE access, which CreateRelative always adds to the requested
// rights.
constexpr ULONG kSynchronousIo = 0x20;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kOpenReparsePoint = 0x200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct NtFileCalls {
  decltype(&::NtCreateFile) create = nullptr;
  decltype(&::NtSetInformationFile) setInformation = nullptr;
  decltype(&::RtlNtStatusToDosError) toWin32Error = nullptr;
};

// ntdll is mapped into every process before its first instruction and never
// unloaded, so the entry points stay valid.
const NtFileCalls& Nt() {
  // A function-local static is built once, thread-safely; an entry point not found stays null, and
  // HasNtCalls and Succeeded check for that before any call.
  static const NtFileCalls calls = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return NtFileCalls{ZQ_GET_PROC(ntdll, NtCreateFile), ZQ_GET_PROC(ntdll, NtSetInformationFile),
                       ZQ_GET_PROC(ntdll, RtlNtStatusToDosError)};
  }();
  return calls;
}

// NTSTATUS success and informational codes are non-negative; anything negative becomes a Win32
// error, or ERROR_GEN_FAILURE when the converter is missing.
bool Succeeded(NTSTATUS status) {
  if (status >= 0) return true;
  ::SetLastError(Nt().toWin32Error ? Nt().toWin32Error(status) : ERROR_GEN_FAILURE);
  return false;
}

// Only the two calls that act are required; the status converter has its own fallback in
// Succeeded.
bool HasNtCalls() {
  if (Nt().create && Nt().setInformation) return true;
  ::SetLastError(ERROR_PROC_NOT_FOUND);
  return false;
}

// A relative name of one part: anything else would leave the folder.
bool IsPlainName(std::wstring_view name) {
  // Also rejects "a\b", "a/b", "C:x" and "x:stream", so neither a subfolder, another drive nor an
  // alternate data stream can be reached.
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(L"\\/:") == std::wstring_view::npos;
}

UniqueFile CreateRelative(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                          ULONG options) {
  if (!HasNtCalls()) return {};
  // UNICODE_STRING lengths are USHORT byte counts: 0xFFFE bytes is 32,767 characters, and a longer
  // name would be cut short by the cast.
  if (!IsPlainName(name) || name.size() * sizeof(wchar_t) > 0xFFFE) {
    ::SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  UNICODE_STRING unicodeName{};
  unicodeName.Buffer = const_cast<wchar_t*>(name.data());
  // The string_view need not end in a null: the kernel reads exactly Length bytes.
  unicodeName.Length = unicodeName.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  // With RootDirectory set, the name is looked up inside the open folder rather than parsed as a
  // path.
  attributes.RootDirectory = folder;
  attributes.ObjectName = &unicodeName;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  const NTSTATUS status = Nt().create(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                      share, disposition, options | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
  // On failure the handle is never stored, so an empty owner comes back with the converted error
  // set.
  if (!Succeeded(status)) return {};
  return UniqueFile(file);
}

}  // namespace

std::optional<std::wstring> FinalPathOf(HANDLE handle) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  // With no buffer the call returns the size including the terminator; filled, it returns the
  // length without it, so a length not below `needed` means the path grew in between.
  const DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
  if (needed == 0) return std::nullopt;
  std::wstring path(needed, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), needed, flags);
  if (length == 0 || length >= needed) return std::nullopt;
  path.resize(length);
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  // "\\?\UNC\server\share\x" becomes "\\server\share\x" and "\\?\C:\x" becomes "C:\x".
  if (path.starts_with(kUnc)) return L"\\\\" + path.substr(kUnc.size());
  if (path.starts_with(kLocal)) return path.substr(kLocal.size());
  return path;
}

bool IsReparsePoint(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A handle whose attributes cannot be read reports false here.
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

DWORD LinkCount(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return 0;
  return information.nNumberOfLinks;
}

bool DeleteByHandle(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

std::optional<FolderHandle> FolderHandle::Open(const std::wstring& path) {
  // Backup semantics are needed to open a folder at all, and FILE_ADD_FILE lets files be created
  // inside through this handle.
  UniqueFile folder(
      ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE | FILE_READ_ATTRIBUTES, kShareAll,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof tag)) return std::nullopt;
  // Checked before the folder flag: a junction also carries the directory attribute and would
  // otherwise pass.
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return std::nullopt;
  }
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ::SetLastError(ERROR_DIRECTORY);
    return std::nullopt;
  }
  // The constructor is private, so every FolderHandle has passed both checks above.
  return FolderHandle(std::move(folder));
}

UniqueFile FolderHandle::OpenFile(std::wstring_view name, ACCESS_MASK access) const {
  // kNonDirectoryFile makes a folder of that name fail instead of being opened.
  return CreateRelative(handle_.get(), name, access, kShareAll, kFileOpen, kNonDirectoryFile);
}

UniqueFile FolderHandle::CreateTemporaryFile(std::wstring& name) const {
  // Process id and a counter make the name unique among our own files; a
  // name someone else has taken only costs another try.
  static std::atomic<unsigned> counter{0};
  // A counter shared by all threads and handles gives names such as "~zq4242-7.tmp"; after 100
  // taken names the last collision error is left set.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate =
        L"~zq" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) + L".tmp";
    // Shared for reading only, so nobody else writes or deletes it while it is open; DELETE access
    // lets DeleteByHandle drop it.
    UniqueFile file = CreateRelative(handle_.get(), candidate, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                     kFileCreate, kNonDirectoryFile);
    if (file) {
      name = candidate;
      return file;
    }
    // Any error but a taken name ends the attempts at once.
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

bool FolderHandle::RenameInto(HANDLE file, std::wstring_view name, bool replace) const {
  if (!HasNtCalls()) return false;
  if (!IsPlainName(name)) {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // FILE_RENAME_INFO is laid out as the kernel's FILE_RENAME_INFORMATION.
  // The Win32 SetFileInformationByHandle is not used: Wine rejects a
  // RootDirectory there, while the kernel call takes it on both.
  const size_t nameBytes = name.size() * sizeof(wchar_t);
  // Room for the header up to FileName, the name's bytes and one zeroed terminator: "a.mvr" takes
  // 10 bytes plus 2.
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  // The name is resolved in this folder, not taken from the file's current path.
  rename->RootDirectory = handle_.get();
  rename->FileNameLength = static_cast<DWORD>(nameBytes);
  std::copy(name.begin(), name.end(), rename->FileName);
  IO_STATUS_BLOCK io{};
  return Succeeded(Nt().setInformation(file, &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation));
}
