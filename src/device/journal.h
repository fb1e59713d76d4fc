// What the application wrote to a camera, kept so that a camera that came
// back after an unplug (restarted, its settings lost) can be given them
// again: the last value of every register and parameter id that a
// successful write set, in the order of those last writes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vexil.h"

namespace vx::device {

class WriteJournal {
 public:
  // Registers beyond this many distinct ones are not kept (logged once).
  static constexpr std::size_t kMaxRegisters = 4096;

  struct Entry {
    bool is_param = false;
    uint8_t target = 0;   // registers
    uint32_t reg = 0;
    uint32_t value = 0;
    vexil_wire_param_t param{};  // parameters
  };

  void note_registers(uint8_t target, uint32_t base, const void *values, int count);
  void note_params(const vexil_wire_param_t *params, int n);
  // The camera was reset: what it held is gone (all of it, or the
  // registers of one target).
  void clear();
  void forget_registers(uint8_t target);
  // Every entry, oldest last write first.
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  uint64_t seq_ = 0;                                                    // guarded by mutex_
  std::map<std::pair<uint8_t, uint32_t>, std::pair<uint64_t, uint32_t>> regs_;  // guarded by mutex_
  std::map<uint8_t, std::pair<uint64_t, vexil_wire_param_t>> params_;  // guarded by mutex_
  bool full_logged_ = false;                                            // guarded by mutex_
};

}  // namespace vx::device
