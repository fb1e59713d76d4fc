// vexil: list, inspect and exercise cameras from the shell.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {

namespace {
std::vector<Command> &table() {
  static std::vector<Command> t;
  return t;
}
}  // namespace

Register::Register(const Command &cmd) { table().push_back(cmd); }
const std::vector<Command> &commands() { return table(); }

bool take_option(Args &args, const std::string &name, std::string &value) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name && i + 1 < args.size()) {
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (args[i].rfind(name + "=", 0) == 0) {
      value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

bool take_flag(Args &args, const std::string &name) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

}  // namespace vexil_cli

namespace {

void usage() {
  std::printf("usage: vexil [--log FILE] [--verbose] COMMAND [ARGS]\n\ncommands:\n");
  for (const auto &c : vexil_cli::commands()) {
    if (std::strlen(c.usage) <= 34)
      std::printf("  %-10s %-34s %s\n", c.name, c.usage, c.summary);
    else
      std::printf("  %-10s %s\n  %-10s %-34s %s\n", c.name, c.usage, "", "", c.summary);
  }
  std::printf("\nSet VEXIL_VCAM (see docs/virtual-camera.md) to use virtual cameras.\n");
}

}  // namespace

int main(int argc, char **argv) {
  vexil_cli::Args args(argv + 1, argv + argc);
  std::string log_file = "vexil_cli.log";
  vexil_cli::take_option(args, "--log", log_file);
  const bool verbose = vexil_cli::take_flag(args, "--verbose");
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    usage();
    return args.empty() ? 2 : 0;
  }
  const std::string name = args[0];
  args.erase(args.begin());
  for (const auto &c : vexil_cli::commands()) {
    if (name != c.name) continue;
    vexil_init(log_file.c_str());
    vexil_log_cfg(verbose ? VEXIL_LOG_DBG : VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_WRN);
    const int rc = c.run(args);
    vexil_uninit();
    return rc;
  }
  std::fprintf(stderr, "vexil: unknown command '%s'\n", name.c_str());
  usage();
  return 2;
}
