/*
 * Parses the text form of an injected fault and decides when armed faults fire. Fault::parse
 * splits the text into kind, argument and trigger, and rejects combinations that could not fire. A
 * FaultPlan holds the armed faults; its owner asks it at each frame or command, passing the
 * ordinal, and gets back copies of those that fire. One-shot faults leave the plan as they fire,
 * while recurring ones stay until cleared. Chance triggers and random_below draw from one
 * generator, so the order of calls affects the outcome.
 */
#include "vcam/faults.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "vcam/status_block.h"
#include "vcam/text_numbers.h"

namespace vexil::vcam {
namespace {

struct KindName {
  FaultKind kind;
  const char* name;
};

// Serves both directions, parsing and fault_kind_name. A kind without an entry cannot be written
// as text and is shown as "?".
constexpr KindName kKindNames[] = {
    {FaultKind::CorruptHeader, "header"}, {FaultKind::CorruptPayload, "payload"},
    {FaultKind::DropPackets, "drop"},     {FaultKind::RepeatIndex, "repeat"},
    {FaultKind::Stall, "stall"},          {FaultKind::Silence, "silence"},
    {FaultKind::Busy, "busy"},            {FaultKind::Fail, "fail"},
    {FaultKind::WrongRequest, "wrongreq"}, {FaultKind::ShortTransfer, "short"},
    {FaultKind::Disconnect, "unplug"},
};

// Messages are built by appending: GCC 12 at -O3 misreads the inserts of
// `"text" + std::string(...)` as overlapping copies (-Wrestrict).
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  return out.append(1, '"').append(text).append(1, '"');
}

[[noreturn]] void bad(std::string_view form, std::string_view why) {
  throw std::invalid_argument(std::string("bad fault ").append(quoted(form)).append(": ").append(why));
}

// Leaves out untouched on failure, so a caller's default survives.
bool parse_u64(std::string_view text, uint64_t& out) {
  const auto v = parse_number(text);
  if (v) out = *v;
  return v.has_value();
}

bool parse_chance(std::string_view text, double& out) {
  // strtod needs a terminated string; the accepted form is short.
  if (text.empty() || text.size() > 32) return false;
  const std::string s(text);
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "0.5x" fails, and the two comparisons also reject NaN.
  // Note that out is written even when the result is false.
  return end == s.c_str() + s.size() && out >= 0.0 && out <= 1.0;
}

// "forever", or a time (milliseconds unless "s" is given), up to a day.
bool parse_duration(std::string_view text, std::chrono::milliseconds& out, bool& forever) {
  forever = text == "forever";
  if (forever) return true;
  const auto t = parse_millis(text, std::chrono::hours(24));
  if (t) out = *t;
  return t.has_value();
}

bool allows_now(FaultKind kind) {
  return kind == FaultKind::Stall || kind == FaultKind::Silence || kind == FaultKind::Busy ||
         kind == FaultKind::WrongRequest || kind == FaultKind::Disconnect;
}

// Takes the text after the '@'. "every:30" finds the EveryFrames row and sets n to 30. The form is
// passed along only so that an error can quote the whole fault.
Trigger parse_trigger(std::string_view form, std::string_view when) {
  Trigger t;
  const auto colon = when.find(':');
  const std::string_view word = when.substr(0, colon);
  const std::string_view arg = colon == std::string_view::npos ? "" : when.substr(colon + 1);
  // Follows the colon rather than the text after it, so "now:" is refused even though its argument
  // is empty.
  const bool has_arg = colon != std::string_view::npos;
  struct Form {
    const char* word;
    TriggerKind kind;
    char arg;  // 0 none, 'n' count, 'p' probability
  };
  static constexpr Form kForms[] = {
      {"now", TriggerKind::Now, 0},
      {"nextframe", TriggerKind::NextFrame, 0},
      {"frame", TriggerKind::Frame, 'n'},
      {"every", TriggerKind::EveryFrames, 'n'},
      {"chance", TriggerKind::FrameChance, 'p'},
      {"next", TriggerKind::NextCommand, 0},
      {"cmd", TriggerKind::Command, 'n'},
      {"cmdevery", TriggerKind::EveryCommands, 'n'},
      {"cmdchance", TriggerKind::CommandChance, 'p'},
  };
  for (const Form& f : kForms) {
    if (word != f.word) continue;
    t.kind = f.kind;
    if (f.arg == 0) {
      if (has_arg) bad(form, quoted(word) + " takes no number");
    } else if (f.arg == 'n') {
      if (!parse_u64(arg, t.n)) bad(form, quoted(when) + " needs a whole number");
      // take() computes the ordinal modulo this number, so 0 would divide by zero.
      if ((t.kind == TriggerKind::EveryFrames || t.kind == TriggerKind::EveryCommands) && t.n == 0)
        bad(form, quoted(when) + " needs a number above 0");
    } else if (!parse_chance(arg, t.chance)) {
      bad(form, quoted(when) + " needs a probability from 0 to 1");
    }
    return t;
  }
  bad(form, std::string("unknown trigger ").append(quoted(when)));
}

}  // namespace

