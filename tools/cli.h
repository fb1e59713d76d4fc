// The vexil command-line tool, parsed with CLI11.
//
// Adding commands: each command group lives in a file of its own with one
// function `void add_<group>_commands(Tool &tool, CLI::App &app)`, declared
// below and called from the list in main.cpp. It adds its commands with
// tool.command() (a command with subcommands: tool.group(), then
// tool.command() on the group), binds their options to a struct held by a
// std::shared_ptr that the action captures, and returns. The action runs
// only when the whole command line parsed, with the library started; it
// returns the exit code: 0 success, 1 the operation failed, 2 is left to the
// parser (malformed arguments, with a usage line). Ranges belong in the
// options (number_in, add_device_option), so that no action sees a value
// its field cannot hold.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <string>

namespace vexil_cli {

using Action = std::function<int()>;

class Tool {
 public:
  // A command of `parent` that runs `action`.
  CLI::App *command(CLI::App &parent, const std::string &name, const std::string &summary, Action action);
  // A command that only holds subcommands; exactly one of them is required.
  CLI::App *group(CLI::App &parent, const std::string &name, const std::string &summary);
  // The action of the command the parsed command line selected, or null.
  const Action *selected(const CLI::App &app) const;

 private:
  std::map<const CLI::App *, Action> actions_;
};

// A transform that takes a decimal or 0x-hexadecimal integer within
// [lo, hi] and hands it on in decimal.
CLI::Validator number_in(long long lo, long long hi);

// Reports an argument the parser could not judge alone (a value that does
// not fit the field it goes to) like a parse error. Returns 2.
int argument_error(const CLI::App &cmd, const std::string &why);

// Adds --device BUS:PORT (bus and port 0 to 255) bound to `where`.
CLI::Option *add_device_option(CLI::App &cmd, std::string &where);

// The command groups.
void add_basic_commands(Tool &tool, CLI::App &app);
void add_info_commands(Tool &tool, CLI::App &app);
void add_param_commands(Tool &tool, CLI::App &app);
void add_reg_commands(Tool &tool, CLI::App &app);
void add_chip_commands(Tool &tool, CLI::App &app);
void add_calib_commands(Tool &tool, CLI::App &app);
// The "calib" group, created by the first command file that asks for it.
CLI::App *calib_group(Tool &tool, CLI::App &app);
void add_capture_commands(Tool &tool, CLI::App &app);
void add_frame_commands(Tool &tool, CLI::App &app);
void add_depth_commands(Tool &tool, CLI::App &app);
void add_data_commands(Tool &tool, CLI::App &app);
void add_firmware_commands(Tool &tool, CLI::App &app);
void add_view_commands(Tool &tool, CLI::App &app);
void add_record_commands(Tool &tool, CLI::App &app);
// After the groups it may extend (calib).
void add_calibrate_commands(Tool &tool, CLI::App &app);

}  // namespace vexil_cli
