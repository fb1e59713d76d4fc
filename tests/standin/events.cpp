// The event handler: what libusb_handle_events* does. It moves bulk data
// from the camera models into pending transfers, times transfers out,
// notices cameras that left the bus, and runs completion callbacks, all on
// the thread that called it.
#include <algorithm>
#include <array>
#include <atomic>
#include <set>

#include "objects.h"

using namespace vexil::standin;

namespace {

bool flag_set(int *completed) {
  // Another thread may set the flag; read it as an atomic so that writers
  // that store it atomically stay race-free.
  return completed != nullptr && std::atomic_ref<int>(*completed).load(std::memory_order_acquire) != 0;
}

bool is_bulk_in(const Transfer &t) {
  return t.pub->type == LIBUSB_TRANSFER_TYPE_BULK && (t.pub->endpoint & LIBUSB_ENDPOINT_IN);
}

// How a transfer of a camera that left the bus ends.
libusb_transfer_status lost() {
  return Bus::get().loss_as_cancel.load() ? LIBUSB_TRANSFER_CANCELLED : LIBUSB_TRANSFER_NO_DEVICE;
}

// One look at the camera for a pending bulk IN transfer. Returns false when
// the camera had nothing for it (later transfers on it need not ask).
bool poll_bulk_in(Transfer &t, vexil::vcam::Device &camera) {
  libusb_transfer &pub = *t.pub;
  const std::size_t room = static_cast<std::size_t>(pub.length - t.actual);
  vexil::vcam::TransferResult r;
  std::array<uint8_t, 512> babble;  // one packet that a zero-length transfer cannot take
  if (room == 0)
    r = camera.bulk_in(babble);
  else
    r = camera.bulk_in(std::span<uint8_t>(pub.buffer + t.actual, room));
  switch (r.outcome) {
    case vexil::vcam::Outcome::Ok:
      if (r.length == 0) return false;
      if (room == 0) {
        t.finish(LIBUSB_TRANSFER_OVERFLOW, t.actual);
      } else {
        // One device write ends the transfer: it filled the buffer or was a
        // short packet.
        const int got = t.actual + static_cast<int>(std::min(r.length, room));
        const bool short_read = got < pub.length;
        t.finish(short_read && (pub.flags & LIBUSB_TRANSFER_SHORT_NOT_OK) ? LIBUSB_TRANSFER_ERROR
                                                                          : LIBUSB_TRANSFER_COMPLETED,
                 got);
      }
      return true;
    case vexil::vcam::Outcome::Stall: t.finish(LIBUSB_TRANSFER_STALL, t.actual); return true;
    case vexil::vcam::Outcome::Gone: t.finish(lost(), t.actual); return true;
    case vexil::vcam::Outcome::NoAnswer: return false;
  }
  return false;
}

// Brings every pending transfer of the context up to date; returns when the
// next look is due.
Clock::time_point progress(libusb_context &ctx, Clock::time_point now) {
  Clock::time_point wake = Clock::time_point::max();
  std::set<const vexil::vcam::Device *> dry;
  bool pending = false;
  for (Transfer *t : ctx.flying) {
    if (t->finished) continue;
    const Sighting &sighting = t->handle->dev->sighting;
    if (!sighting.present()) {
      t->finish(lost(), t->actual);
      continue;
    }
    vexil::vcam::Device &camera = *sighting.camera->device;
    if (is_bulk_in(*t) && dry.count(&camera) == 0) {
      if (poll_bulk_in(*t, camera)) continue;
      dry.insert(&camera);
    }
    if (t->has_deadline && now >= t->deadline) {
      t->cancelling = true;
      t->finish(LIBUSB_TRANSFER_TIMED_OUT, t->actual);
      continue;
    }
    pending = true;
    if (t->has_deadline) wake = std::min(wake, t->deadline);
    if (is_bulk_in(*t)) {
      // A model that promised data but had none is asked again shortly.
      const Clock::time_point ready = camera.next_bulk_ready();
      wake = std::min(wake, ready <= now ? now + std::chrono::milliseconds(1) : ready);
    }
  }
  if (pending) wake = std::min(wake, now + kEventTick);
  return wake;
}

// Runs the callbacks of the transfers that were finished when it started,
// in submission order, with the bus lock released. Returns how many ran.
int deliver(libusb_context &ctx, std::unique_lock<std::mutex> &lock) {
  const auto due = std::count_if(ctx.flying.begin(), ctx.flying.end(), [](Transfer *t) { return t->finished; });
  int delivered = 0;
  while (delivered < due) {
    auto it = std::find_if(ctx.flying.begin(), ctx.flying.end(), [](Transfer *t) { return t->finished; });
    if (it == ctx.flying.end()) break;
    Transfer *t = *it;
    ctx.flying.erase(it);
    t->flying = false;
    t->finished = false;
    t->ctx = nullptr;
    t->handle = nullptr;
    libusb_transfer *pub = t->pub;
    pub->status = t->status;
    pub->actual_length = t->actual;
    const libusb_transfer_cb_fn callback = pub->callback;
    const uint8_t flags = pub->flags;
    lock.unlock();
    if (callback != nullptr) callback(pub);
    if (flags & LIBUSB_TRANSFER_FREE_TRANSFER) libusb_free_transfer(pub);
    lock.lock();
    ++delivered;
    ++ctx.rounds;
    ctx.waiters.notify_all();
  }
  return delivered;
}

int handle_events(libusb_context *ctx, const struct timeval *tv, int *completed) {
  if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000)
    return LIBUSB_ERROR_INVALID_PARAM;
  const Clock::time_point until =
      Clock::now() + std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
  std::unique_lock lock(Bus::get().mutex);
  ctx = resolve_context(ctx);
  if (ctx == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
  if (flag_set(completed)) return LIBUSB_SUCCESS;

  if (ctx->handling) {
    // Another thread handles events: wait until it has run a callback or
    // stopped, as libusb's event waiters do.
    const uint64_t seen = ctx->rounds;
    while (ctx->handling && ctx->rounds == seen && !flag_set(completed)) {
      const Clock::time_point now = Clock::now();
      if (now >= until) break;
      ctx->waiters.wait_until(lock, std::min(until, now + kEventTick));
    }
    return LIBUSB_SUCCESS;
  }

  ctx->handling = true;
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = progress(*ctx, now);
    if (deliver(*ctx, lock) > 0 || now >= until) break;
    // An interrupt ends one round of event handling, as in libusb; one that
    // came while nobody handled events ends the next round.
    if (ctx->interrupted) break;
    if (completed != nullptr) wake = std::min(wake, now + kEventTick);
    ctx->work.wait_until(lock, std::min(wake, until));
    if (flag_set(completed)) break;
  }
  ctx->interrupted = false;
  ctx->handling = false;
  ++ctx->rounds;
  ctx->waiters.notify_all();
  return LIBUSB_SUCCESS;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv,
                                                       int *completed) {
  return handle_events(ctx, tv, completed);
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv) {
  return handle_events(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context *ctx, int *completed) {
  struct timeval tv = {60, 0};  // libusb's own bound for the untimed forms
  return handle_events(ctx, &tv, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context *ctx) { return libusb_handle_events_completed(ctx, nullptr); }

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context *ctx) {
  std::lock_guard lock(Bus::get().mutex);
  ctx = resolve_context(ctx);
  if (ctx == nullptr) return;
  ctx->interrupted = true;
  ctx->work.notify_all();
}

}  // extern "C"