// Now belongs to neither this group nor on_commands, which is why Fault::parse checks it
// separately.
bool Trigger::on_frames() const {
  return kind == TriggerKind::NextFrame || kind == TriggerKind::Frame ||
         kind == TriggerKind::EveryFrames || kind == TriggerKind::FrameChance;
}

bool Trigger::on_commands() const {
  return kind == TriggerKind::NextCommand || kind == TriggerKind::Command ||
         kind == TriggerKind::EveryCommands || kind == TriggerKind::CommandChance;
}

const char* fault_kind_name(FaultKind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "?";
}

// Stall, Silence and Disconnect are in both this set and the command set, so they accept either
// sort of trigger.
bool is_stream_fault(FaultKind kind) {
  switch (kind) {
    case FaultKind::CorruptHeader:
    case FaultKind::CorruptPayload:
    case FaultKind::DropPackets:
    case FaultKind::RepeatIndex:
    case FaultKind::Stall:
    case FaultKind::Silence:
    case FaultKind::Disconnect:
      return true;
    default:
      return false;
  }
}

bool is_command_fault(FaultKind kind) {
  switch (kind) {
    case FaultKind::Stall:
    case FaultKind::Silence:
    case FaultKind::Busy:
    case FaultKind::Fail:
    case FaultKind::WrongRequest:
    case FaultKind::ShortTransfer:
    case FaultKind::Disconnect:
      return true;
    default:
      return false;
  }
}

// "drop:3@every:30" gives DropPackets with count 3, fired on every 30th frame. The text is split
// at the first '@' and the part before it at its first ':', so the text of a fail fault may
// contain colons but no '@'.
Fault Fault::parse(std::string_view form) {
  Fault f;
  const auto at = form.find('@');
  std::string_view what = form.substr(0, at);
  const auto colon = what.find(':');
  const std::string_view name = what.substr(0, colon);
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? what.substr(colon + 1) : std::string_view();

  const auto known = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                  [&](const KindName& k) { return name == k.name; });
  if (known == std::end(kKindNames)) bad(form, std::string("unknown fault ").append(quoted(name)));
  f.kind = known->kind;

  switch (f.kind) {
    case FaultKind::DropPackets:
    case FaultKind::ShortTransfer: {
      // Without an argument the count stays 1.
      uint64_t n = 1;
      if (has_arg && (!parse_u64(arg, n) || n == 0 || n > 65535))
        bad(form, quoted(arg) + " is not a count from 1 to 65535");
      f.count = static_cast<uint32_t>(n);
      break;
    }
    case FaultKind::Busy: {
      if (!has_arg) break;
      uint64_t n = 0;
      bool forever = false;
      // A count is tried before a time, so "busy:5" means five and not 5 ms, while "busy:forever"
      // falls through to the duration parser.
      if (parse_u64(arg, n)) {
        // kForever is reserved as the marker for no end, so a literal count may not reach it.
        if (n == 0 || n >= kForever) bad(form, "a busy count runs from 1 to 4294967294");
        f.count = static_cast<uint32_t>(n);
      } else if (parse_duration(arg, f.duration, forever)) {
        // A count of 0 marks a fault bounded by its duration.
        f.count = forever ? kForever : 0;
      } else {
        bad(form, quoted(arg) + " is neither a count, a time nor \"forever\"");
      }
      break;
    }
    case FaultKind::Silence:
    case FaultKind::Disconnect: {
      // Without an argument these last forever. A time replaces that with count 0, leaving the
      // duration to set the end.
      f.count = kForever;
      if (!has_arg) break;
      bool forever = false;
      if (!parse_duration(arg, f.duration, forever))
        bad(form, quoted(arg) + " is not a time or \"forever\"");
      if (!forever) f.count = 0;
      break;
    }
    case FaultKind::Fail:
      // The text is cut to kMaxErrorText. "fail:" gives an empty text, whereas plain "fail" gives
      // the default one.
      f.text = has_arg ? std::string(arg.substr(0, kMaxErrorText)) : "injected failure";
      break;
    default:
      if (has_arg) bad(form, quoted(name) + " takes no argument");
      break;
  }

  if (at == std::string_view::npos) {
    // Kinds that fit both sides wait for a frame here: "stall" means the next frame, and
    // "stall@next" is needed for the next command.
    f.trigger.kind = is_stream_fault(f.kind) ? TriggerKind::NextFrame : TriggerKind::NextCommand;
  } else {
    f.trigger = parse_trigger(form, form.substr(at + 1));
  }
  // These checks need both the kind and the trigger, so they come last. They reject forms such as
  // "drop@now", "busy@frame:3" and "header@next".
  if (f.trigger.kind == TriggerKind::Now && !allows_now(f.kind))
    bad(form, quoted(name) + " cannot fire \"now\"");
  if (f.trigger.on_frames() && !is_stream_fault(f.kind))
    bad(form, quoted(name) + " is not a stream fault");
  if (f.trigger.on_commands() && !is_command_fault(f.kind))
    bad(form, quoted(name) + " is not a command fault");
  return f;
}

