// Which chip the flat functions serve, the chips bound through the flat
// epc_adapter_init, and the layer's console sink.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "chip/chip.h"
#include "core/guard.h"
#include "depth/depth_state.h"

namespace vx::chip {
namespace {

struct Registry {
  std::mutex mutex;
  Chip unbound;
  Chip *current = nullptr;
  std::vector<Chip *> known;               // every live chip with a device
  std::vector<std::unique_ptr<Chip>> own;  // chips bound by the flat call
  uint8_t next_ext_mod = 0;  // for the next binding, set before it
  vexil_chip_output_t output = nullptr;
  void *output_ctx = nullptr;
};

std::atomic<bool> g_down{false};

Registry &registry() {
  struct Holder {
    Registry r;
    ~Holder() { g_down = true; }
  };
  static Holder h;
  return h.r;
}

// The current chip's depth state is the one the depth functions act on.
void set_current_locked(Registry &r, Chip *chip) {
  r.current = chip;
  vx::depth::bind(chip != nullptr ? &chip->depth : nullptr, chip);
}

void forget_locked(Registry &r, Chip *chip) {
  std::erase(r.known, chip);
  if (r.current == chip) set_current_locked(r, nullptr);
}

}  // namespace

// A closed camera takes its flat-bound chip with it; a chip its owner holds
// is released by that owner, but stops being current.
void release_device(vexil_dev_t *dev) {
  std::unique_ptr<Chip> gone;
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  for (Chip *c : r.known)
    if (c->device() == dev && r.current == c) set_current_locked(r, nullptr);
  auto it = std::find_if(r.own.begin(), r.own.end(), [&](const auto &c) { return c->device() == dev; });
  if (it == r.own.end()) return;
  gone = std::move(*it);
  r.own.erase(it);
  forget_locked(r, gone.get());
  gone->set_device(nullptr);
}

Chip::~Chip() {
  if (g_down) return;
  Registry &r = registry();
  if (this == &r.unbound) return;
  std::lock_guard lock(r.mutex);
  forget_locked(r, this);
}

Chip &current() {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return r.current != nullptr ? *r.current : r.unbound;
}

void make_current(Chip *chip) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  set_current_locked(r, chip);
}

std::unique_ptr<Chip> Chip::create(vexil_dev_t *dev) {
  auto chip = std::make_unique<Chip>(dev);
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.known.push_back(chip.get());
  return chip;
}

Chip *find(vexil_dev_t *dev) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  if (dev == nullptr) return nullptr;
  for (auto it = r.known.rbegin(); it != r.known.rend(); ++it)
    if ((*it)->device() == dev) return *it;
  return nullptr;
}

CurrentScope::CurrentScope(Chip *chip) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  previous_ = r.current;
  previous_depth_ = vx::depth::bound_state();
  set_current_locked(r, chip);
}

CurrentScope::~CurrentScope() {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  const bool alive = previous_ == nullptr || std::find(r.known.begin(), r.known.end(), previous_) != r.known.end();
  set_current_locked(r, alive ? previous_ : nullptr);
  // A depth state bound without a chip (a caller's own) is bound again too.
  if (alive && previous_ == nullptr && previous_depth_ != nullptr)
    vx::depth::bind(previous_depth_, previous_depth_->chip);
}

namespace {

// Takes the flat-bound chip of `dev` (or the standalone one for null) out of
// the table, so that closing its camera cannot free it under the caller.
std::unique_ptr<Chip> take_own(vexil_dev_t *dev, bool standalone) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.own.begin(), r.own.end(), [&](const auto &c) {
    return standalone ? c->owns_device : c->device() == dev;
  });
  if (it == r.own.end()) return nullptr;
  std::unique_ptr<Chip> c = std::move(*it);
  r.own.erase(it);
  return c;
}

void keep_own(std::unique_ptr<Chip> chip) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  set_current_locked(r, chip.get());
  r.own.push_back(std::move(chip));
}

void close_standalone(std::unique_ptr<Chip> chip) {
  vexil_dev_t *dev = chip->device();
  chip->owns_device = false;
  emit("close dev..\n");
  vexil_dev_close(dev);
  vexil_uninit();
  emit("uninit done..\n");
}

}  // namespace

