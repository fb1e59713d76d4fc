/*
 * Wraps the POSIX file calls so that paths with either separator work. Each function that takes a
 * path converts it with native_path first, then makes the system call on the result.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::platform {

std::string native_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool dir_exists(std::string_view path) {
  struct stat st {};
  return ::stat(native_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_dir(std::string_view path) {
  return ::mkdir(native_path(path).c_str(), 0777) == 0 ? 0 : -1;
}

int make_dirs(std::string_view path) {
  std::string p = native_path(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return 0;
  // Starts at 1 so that a leading "/" is not cut to an empty name. For "a/b/c" the loop handles
  // "a" and "a/b"; the last part is made below.
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    // Ends the C string here for the two calls below; the separator is put back afterwards.
    p[i] = '\0';
    if (!dir_exists(p.c_str())) (void)::mkdir(p.c_str(), 0777);
    p[i] = '/';
  }
  if (dir_exists(p)) return 0;
  return ::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST ? 0 : -1;
}

std::vector<std::string> list_dir(std::string_view folder, std::string_view pattern) {
  std::vector<std::string> names;
  const std::string dir = folder.empty() ? std::string(1, '.') : native_path(folder);
  DIR *d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  const std::string pat(pattern);
  while (const dirent *e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (::fnmatch(pat.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

std::FILE *open_file(std::string_view path, const char *mode) {
  return std::fopen(native_path(path).c_str(), mode);
}

std::FILE *open_regular_file(std::string_view path, FileUse use, std::string &why) {
  const int flags = (use == FileUse::read ? O_RDONLY : O_RDWR | O_CREAT | O_TRUNC) | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(native_path(path).c_str(), flags, 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer is about the very file that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ::close(fd);
    return nullptr;
  }
  // Regular files never block; the flag only guarded the open.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // fdopen does not truncate, even with "wb+"; open did that. On success the stream owns the
  // descriptor.
  std::FILE *f = ::fdopen(fd, use == FileUse::read ? "rb" : "wb+");
  if (f == nullptr) {
    why = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

bool is_regular_fd(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vx::platform
