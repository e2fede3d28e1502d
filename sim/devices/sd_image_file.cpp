#include "sim/devices/sd_image_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
// Above this many pages (256 GiB at 4 KiB) the bitmap would outgrow its use: writes then take
// pwrite, reads still the map.
constexpr uint64_t kMaxTrackedPages = uint64_t{1} << 26;
}  // namespace

SdImageFile::SdImageFile(const std::string &path) {
  fd_ = ::open(path.c_str(), O_RDWR);
  if (fd_ < 0) throw std::runtime_error("sd card: cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  ::fstat(fd_, &st);
  size_ = static_cast<uint64_t>(st.st_size);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (size_ == 0 || page <= 0) return;
  while ((uint64_t{1} << page_shift_) < static_cast<uint64_t>(page)) ++page_shift_;
  void *m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return;  // pread and pwrite serve
  map_ = static_cast<uint8_t *>(m);
  // A pwrite into a page backs the whole page only where a file system block holds a page.
  struct statvfs vfs {};
  const uint64_t block = ::fstatvfs(fd_, &vfs) == 0 ? (vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize) : 0;
  const uint64_t pages = (size_ + (uint64_t{1} << page_shift_) - 1) >> page_shift_;
  if (block >= static_cast<uint64_t>(page) && pages <= kMaxTrackedPages) {
    backed_.assign((pages + 63) / 64, 0);
    mark_data_at_open();
  }
}

SdImageFile::~SdImageFile() {
  if (map_) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

void SdImageFile::mark_data_at_open() {
  // Whole pages inside the file's data extents; a file system without SEEK_DATA reports the
  // whole file as data, which it then backs.
  const uint64_t page = uint64_t{1} << page_shift_;
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size_) {
    const off_t data = ::lseek(fd_, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: only a hole is left
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole <= data) break;
    const uint64_t first = (static_cast<uint64_t>(data) + page - 1) >> page_shift_;
    const uint64_t end = static_cast<uint64_t>(hole) >> page_shift_;  // the last page may be partial: left
    for (uint64_t p = first; p < end; ++p) backed_[p / 64] |= uint64_t{1} << (p % 64);
    at = hole;
  }
}

bool SdImageFile::backed(uint64_t offset, size_t n) const {
  if (backed_.empty()) return false;
  const uint64_t last = (offset + n - 1) >> page_shift_;
  for (uint64_t p = offset >> page_shift_; p <= last; ++p)
    if (!(backed_[p / 64] >> (p % 64) & 1)) return false;
  return true;
}

void SdImageFile::mark_backed(uint64_t offset, size_t n) {
  if (backed_.empty() || offset + n > size_) return;
  const uint64_t last = (offset + n - 1) >> page_shift_;
  for (uint64_t p = offset >> page_shift_; p <= last; ++p) backed_[p / 64] |= uint64_t{1} << (p % 64);
}

void SdImageFile::read(uint64_t offset, void *buf, size_t n) const {
  if (map_ && offset <= size_ && n <= size_ - offset) {
    std::memcpy(buf, map_ + offset, n);
    return;
  }
  std::memset(buf, 0, n);
  ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
  (void)got;  // past the end of a sparse or short file reads as zeros
}

bool SdImageFile::write(uint64_t offset, const void *buf, size_t n) {
  if (n == 0) return true;
  if (map_ && offset <= size_ && n <= size_ - offset && backed(offset, n)) {
    std::memcpy(map_ + offset, buf, n);
    return true;
  }
  errno = 0;
  if (::pwrite(fd_, buf, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) {
    if (errno == 0) errno = ENOSPC;  // a short write: the disk is full
    return false;
  }
  mark_backed(offset, n);
  return true;
}

}  // namespace sim
