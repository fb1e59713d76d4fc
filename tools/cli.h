// The vexil command-line tool: each subcommand lives in its own file and
// registers itself in the command table.
#pragma once

#include <string>
#include <vector>

namespace vexil_cli {

using Args = std::vector<std::string>;

struct Command {
  const char *name;
  const char *usage;    // arguments, shown in help
  const char *summary;  // one line
  int (*run)(const Args &args);  // process exit code
};

// Registers a command at static-initialisation time.
struct Register {
  explicit Register(const Command &cmd);
};

const std::vector<Command> &commands();

// Options of the form --name value / --name=value; removes them from args.
bool take_option(Args &args, const std::string &name, std::string &value);
bool take_flag(Args &args, const std::string &name);


}  // namespace vexil_cli
