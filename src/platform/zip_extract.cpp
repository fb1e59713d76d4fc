/*
 * Unpacks an archive in two passes. The first turns each entry name into path parts and refuses
 * the archive on a bad name, kind or announced size; the second creates folders and files from
 * those parts. Folders are opened one level at a time, each relative to the descriptor of the one
 * above, so that the path is not looked up again as a whole. The unpacking budget is shared by all
 * entries.
 */
#include "platform/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace vx::platform {
namespace {

struct ArchiveCloser {
  // Closes the archive without writing anything back.
  void operator()(zip_t *z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t *f) const { zip_fclose(f); }
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The old descriptor moves into `o` and is closed when that temporary dies.
  Fd &operator=(Fd &&o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// An entry as it may be written: its path parts below the folder.
struct Entry {
  zip_uint64_t index = 0;
  std::vector<std::string> parts;
  bool is_dir = false;
};

// The parts of an entry name, split at either separator; false for a name
// that could reach outside the folder.
bool split_name(std::string_view name, Entry &e) {
  if (name.empty() || is_separator(name.front())) return false;  // absolute
  if (name.size() >= 2 && name[1] == ':') return false;          // drive letter
  // Must be noted here, as the split drops the empty last part: "a\b/" gives "a", "b" and is_dir.
  e.is_dir = is_separator(name.back());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") e.parts.emplace_back(part);
    start = end + 1;
  }
  // A name such as "." has no parts and is refused, while "./" passes as a folder and is left out
  // of the list later.
  return !e.parts.empty() || e.is_dir;
}

// Links, devices and pipes are never created: only files and folders.
bool plain_kind(zip_t *z, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return true;
  // Unix archivers keep the file mode in the upper 16 bits; a kind of 0 means that no type was
  // recorded.
  const mode_t kind = static_cast<mode_t>(attr >> 16) & S_IFMT;
  return kind == 0 || kind == S_IFREG || kind == S_IFDIR;
}

// The folder `part` below `dir`, created when missing; never through a link.
Fd enter(const Fd &dir, const std::string &part) {
  // EEXIST is accepted because the openat below decides whether what is there is a real folder.
  if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool write_all(int fd, const uint8_t *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A write may take fewer bytes than asked, so the loop goes on with the rest.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Unpacks one file entry into `dir`; `budget` is what the cap still allows.
bool extract_file(zip_t *z, const Entry &e, const Fd &dir, uint64_t &budget) {
  std::unique_ptr<zip_file_t, EntryCloser> in(zip_fopen_index(z, e.index, 0));
  if (!in) return false;
  const char *leaf = e.parts.back().c_str();
  // O_NOFOLLOW refuses a link at the last part, and O_NONBLOCK keeps an existing FIFO from hanging
  // the open before the type check.
  Fd out(::openat(dir.get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st {};
  if (!out || ::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<uint8_t, 65536> buf;
  // Leaving the loop by any break removes the partly written file; only the end of the entry
  // returns true.
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) break;
    if (n == 0) return true;
    // The sizes in the directory may lie; what is unpacked counts.
    if (static_cast<uint64_t>(n) > budget) break;
    budget -= static_cast<uint64_t>(n);
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::unlinkat(dir.get(), leaf, 0);
  return false;
}

std::string joined(std::string_view folder, const Entry &e) {
  std::string path(folder);
  if (!path.empty() && !is_separator(path.back())) path += '/';
  for (std::size_t i = 0; i < e.parts.size(); ++i) {
    if (i > 0) path += '/';
    path += e.parts[i];
  }
  return path;
}

}  // namespace

// Returns before the second loop give -1, with nothing created yet; from there on a failure gives
// -2 or the callback's result.
int zip_extract(const char *archive, const char *folder, ZipEntryCallback callback, void *arg) {
  if (archive == nullptr || folder == nullptr) return -1;
  int err = 0;
  std::unique_ptr<zip_t, ArchiveCloser> z(zip_open(native_path(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return -1;
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > kZipMaxEntries) return -1;

  // Every entry is judged before the first byte is written.
  std::vector<Entry> entries;
  uint64_t announced = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), i, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) return -1;
    Entry e;
    e.index = i;
    if (!split_name(st.name, e) || !plain_kind(z.get(), i)) return -1;
    // An entry without a recorded size passes here; the budget in extract_file still holds it.
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      announced += st.size;
      if (announced > kZipMaxBytes) return -1;
    }
    if (!e.parts.empty()) entries.push_back(std::move(e));
  }

  const Fd root(::open(native_path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return -1;
  uint64_t budget = kZipMaxBytes;
  for (const Entry &e : entries) {
    // For a file the last part is its own name, so "a/b.bin" enters one folder.
    const std::size_t folders = e.is_dir ? e.parts.size() : e.parts.size() - 1;
    // A duplicate, since the walk replaces `dir` and root is needed again for the next entry.
    Fd dir(::dup(root.get()));
    for (std::size_t i = 0; i < folders && dir; ++i) dir = enter(dir, e.parts[i]);
    if (!dir) return -2;
    if (e.is_dir) continue;
    if (!extract_file(z.get(), e, dir, budget)) return -2;
    // The file is already closed here, so the callback can open it complete.
    if (callback != nullptr) {
      const int rc = callback(joined(folder, e).c_str(), arg);
      if (rc < 0) return rc;
    }
  }
  return 0;
}

}  // namespace vx::platform
