#include "server_commands.h"

#include <cstdlib>
#include <sstream>

namespace vexil::guest {

std::string ServerCommands::run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  std::getline(in >> std::ws, rest);

  if (verb == "ping") return "ok";
  if (verb == "pace") {
    char* end = nullptr;
    const double mbps = std::strtod(rest.c_str(), &end);
    if (rest.empty() || *end != '\0' || mbps < 0) return "error: pace wants MB/s (0: unpaced)";
    device_.pacer().set_rate(mbps * 1e6);
    return "ok";
  }
  if (verb == "stats") {
    const RedirStats& s = device_.stats();
    std::ostringstream out;
    out << "ok connects=" << s.connects << " disconnects=" << s.disconnects
        << " bulk_bytes=" << s.bulk_bytes << " bulk_requests=" << s.bulk_requests
        << " cancels=" << s.cancels << " bus_resets=" << s.bus_resets << " control=" << s.control
        << " stalled=" << s.control_stalled;
    return out.str();
  }
  if (verb == "camera") return camera_command(rest);
  return "error: unknown command '" + verb + "'";
}

std::string ServerCommands::camera_command(const std::string& args) {
  (void)camera_;
  return "error: the camera has no runtime control '" + args + "'";
}

}  // namespace vexil::guest
