// vexil replay-info: what a recording holds (vexil record writes them).
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include "cli.h"
#include "device_arg.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

// Prints the summary of a recording and, when asked, writes out the calibration files it carries.
// replay_info has the library fill one vexil_rec_info_t and formats it section by section, with
// field_text for text fields and hex for byte blocks. Extraction is a second step that runs after
// the summary has succeeded.
const char *completeness_name(uint8_t c) {
  switch (c) {
    case VEXIL_REC_COMPLETE: return "complete";
    case VEXIL_REC_TRUNCATED: return "truncated";
    default: return "damaged";
  }
}

// A text field of the recording up to its terminator. A recording is input:
// control characters are shown as '?' rather than sent to the terminal.
std::string field_text(const char *p, std::size_t n) {
  std::string s(p, n);
  // Without a terminator find returns npos and substr keeps the whole field.
  s = s.substr(0, s.find('\0'));
  for (char &c : s)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) c = '?';
  return s;
}

std::string hex(const uint8_t *p, std::size_t n) {
  std::string s;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

int extract(const std::string &path, const std::string &folder) {
  const int n = vexil_rec_extract_calibration(path.c_str(), folder.c_str());
  // Negative means failure; 0 is a valid result for a recording that carries no calibration files.
  if (n < 0) {
    std::fprintf(stderr, "vexil: cannot extract the calibration files of %s into %s (details in the log file)\n",
                 path.c_str(), folder.c_str());
    return 1;
  }
  std::printf("extracted %d calibration files into %s\n", n, folder.c_str());
  return 0;
}

int replay_info(const std::string &path) {
  // make_unique zeroes the structure and keeps it off the stack.
  auto info = std::make_unique<vexil_rec_info_t>();
  if (!vexil_rec_read_info(path.c_str(), info.get())) {
    std::fprintf(stderr, "vexil: %s: %s\n", path.c_str(), info->problem);
    return 1;
  }
  const vexil_rec_info_t &r = *info;
  const std::time_t secs = static_cast<std::time_t>(r.start_time_us / 1000000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
  std::printf("recording   %s\n", path.c_str());
  std::printf("format      version %u, %s\n", r.version, r.compressed ? "compressed frames (zstd)" : "uncompressed");
  // A truncated or damaged recording can still be summarised, so the problem text is also shown
  // here, after a colon when there is one.
  std::printf("state       %s%s%s\n", completeness_name(r.completeness), r.problem[0] != '\0' ? ": " : "", r.problem);
  std::printf("started     %s UTC\n", when);
  std::printf("camera      %u:%u address %u, %s speed\n", r.usb_bus, r.usb_port, r.usb_addr, speed_name(r.usb_speed));
  std::printf("product     %s\n", field_text(r.product, sizeof r.product).c_str());
  std::printf("ident       %s\n", field_text(r.ident_text, sizeof r.ident_text).c_str());
  std::printf("ident data  %s\n", hex(r.ident_data, sizeof r.ident_data).c_str());
  // The firmware number is bytes 2 and 3 of the block, low byte first, the same place vexil info
  // reads it from.
  std::printf("version     %s (firmware %u)\n", hex(r.version_block, sizeof r.version_block).c_str(),
              static_cast<unsigned>(r.version_block[2] | r.version_block[3] << 8));
  std::printf("parameters  %u\n", r.param_count);
  // The count comes from the recording, so the loop has its own limit of 32 entries. The register
  // and calibration loops below are bounded likewise, while the printed counts are not capped.
  for (uint32_t i = 0; i < r.param_count && i < 32; ++i)
    std::printf("  param %3u  %s\n", r.params[i].param_id, hex(r.params[i].param_val, r.params[i].param_val_len).c_str());
  std::printf("registers   %u of target %u from %u\n", r.register_count, r.register_target, r.register_base);
  // Sixteen registers to a row, each labelled with the number of its first one. With 20 registers
  // from base 0 the rows start at 00 and 10, and the second stops after 4 values.
  for (uint32_t i = 0; i < r.register_count && i < 256; i += 16) {
    std::printf("  %02x:", r.register_base + i);
    for (uint32_t k = i; k < i + 16 && k < r.register_count; ++k) std::printf(" %02x", r.registers[k] & 0xFF);
    std::printf("\n");
  }
  std::printf("chip config %u bytes\n", r.chip_config_bytes);
  const std::string config = field_text(r.chip_config, sizeof r.chip_config);
  for (std::size_t at = 0; at < config.size();) {
    // A last line without a newline makes find return npos, which min turns into the end of the
    // text. Stepping past the newline moves at forward on each turn, so empty lines cannot stall
    // the loop.
    const std::size_t end = std::min(config.find('\n', at), config.size());
    std::printf("  %s\n", config.substr(at, end - at).c_str());
    at = end + 1;
  }
  std::printf("calibration %u files\n", r.calibration_files);
  for (uint32_t i = 0; i < r.calibration_files && i < 16; ++i)
    std::printf("  %s\n", field_text(r.calibration_names[i], sizeof r.calibration_names[i]).c_str());
  std::printf("frames      %u (%" PRIu64 " bytes), index %u to %u, %u missing by index, %u not recorded\n",
              r.frame_count, r.frame_bytes, r.first_frame_idx, r.last_frame_idx, r.index_gaps, r.frames_dropped);
  const double seconds = static_cast<double>(r.duration_us) / 1e6;
  std::printf("duration    %.3f s\n", seconds);
  // n frames span n - 1 intervals, so 31 frames in 1 s give 30.00 frames/s. A single frame or a
  // zero duration has no rate, and the test also prevents a division by zero.
  if (r.frame_count > 1 && r.duration_us > 0)
    std::printf("rate        %.2f frames/s\n", static_cast<double>(r.frame_count - 1) / seconds);
  std::printf("readable    %" PRIu64 " bytes\n", r.valid_bytes);
  return 0;
}

}  // namespace

void add_record_commands(Tool &tool, CLI::App &app) {
  struct Options {
    std::string path;
    std::string extract_to;
  };
  auto o = std::make_shared<Options>();
  CLI::App *cmd = tool.command(app, "replay-info", "print a recording's header and index summary", [o] {
    const int rc = replay_info(o->path);
    // A failed summary keeps its exit code and skips the extraction; otherwise extract decides the
    // result.
    return rc != 0 || o->extract_to.empty() ? rc : extract(o->path, o->extract_to);
  });
  cmd->add_option("FILE", o->path, "the recording")->required();
  cmd->add_option("--extract", o->extract_to, "write the calibration files it carries into the folder DIR");
}

}  // namespace vexil_cli
