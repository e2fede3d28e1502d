// The card's image file, as the card reads and writes it: byte offsets, a block at a time.
//
// The file is mapped shared, so a block read or written is a copy in the page cache, which is
// the file itself: another reader sees a written block at once, and a killed simulation keeps
// it, as with pwrite, without two system calls per block (on a virtual machine's disk those
// took about a tenth of a simulated day's wall time). A write goes through the map only to a
// page the file already backs (data at open, or a page written once with pwrite since): a
// page fault there needs no disk space, so a full disk stays pwrite's error, never a SIGBUS.
// Where the map cannot serve (no map, a file system whose blocks are smaller than a page, an
// offset past the file's size at open) reads and writes take pread and pwrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class SdImageFile {
 public:
  // Opens `path` for reading and writing; throws std::runtime_error if it cannot.
  explicit SdImageFile(const std::string &path);
  ~SdImageFile();
  SdImageFile(const SdImageFile &) = delete;
  SdImageFile &operator=(const SdImageFile &) = delete;

  uint64_t size() const { return size_; }  // at open
  // Past the end of a sparse or short file reads as zeros.
  void read(uint64_t offset, void *buf, size_t n) const;
  // False, with errno set, if the file took less than `n` bytes.
  bool write(uint64_t offset, const void *buf, size_t n);

 private:
  bool backed(uint64_t offset, size_t n) const;
  void mark_backed(uint64_t offset, size_t n);
  void mark_data_at_open();

  int fd_ = -1;
  uint64_t size_ = 0;
  uint8_t *map_ = nullptr;
  unsigned page_shift_ = 12;
  std::vector<uint64_t> backed_;  // one bit per page; empty: no write through the map
};

}  // namespace sim
