// vexil view: the command's registration and arguments; the viewer itself
// is in viewer.h.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "../cli.h"
#include "../device_arg.h"
#include "viewer.h"

namespace vexil_cli {
namespace {

constexpr int kDefaultPort = 8080;
constexpr const char *kDefaultBind = "127.0.0.1";

struct ViewOptions {
  std::string where;
  std::string bind = kDefaultBind;
  long long port = kDefaultPort;
};

// Returns the viewer's exit status, or 1 when the camera does not open or an exception arrives.
// The camera is declared outside the try block, so it outlives the session that borrows its
// device.
int view_camera(const ViewOptions &o) {
  Camera camera;
  if (!camera.open(o.where)) return 1;
  try {
    return view::serve_viewer(*camera.get(), o.bind, static_cast<int>(o.port));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vexil view: %s\n", e.what());
  }
  return 1;
}

}  // namespace

void add_view_commands(Tool &tool, CLI::App &app) {
  // Parsing writes into these options after this function has returned; the copy of the pointer in
  // the callback keeps them alive until then.
  auto o = std::make_shared<ViewOptions>();
  CLI::App *cmd = tool.command(app, "view", "serve a live viewer page of a camera (port 8080 on 127.0.0.1)",
                               [o] { return view_camera(*o); });
  add_device_option(*cmd, o->where);
  cmd->add_option("--port", o->port, "TCP port, 0 (any free port) to 65535 (default 8080)")
      ->transform(number_in(0, 65535));
  // A validator returns an empty string to accept and an error text to refuse.
  cmd->add_option("--bind", o->bind, "address to listen on (default 127.0.0.1)")
      ->check(CLI::Validator([](const std::string &s) { return s.empty() ? "empty address" : std::string(); }, ""));
}

}  // namespace vexil_cli
