// Library set-up: contexts, log levels, error names.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "objects.h"

using vexil::standin::Bus;

namespace vexil::standin {
namespace {

// Owner of every context; guarded by Bus::mutex. Never destroyed, like the bus.
std::map<libusb_context *, std::unique_ptr<libusb_context>> &contexts() {
  // Keyed by the raw pointer handed to callers, so libusb_exit can test a pointer by lookup
  // without dereferencing it.
  static auto *const all = new std::map<libusb_context *, std::unique_ptr<libusb_context>>;
  return *all;
}
// Null until the first libusb_init(NULL), and null again once the last matching libusb_exit has
// run.
libusb_context *g_default_ctx = nullptr;               // guarded by Bus::mutex
int g_default_level = LIBUSB_LOG_LEVEL_NONE;           // guarded by Bus::mutex

// LIBUSB_DEBUG fixes the level of every context, as in libusb.
int env_log_level() {
  // Returns -1 when the variable is unset or empty, meaning no override. Other values are clamped:
  // "7" gives 4 (debug), and text without a leading number gives 0, which still counts as an
  // override and silences logging.
  const char *env = std::getenv("LIBUSB_DEBUG");
  if (env == nullptr || *env == '\0') return -1;
  int level = std::atoi(env);
  if (level < LIBUSB_LOG_LEVEL_NONE) return LIBUSB_LOG_LEVEL_NONE;
  return level > LIBUSB_LOG_LEVEL_DEBUG ? LIBUSB_LOG_LEVEL_DEBUG : level;
}

// Needs Bus::mutex. The new context is owned by contexts() and also registered with the bus, so
// destroy_context has to undo both.
libusb_context *create_context() {
  auto owned = std::make_unique<libusb_context>();
  // Taken before the move below, which leaves `owned` empty.
  libusb_context *ctx = owned.get();
  int env = env_log_level();
  ctx->log_level = env >= 0 ? env : g_default_level;
  contexts().emplace(ctx, std::move(owned));
  Bus::get().add_context(ctx);
  return ctx;
}

// Needs Bus::mutex and a context that is still in contexts().
void destroy_context(libusb_context *ctx) {
  // Transfers still in flight can no longer complete; forget them so that
  // nothing points at the context any more.
  for (Transfer *t : ctx->flying) {
    // With the flag cleared, libusb_cancel_transfer answers "not found" and libusb_free_transfer
    // no longer looks for the transfer in this context's list.
    t->flying = false;
    t->ctx = nullptr;
  }
  ctx->flying.clear();
  // Deregistered before the erase frees the context, so the bus never holds a dangling pointer to
  // wake.
  Bus::get().remove_context(ctx);
  contexts().erase(ctx);
}

// Needs Bus::mutex and a level already in range. When LIBUSB_DEBUG is in force the request is
// dropped silently, and callers still report success.
void set_level(libusb_context *ctx, int level) {
  if (env_log_level() >= 0) return;
  if (ctx == nullptr) {
    // Stored even if no default context exists yet; create_context applies it to contexts made
    // later. Other existing contexts keep their level.
    g_default_level = level;
    ctx = g_default_ctx;
  }
  if (ctx != nullptr) ctx->log_level = level;
}

}  // namespace

// The result is still null when no default context exists, so callers must check it.
libusb_context *resolve_context(libusb_context *ctx) { return ctx != nullptr ? ctx : g_default_ctx; }

void log(libusb_context *ctx, enum libusb_log_level level, const char *function, const char *fmt,
         ...) {
  int threshold = ctx != nullptr ? ctx->log_level : g_default_level;
  // Higher levels are more verbose: a threshold of 2 (warning) lets 1 and 2 through and drops 3
  // and 4.
  if (level > threshold || level == LIBUSB_LOG_LEVEL_NONE) return;
  static const char *const kNames[] = {"", "error", "warning", "info", "debug"};
  char text[512];
  va_list args;
  va_start(args, fmt);
  // Bounded by the buffer: a message over 511 characters is cut, not overrun.
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  std::fprintf(stderr, "libusb: %s [%s] %s\n", kNames[level], function, text);
}

}  // namespace vexil::standin

using namespace vexil::standin;

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx) {
  std::lock_guard lock(Bus::get().mutex);
  Bus::get().cameras();  // the bus is populated once per process, on first use
  if (ctx != nullptr) {
    *ctx = create_context();
    return LIBUSB_SUCCESS;
  }
  // Default-context users share one object, counted in default_refs; contexts made through a
  // non-null `ctx` are not counted.
  if (g_default_ctx == nullptr) g_default_ctx = create_context();
  ++g_default_ctx->default_refs;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx) {
  std::lock_guard lock(Bus::get().mutex);
  if (ctx == nullptr || ctx == g_default_ctx) {
    if (g_default_ctx == nullptr) return;
    // After two libusb_init(NULL) calls, the first exit lowers the count from 2 to 1 and stops
    // here; the second reaches 0 and destroys the context.
    if (--g_default_ctx->default_refs > 0) return;
    ctx = g_default_ctx;
    g_default_ctx = nullptr;
  }
  // A pointer not in the map, such as one already destroyed, is ignored.
  if (contexts().count(ctx) == 0) return;
  destroy_context(ctx);
}

void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level) {
  std::lock_guard lock(Bus::get().mutex);
  // Out-of-range levels are clamped here, whereas libusb_set_option rejects them.
  if (level < LIBUSB_LOG_LEVEL_NONE) level = LIBUSB_LOG_LEVEL_NONE;
  if (level > LIBUSB_LOG_LEVEL_DEBUG) level = LIBUSB_LOG_LEVEL_DEBUG;
  set_level(ctx, level);
}

int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...) {
  if (option == LIBUSB_OPTION_LOG_LEVEL) {
    // The signature is libusb's. Clang warns that an enum parameter before
    // the ellipsis might be promoted; this enum is as wide as an int, so it is not.
    va_list args;
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(args, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    // Read only for the log level option, the one case here that uses a variadic argument.
    int level = va_arg(args, int);
    va_end(args);
    if (level < LIBUSB_LOG_LEVEL_NONE || level > LIBUSB_LOG_LEVEL_DEBUG)
      return LIBUSB_ERROR_INVALID_PARAM;
    std::lock_guard lock(Bus::get().mutex);
    set_level(ctx, level);
    return LIBUSB_SUCCESS;
  }
  if (option == LIBUSB_OPTION_NO_DEVICE_DISCOVERY) return LIBUSB_SUCCESS;
  if (option == LIBUSB_OPTION_USE_USBDK) return LIBUSB_ERROR_NOT_SUPPORTED;  // Windows only
  return LIBUSB_ERROR_INVALID_PARAM;
}

// Accepts both error codes (negative) and transfer statuses (positive), which cannot collide
// except at zero, where success and completed share one label.
const char *LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
  }
}

// Knows error codes only: a positive transfer status gets "Other error", as does
// LIBUSB_ERROR_OTHER.
const char *LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
  }
}

}  // extern "C"
