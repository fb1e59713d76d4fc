// vexil view: the command's registration and arguments; the viewer itself
// is in viewer.h.
#include <cstdio>
#include <exception>
#include <string>

#include "../cli.h"
#include "../device_arg.h"
#include "viewer.h"

namespace vexil_cli {
namespace {

constexpr int kDefaultPort = 8080;
constexpr const char *kDefaultBind = "127.0.0.1";

int cmd_view(const Args &args_in) {
  Args args = args_in;
  const std::string location = take_device_option(args);
  std::string port_text, bind = kDefaultBind;
  take_option(args, "--bind", bind);
  long long port = kDefaultPort;
  if (take_option(args, "--port", port_text) && !parse_number(port_text, 0, 65535, port)) {
    std::fprintf(stderr, "vexil view: --port wants a number from 0 (any free port) to 65535\n");
    return 2;
  }
  if (!args.empty()) {
    std::fprintf(stderr, "vexil view: unexpected argument '%s'\n", args[0].c_str());
    return 2;
  }
  vexil_dev_t dev{};
  if (!open_device(location, dev)) return 1;
  int rc = 1;
  try {
    rc = view::serve_viewer(dev, bind, static_cast<int>(port));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vexil view: %s\n", e.what());
  }
  vexil_dev_close(&dev);
  return rc;
}

const Register kView({"view", "[--device BUS:PORT] [--port P] [--bind ADDR]",
                      "serve a live viewer page of a camera (port 8080 on 127.0.0.1)", cmd_view});

}  // namespace
}  // namespace vexil_cli
