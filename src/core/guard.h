// The one C boundary: every exported function runs its body through
// vx::guarded, so no exception ever reaches a C caller. An escaped exception
// becomes the function's documented failure value and one error log line.
#pragma once

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace vx {

// Logs "[fn] internal error: what" once; never throws.
void report_escaped(const char *fn, const char *what) noexcept;

template <class R, class F>
R guarded(const char *fn, R failure, F &&body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc &) {
    report_escaped(fn, "out of memory");
  } catch (const std::exception &e) {
    report_escaped(fn, e.what());
  } catch (...) {
    report_escaped(fn, "unknown exception");
  }
  return failure;
}

// For exported functions without a result.
template <class F>
void guarded_void(const char *fn, F &&body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (const std::bad_alloc &) {
    report_escaped(fn, "out of memory");
  } catch (const std::exception &e) {
    report_escaped(fn, e.what());
  } catch (...) {
    report_escaped(fn, "unknown exception");
  }
}

}  // namespace vx

// VX_GUARDED(failure, body...) inside an exported function:
//   return VX_GUARDED(uint8_t{0}, { return do_it(dev); });
// The body returns the failure value's type, so `return 0;` serves any.
#define VX_GUARDED(failure, ...) \
  ::vx::guarded(__func__, (failure), [&]() -> std::decay_t<decltype(failure)> __VA_ARGS__)
#define VX_GUARDED_VOID(...) ::vx::guarded_void(__func__, [&]() __VA_ARGS__)
