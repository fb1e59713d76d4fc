/*
 * Opens, measures and reads image files for the transfers. Callers check the opened file for null,
 * then take its size, which leaves the position at the start for the read that follows.
 */
#include "transfer/transfer_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "core/log.h"
#include "platform/fs.h"

namespace vx::transfer {
namespace {

constexpr std::size_t kReadStep = 1u << 20;

}  // namespace

File open_file(const char *path, vx::platform::FileUse use, const char *fn) {
  // A null path fails without a log line; other failures are logged with the reason.
  if (path == nullptr) return nullptr;
  std::string why;
  File f(vx::platform::open_regular_file(path, use, why));
  if (!f) VX_ERR("[%s] cannot use \"%s\": %s\n", fn, path, why.c_str());
  return f;
}

int64_t file_size(std::FILE *f) {
  // A folder opens like a file on some systems and reports any size.
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  const off_t end = ftello(f);
  if (fseeko(f, 0, SEEK_SET) != 0) return -1;
  return end < 0 ? -1 : static_cast<int64_t>(end);
}

// Grows by at most 1 MiB a step, so memory follows the bytes really read: 2.5 MiB takes steps of
// 1, 1 and 0.5. End of file and read errors both just give a shorter result, which callers must
// compare with `size`.
std::vector<uint8_t> read_up_to(std::FILE *f, uint64_t size) {
  std::vector<uint8_t> data;
  while (data.size() < size) {
    const std::size_t at = data.size();
    const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(kReadStep, size - at));
    data.resize(at + step);
    const std::size_t got = std::fread(data.data() + at, 1, step, f);
    data.resize(at + got);
    if (got < step) break;
  }
  return data;
}

}  // namespace vx::transfer
