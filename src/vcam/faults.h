// Injected faults: what goes wrong, and when. A fault is armed on a camera
// (from its setting or at run time) and fires at the frames or commands its
// trigger names; details such as which header byte is damaged come from the
// camera's seeded generator, so a run is reproducible.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexil::vcam {

enum class FaultKind : uint8_t {
  CorruptHeader,   // one bit of a packet header flipped (header checksum fails)
  CorruptPayload,  // one payload bit flipped, payload checksum on for that packet
  DropPackets,     // `count` packets not sent (their indexes are skipped)
  RepeatIndex,     // a frame carries the index of the frame before it
  Stall,           // bulk IN halts until CLEAR_FEATURE(HALT); a command answers STALL
  Silence,         // the stream sends nothing; a command gets no answer
  Busy,            // status requests answer 0xFE
  Fail,            // the command is refused: 0xFF with `text`
  WrongRequest,    // the status block names another request
  ShortTransfer,   // the control data stage moves `count` bytes fewer
  Disconnect,      // the camera drops off the bus
};

enum class TriggerKind : uint8_t {
  Now,          // at once (faults with a lasting state only)
  NextFrame,    // the next frame that starts
  Frame,        // frame `n` of a capture (0 = the first after capture start), once
  EveryFrames,  // frames n, 2n, 3n, ... of every capture
  FrameChance,  // each frame with probability `chance`
  NextCommand,  // the next command
  Command,      // command `n` (0 = the first the camera received), once
  EveryCommands,  // commands n, 2n, 3n, ...
  CommandChance,  // each command with probability `chance`
};

struct Trigger {
  TriggerKind kind = TriggerKind::NextCommand;
  uint64_t n = 0;
  double chance = 0.0;

  bool on_frames() const;
  bool on_commands() const;
};

inline constexpr uint32_t kForever = 0xFFFFFFFF;

struct Fault {
  FaultKind kind = FaultKind::Fail;
  Trigger trigger;
  // DropPackets, ShortTransfer: bytes or packets; Busy: status requests
  // (kForever: without end).
  uint32_t count = 1;
  // Silence, Disconnect, Busy: how long (zero with count kForever: until
  // cleared or replugged).
  std::chrono::milliseconds duration{0};
  std::string text;  // Fail: the error text

  // Parses "KIND[:ARG][@WHEN]" (syntax in docs/virtual-camera.md). Throws
  // std::invalid_argument naming the bad part.
  static Fault parse(std::string_view form);
};

const char* fault_kind_name(FaultKind kind);
bool is_stream_fault(FaultKind kind);   // may fire on frames
bool is_command_fault(FaultKind kind);  // may fire on commands

// The faults armed on one camera and the decision which of them fire.
// Not thread-safe: the camera calls it under its own lock.
class FaultPlan {
 public:
  explicit FaultPlan(uint64_t seed = 1) : rng_state_(seed) {}

  void arm(Fault fault);
  void clear();
  void clear(FaultKind kind);
  const std::vector<Fault>& armed() const { return armed_; }

  // The faults firing on the frame that starts now; `ordinal` counts frames
  // from the capture start. Spent one-shot faults are disarmed.
  std::vector<Fault> take_for_frame(uint64_t ordinal);
  // The faults firing on command number `ordinal` (counted from 0 since the
  // camera was made).
  std::vector<Fault> take_for_command(uint64_t ordinal);
  // Faults armed with trigger Now, removed from the plan.
  std::vector<Fault> take_immediate();

  uint64_t fired_count() const { return fired_count_; }

  // Seeded generator for the details of a fault.
  uint64_t next_random();
  uint64_t random_below(uint64_t bound);

 private:
  std::vector<Fault> take(bool frames, uint64_t ordinal);
  bool chance_hit(double p);

  std::vector<Fault> armed_;
  uint64_t rng_state_;
  uint64_t fired_count_ = 0;
};

}  // namespace vexil::vcam
