// The journal of what the application wrote, replayed to a camera that came
// back: the last value of each register and parameter, in the order of the
// last writes, and a bound on the registers it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/journal.h"

namespace {

using vx::device::WriteJournal;

vexil_wire_param_t param(uint8_t id, uint8_t first) {
  vexil_wire_param_t p{};
  p.id = id;
  p.len = 1;
  p.val[0] = first;
  return p;
}

TEST(WriteJournal, KeepsTheLastValueOfEachInTheOrderOfTheLastWrites) {
  WriteJournal j;
  const uint32_t first[3] = {0xA0, 0xA1, 0xA2};
  j.note_registers(1, 10, first, 3);
  const vexil_wire_param_t fps[2] = {param(12, 30), param(13, 7)};
  j.note_params(fps, 2);
  const uint32_t again = 0xB1;
  j.note_registers(1, 11, &again, 1);
  const vexil_wire_param_t fps2 = param(12, 60);
  j.note_params(&fps2, 1);

  const std::vector<WriteJournal::Entry> e = j.entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_FALSE(e[0].is_param);
  EXPECT_EQ(e[0].reg, 10u);
  EXPECT_EQ(e[0].value, 0xA0u);
  EXPECT_EQ(e[1].reg, 12u);
  EXPECT_TRUE(e[2].is_param);
  EXPECT_EQ(e[2].param.id, 13);
  EXPECT_EQ(e[3].reg, 11u);
  EXPECT_EQ(e[3].value, 0xB1u);
  EXPECT_TRUE(e[4].is_param);
  EXPECT_EQ(e[4].param.id, 12);
  EXPECT_EQ(e[4].param.val[0], 60);

  // A sensor reset forgets its registers, a camera reset everything.
  const uint32_t other = 5;
  j.note_registers(2, 0, &other, 1);
  j.forget_registers(1);
  ASSERT_EQ(j.entries().size(), 3u);
  EXPECT_EQ(j.entries()[2].target, 2);
  j.clear();
  EXPECT_TRUE(j.entries().empty());
}

TEST(WriteJournal, KeepsAtMostItsBoundOfRegistersButUpdatesThoseItHas) {
  WriteJournal j;
  std::vector<uint32_t> values(WriteJournal::kMaxRegisters + 10, 1);
  j.note_registers(1, 0, values.data(), static_cast<int>(values.size()));
  EXPECT_EQ(j.entries().size(), WriteJournal::kMaxRegisters);
  const uint32_t v = 9;
  j.note_registers(1, 0, &v, 1);  // known: updated and moved to the end
  const auto e = j.entries();
  ASSERT_EQ(e.size(), WriteJournal::kMaxRegisters);
  EXPECT_EQ(e.back().reg, 0u);
  EXPECT_EQ(e.back().value, 9u);
  // Another target is another register.
  j.note_registers(2, 0, &v, 1);
  EXPECT_EQ(j.entries().size(), WriteJournal::kMaxRegisters);
}

}  // namespace
