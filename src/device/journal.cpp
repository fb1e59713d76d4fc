/*
 * Remembers the last value written to each register and parameter id, and lists them in the order
 * of those writes. Registers and parameters live in separate maps but draw stamps from one
 * counter, which lets entries() merge them into a single sequence by sorting.
 */
#include "device/journal.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"

namespace vx::device {

void WriteJournal::note_registers(uint8_t target, uint32_t base, const void *values, int count) {
  if (values == nullptr || count <= 0) return;
  const auto *bytes = static_cast<const uint8_t *>(values);
  std::lock_guard lock(mutex_);
  for (int i = 0; i < count; ++i) {
    // Copied bytewise, four bytes per register, so the caller's buffer needs no alignment.
    uint32_t v = 0;
    std::memcpy(&v, bytes + 4 * static_cast<std::size_t>(i), sizeof v);
    const auto key = std::make_pair(target, base + static_cast<uint32_t>(i));
    auto at = regs_.find(key);
    if (at == regs_.end()) {
      if (regs_.size() >= kMaxRegisters) {
        if (!full_logged_) VX_WRN("[%s] more than %d registers written: later ones are not restored\n",
                                  "vexil_reg_batch_write", static_cast<int>(kMaxRegisters));
        full_logged_ = true;
        // Goes on instead of returning: later registers of the batch may already be in the map and
        // still get their new value.
        continue;
      }
      at = regs_.emplace(key, std::make_pair(uint64_t{0}, uint32_t{0})).first;
    }
    // A rewrite takes a new stamp too: writing A, B, then A again lists B before A.
    at->second = {++seq_, v};
  }
}

void WriteJournal::note_params(const vexil_wire_param_t *params, int n) {
  if (params == nullptr) return;
  std::lock_guard lock(mutex_);
  for (int i = 0; i < n; ++i) params_[params[i].id] = {++seq_, params[i]};
}

void WriteJournal::clear() {
  std::lock_guard lock(mutex_);
  regs_.clear();
  params_.clear();
}

void WriteJournal::forget_registers(uint8_t target) {
  std::lock_guard lock(mutex_);
  std::erase_if(regs_, [target](const auto &r) { return r.first.first == target; });
}

std::vector<WriteJournal::Entry> WriteJournal::entries() const {
  std::vector<std::pair<uint64_t, Entry>> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(regs_.size() + params_.size());
    for (const auto &[key, last] : regs_) {
      Entry e;
      e.target = key.first;
      e.reg = key.second;
      e.value = last.second;
      all.emplace_back(last.first, e);
    }
    for (const auto &[id, last] : params_) {
      Entry e;
      e.is_param = true;
      e.param = last.second;
      all.emplace_back(last.first, e);
    }
  }
  // Stamps are unique, so the unstable sort still gives one definite order.
  std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(all.size());
  for (auto &[seq, e] : all) out.push_back(e);
  return out;
}

}  // namespace vx::device
