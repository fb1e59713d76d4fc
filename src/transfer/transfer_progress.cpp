// The progress callback of the data and firmware transfers.
#include <mutex>

#include "core/guard.h"
#include "transfer/transfer_progress.h"

namespace {

struct Progress {
  std::mutex mutex;
  vexil_transfer_progress_cb_t cb = nullptr;  // guarded by mutex
  void *ctx = nullptr;                        // guarded by mutex
};

Progress &progress() {
  static Progress p;
  return p;
}

}  // namespace

namespace vx::transfer {

void report_progress(uint32_t done, uint32_t total) {
  vexil_transfer_progress_cb_t cb;
  void *ctx;
  {
    std::lock_guard lock(progress().mutex);
    cb = progress().cb;
    ctx = progress().ctx;
  }
  if (cb != nullptr) cb(done, total, ctx);
}

}  // namespace vx::transfer

extern "C" {

VEXIL_API void vexil_transfer_set_progress(vexil_transfer_progress_cb_t cb, void *ctx) {
  VX_GUARDED_VOID({
    std::lock_guard lock(progress().mutex);
    progress().cb = cb;
    progress().ctx = ctx;
  });
}

}  // extern "C"
