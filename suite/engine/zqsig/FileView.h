// Read-only view of a whole file for zqsig: the file is mapped, not copied,
// so a file of any size costs address space rather than memory (a 32-bit
// build can still only map what fits its address space).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zqsig {

class FileView {
 public:
  FileView() = default;
  ~FileView();
  FileView(FileView&& other) noexcept;
  FileView& operator=(FileView&& other) noexcept;
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  // Maps `path`. False with a reason ("is a directory", the system's text)
  // in `why` when it cannot.
  bool Open(const std::string& path, std::string& why);
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  void Close();
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;  // the Windows mapping object; unused elsewhere
};

}  // namespace zqsig
