// al_data_build_file_buffer: checks that an image file can be read whole.
#include <new>

#include "core/guard.h"
#include "core/log.h"
#include "transfer/al_protocol.h"
#include "transfer/transfer_file.h"

namespace {

using namespace vx::transfer;

// Returns 1 only when as many bytes could be read as the file reported. The bytes are dropped on
// return; the caller gets just the size, written on success only. An empty file passes: nothing is
// read, and 0 bytes are not fewer than 0.
int build_file_buffer(const char *path, uint32_t *size_out) {
  static const char *const kName = "al_data_build_file_buffer";
  VX_INF("[%s] Loading data image file:%s\n", kName, path != nullptr ? path : "(null)");
  File f = open_file(path, vx::platform::FileUse::read, kName);
  if (!f) {
    VX_INF("[%s] Data image file loading failed.\n", kName);
    return -1;
  }
  const int64_t size = file_size(f.get());
  VX_INF("[%s] File size:%d\n", kName, static_cast<int>(size));
  // The upper bound also keeps the later cast to 32 bits lossless.
  if (size < 0 || size >= kNoData) {
    VX_INF("[%s] Data image file loading failed.\n", kName);
    return -1;
  }
  std::vector<uint8_t> data;
  // The buffer grows with the file, so a large one can exhaust memory; this ends like the other
  // failures, with the log line and -1.
  try {
    data = read_up_to(f.get(), static_cast<uint64_t>(size));
  } catch (const std::bad_alloc &) {
    VX_INF("[%s] Data image file loading failed.\n", kName);
    return -1;
  }
  VX_INF("[%s] File read ok,%d,%x\n", kName, static_cast<int>(data.size()),
         static_cast<unsigned>(crc16_xmodem(data)));
  // A read error or a file that shrank after it was measured shows up here as a short buffer.
  if (data.size() < static_cast<uint64_t>(size)) {
    VX_INF("[%s] Data image file loading failed.\n", kName);
    return -1;
  }
  VX_INF("[%s] Data image file loaded.\n", kName);
  if (size_out != nullptr) *size_out = static_cast<uint32_t>(size);
  return 1;
}

}  // namespace

extern "C" {

VEXIL_API int al_data_build_file_buffer(const char *path, uint32_t *size) {
  return VX_GUARDED(-1, { return build_file_buffer(path, size); });
}

}  // extern "C"