void FaultPlan::arm(Fault fault) { armed_.push_back(std::move(fault)); }

void FaultPlan::clear() { armed_.clear(); }

void FaultPlan::clear(FaultKind kind) {
  std::erase_if(armed_, [kind](const Fault& f) { return f.kind == kind; });
}

std::vector<Fault> FaultPlan::take_for_frame(uint64_t ordinal) { return take(true, ordinal); }

std::vector<Fault> FaultPlan::take_for_command(uint64_t ordinal) { return take(false, ordinal); }

std::vector<Fault> FaultPlan::take_immediate() {
  std::vector<Fault> now;
  // The predicate copies each matching fault before it is removed, so collecting and erasing take
  // a single pass.
  std::erase_if(armed_, [&](const Fault& f) {
    if (f.trigger.kind != TriggerKind::Now) return false;
    now.push_back(f);
    return true;
  });
  fired_count_ += now.size();
  return now;
}

// Tests each armed fault against one event; frames says whether that event is a frame or a
// command. Several faults can fire on the same event and are returned in the order they were
// armed.
std::vector<Fault> FaultPlan::take(bool frames, uint64_t ordinal) {
  std::vector<Fault> fired;
  for (auto it = armed_.begin(); it != armed_.end();) {
    const Trigger& t = it->trigger;
    bool fire = false;
    bool once = false;
    switch (t.kind) {
      case TriggerKind::NextFrame: fire = frames; once = true; break;
      case TriggerKind::NextCommand: fire = !frames; once = true; break;
      // Needs an exact match, so the fault stays armed through all other ordinals.
      case TriggerKind::Frame: fire = frames && ordinal == t.n; once = true; break;
      case TriggerKind::Command: fire = !frames && ordinal == t.n; once = true; break;
      // With n = 30 this fires at 30, 60 and 90. Ordinal 0 is excluded because 0 % n is 0 as well.
      case TriggerKind::EveryFrames: fire = frames && ordinal > 0 && ordinal % t.n == 0; break;
      case TriggerKind::EveryCommands: fire = !frames && ordinal > 0 && ordinal % t.n == 0; break;
      // The test of frames comes first so that a random number is drawn only for the matching sort
      // of event; otherwise commands would shift the sequence that frames see.
      case TriggerKind::FrameChance: fire = frames && chance_hit(t.chance); break;
      case TriggerKind::CommandChance: fire = !frames && chance_hit(t.chance); break;
      case TriggerKind::Now: break;
    }
    if (fire) fired.push_back(*it);
    // erase returns the iterator to the following fault, so none is skipped. A recurring fault, or
    // one that did not fire, is stepped over.
    it = (fire && once) ? armed_.erase(it) : it + 1;
  }
  fired_count_ += fired.size();
  return fired;
}

uint64_t FaultPlan::next_random() {
  // splitmix64: tiny, and its sequence is the same on every platform.
  uint64_t z = (rng_state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A bound of 0 returns 0 without advancing the generator.
uint64_t FaultPlan::random_below(uint64_t bound) { return bound == 0 ? 0 : next_random() % bound; }

bool FaultPlan::chance_hit(double p) {
  // The top 53 bits fill a double's mantissa exactly and scale to a value from 0 up to but not
  // including 1. A probability of 0 therefore never hits and 1 always does.
  return static_cast<double>(next_random() >> 11) * 0x1.0p-53 < p;
}

}  // namespace vexil::vcam
