// Upload of a stored image from the camera into a file
// (vexil_bin_data_read): information query, then payload reads.
#include <algorithm>
#include <array>

#include "core/guard.h"
#include "core/log.h"
#include "transfer/al_protocol.h"
#include "transfer/transfer_api.h"
#include "transfer/transfer_file.h"
#include "transfer/transfer_progress.h"

namespace {

using namespace vx::transfer;

const char *const kName = "vexil_bin_data_read";
const char *const kDefaultFile = "calib.bin";
constexpr uint32_t kChunk = VEXIL_DATA_UPLOAD_CHUNK;

}  // namespace

namespace vx::transfer {

int bin_data_read(vexil_ll_t *ll, uint8_t type, const char *path) {
  if (ll == nullptr) {
    VX_DBG("[%s] Wrong params\n", kName);
    return -1;
  }
  const std::optional<DataInfo> found = query_data_info(ll, type, kName);
  if (!found) return -1;
  const DataInfo info = *found;
  if (info.size == kNoData) {
    VX_ERR("[%s] No valid data to read, please check\n", kName);
    return -1;
  }

  File file = open_file(path != nullptr ? path : kDefaultFile, vx::platform::FileUse::write, kName);
  if (!file) {
    VX_ERR("[%s] File open failed\n", kName);
    return -1;
  }
  std::array<uint8_t, kChunk> chunk{};
  for (uint32_t done = 0; done < info.size;) {
    const uint32_t n = std::min(kChunk, info.size - done);
    if (!al_get_data_payload(ll, chunk.data(), n)) return -1;
    // Data that did not reach the file must not pass for a good upload.
    if (std::fwrite(chunk.data(), 1, n, file.get()) != n) {
      VX_ERR("[%s] File write failed\n", kName);
      return -1;
    }
    done += n;
    report_progress(done, info.size);
  }
  if (std::fclose(file.release()) != 0) {
    VX_ERR("[%s] File write failed\n", kName);
    return -1;
  }
  return 1;
}

}  // namespace vx::transfer

extern "C" {

VEXIL_API int vexil_bin_data_read(vexil_ll_t *ll, uint8_t type, const char *path) {
  return VX_GUARDED(-1, { return vx::transfer::bin_data_read(ll, type, path); });
}

}  // extern "C"
