// vexil: list, inspect and exercise cameras from the shell.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cli.h"
#include "vexil.h"

namespace vexil_cli {
namespace {

using AddCommands = void (*)(Tool &, CLI::App &);

// Every command group, in the order of the help text.
constexpr AddCommands kCommandGroups[] = {
    add_basic_commands,   add_info_commands,  add_param_commands,    add_reg_commands,  add_chip_commands,
    add_calib_commands,   add_capture_commands, add_depth_commands,  add_frame_commands, add_data_commands,
    add_firmware_commands, add_view_commands, add_record_commands,
    add_calibrate_commands,
};

// The library, started for one command and stopped when it returns (also
// by an exception).
class Library {
 public:
  Library(const std::string &log_file, bool verbose) {
    vexil_init(log_file.c_str());
    vexil_log_cfg(verbose ? VEXIL_LOG_DBG : VEXIL_LOG_OFF, VEXIL_LOG_DBG, VEXIL_LOG_WRN);
  }
  ~Library() { vexil_uninit(); }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
};

// The library opens its log file quietly; say here when it cannot. Without
// waiting: a FIFO nobody reads is refused, not waited for.
bool log_file_writable(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "vexil: cannot write the log file %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  ::close(fd);
  return true;
}

// One formatter for every command, so that help and usage lines read alike.
const std::shared_ptr<CLI::Formatter> &formatter() {
  static const std::shared_ptr<CLI::Formatter> f = [] {
    auto made = std::make_shared<CLI::Formatter>();
    made->label("Usage", "usage");
    return made;
  }();
  return f;
}

const CLI::App &deepest_selected(const CLI::App &app) {
  const auto &subs = app.get_subcommands();
  return subs.empty() ? app : deepest_selected(*subs.front());
}

std::string command_path(const CLI::App &app) {
  const CLI::App *parent = app.get_parent();
  return parent == nullptr ? app.get_name() : command_path(*parent) + " " + app.get_name();
}

int usage_error(const CLI::App &app, const CLI::ParseError &e) {
  const CLI::App &cmd = deepest_selected(app);
  // A word that names no command is left over, and the missing command is
  // what the parser reports; name the word instead.
  std::vector<std::string> left = cmd.remaining();
  if (left.empty()) left = app.remaining(true);
  if (cmd.get_require_subcommand_min() > 0 && cmd.get_subcommands().empty() && !left.empty())
    return argument_error(cmd, "unknown command '" + left.front() + "'");
  return argument_error(cmd, e.what());
}

int run(int argc, char **argv) {
  CLI::App app{"List, inspect and exercise cameras from the shell.", "vexil"};
  app.formatter(formatter());
  app.footer("Set VEXIL_VCAM (see docs/virtual-camera.md) to use virtual cameras.");
  app.require_subcommand(1);
  app.fallthrough();
  std::string log_file = "vexil_cli.log";
  bool verbose = false;
  app.add_option("--log", log_file, "the library's log file (default vexil_cli.log)")
      ->check(CLI::Validator([](std::string &s) { return s.empty() ? std::string("empty file name") : std::string(); },
                             ""))
      ->type_name("FILE");
  app.add_flag("--verbose", verbose, "also print the library's debug lines on the console");
  Tool tool;
  for (const AddCommands add : kCommandGroups) add(tool, app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage_error(app, e);
  }
  const Action *action = tool.selected(app);
  if (action == nullptr) {  // a command line that selected no command
    std::fputs(app.help().c_str(), stderr);
    return 2;
  }
  if (!log_file_writable(log_file)) return 1;
  const Library library(log_file, verbose);
  return (*action)();
}

}  // namespace

int argument_error(const CLI::App &cmd, const std::string &why) {
  const std::string path = command_path(cmd);
  std::fprintf(stderr, "%s: %s\n%s\nRun '%s --help' for more.\n", path.c_str(), why.c_str(),
               formatter()->make_usage(&cmd, path).c_str(), path.c_str());
  return 2;
}

CLI::App *Tool::command(CLI::App &parent, const std::string &name, const std::string &summary, Action action) {
  CLI::App *cmd = parent.add_subcommand(name, summary);
  actions_[cmd] = std::move(action);
  return cmd;
}

CLI::App *Tool::group(CLI::App &parent, const std::string &name, const std::string &summary) {
  CLI::App *cmd = parent.add_subcommand(name, summary);
  cmd->require_subcommand(1);
  return cmd;
}

const Action *Tool::selected(const CLI::App &app) const {
  const auto it = actions_.find(&deepest_selected(app));
  return it == actions_.end() ? nullptr : &it->second;
}

}  // namespace vexil_cli

int main(int argc, char **argv) {
  try {
    return vexil_cli::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "vexil: out of memory\n");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vexil: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vexil: unexpected failure\n");
  }
  return 1;
}