void set_next_ext_mod(uint8_t flag) {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  r.next_ext_mod = flag;
}

uint8_t next_ext_mod() {
  Registry &r = registry();
  std::lock_guard lock(r.mutex);
  return r.next_ext_mod;
}

int adapter_init(vexil_dev_t *dev) {
  if (dev == nullptr) {
    if (auto old = take_own(nullptr, true)) close_standalone(std::move(old));
    vexil_init(nullptr);
    vexil_log_cfg(1, 1, 5);
    vexil_dev_t *opened = vexil_dev_open(nullptr);
    if (opened == nullptr) {
      vexil_uninit();
      make_current(nullptr);
      return 0;
    }
    vexil_cap_set_frame_buffer(opened, nullptr, 6144000);
    auto chip = Chip::create(opened);
    chip->owns_device = true;
    keep_own(std::move(chip));
    return 1;
  }
  std::unique_ptr<Chip> chip = take_own(dev, false);
  if (!chip) {
    if (Chip *held = find(dev)) {
      // The camera's driver holds its chip: bind that one, never a second
      // state for the same camera.
      held->extModEnable = next_ext_mod();
      make_current(held);
      const int ok = held->adapterInit();
      if (ok == 0) make_current(nullptr);
      return ok;
    }
    chip = Chip::create(dev);
  }
  chip->extModEnable = next_ext_mod();
  // Bound before the identity is read, so the layer's own calls during
  // the start-up reach this camera.
  make_current(chip.get());
  const int ok = chip->adapterInit();
  if (ok == 0) {
    chip.reset();
    make_current(nullptr);
    return 0;
  }
  keep_own(std::move(chip));
  return ok;
}

void adapter_uninit() {
  Chip &c = current();
  vexil_dev_t *dev = c.device();
  make_current(nullptr);
  if (dev == nullptr) return;
  std::unique_ptr<Chip> mine = take_own(dev, false);
  if (mine && mine->owns_device) close_standalone(std::move(mine));
}

void emit(const char *text) {
  Registry &r = registry();
  vexil_chip_output_t fn;
  void *ctx;
  {
    std::lock_guard lock(r.mutex);
    fn = r.output;
    ctx = r.output_ctx;
  }
  if (fn != nullptr) {
    fn(ctx, text);
  } else {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
}

int vemitf(const char *fmt, va_list ap) {
  if (fmt == nullptr) return 0;
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return 0;
  emit(buf);
  return std::min<int>(n, static_cast<int>(sizeof buf) - 1);
}

int emitf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vemitf(fmt, ap);
  va_end(ap);
  return n;
}

int print(int enable, int level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = current().print(enable, level, fmt, ap);
  va_end(ap);
  return n;
}

}  // namespace vx::chip

extern "C" {

VEXIL_API int epc_adapter_init(vexil_dev_t *device) {
  return VX_GUARDED(0, { return vx::chip::adapter_init(device); });
}

VEXIL_API void epc_adapter_uninit(void) {
  VX_GUARDED_VOID({ vx::chip::adapter_uninit(); });
}

VEXIL_API int vexil_chip_select(vexil_dev_t *device) {
  return VX_GUARDED(0, {
    if (device == nullptr) {
      vx::chip::make_current(nullptr);
      return 1;
    }
    vx::chip::Chip *c = vx::chip::find(device);
    if (c == nullptr) return 0;
    vx::chip::make_current(c);
    return 1;
  });
}

VEXIL_API vexil_dev_t *vexil_chip_current(void) {
  return VX_GUARDED(static_cast<vexil_dev_t *>(nullptr), { return vx::chip::current().device(); });
}

VEXIL_API void vexil_chip_set_output(vexil_chip_output_t fn, void *ctx) {
  VX_GUARDED_VOID({
    vx::chip::Registry &r = vx::chip::registry();
    std::lock_guard lock(r.mutex);
    r.output = fn;
    r.output_ctx = ctx;
  });
}

VEXIL_API int printConsole(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = VX_GUARDED(0, { return vx::chip::vemitf(format, ap); });
  va_end(ap);
  return n;
}

}  // extern "C"
