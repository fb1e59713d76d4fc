/*
 * Turns one command line into one reply string. run() splits off the first word, handles pacing
 * and statistics on the RedirDevice itself, and passes the rest of a camera line to
 * camera_command(), which splits it the same way. No state is kept between calls; effects land on
 * the shared device and camera.
 */
#include "server_commands.h"

#include <cstdlib>
#include <sstream>

namespace vexil::guest {

std::string ServerCommands::run(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::string rest;
  // Without arguments this read fails and rest stays empty. Trailing blanks are kept, so "pace 40
  // " is rejected below.
  std::getline(in >> std::ws, rest);

  if (verb == "ping") return "ok";
  if (verb == "pace") {
    char* end = nullptr;
    const double mbps = std::strtod(rest.c_str(), &end);
    // Empty input needs its own test, because strtod then leaves end on the terminator just as a
    // full parse does.
    if (rest.empty() || *end != '\0' || mbps < 0) return "error: pace wants MB/s (0: unpaced)";
    // Megabytes are decimal: 40 becomes 40,000,000 bytes per second.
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
  std::istringstream in(args);
  std::string verb, rest;
  in >> verb;
  std::getline(in >> std::ws, rest);
  // Exceptions from the camera calls become an error reply, so a failed command does not end the
  // caller's loop.
  try {
    if (verb == "fault") {
      camera_.inject(rest);
      return "ok";
    }
    if (verb == "clear") {
      camera_.clear_faults();
      return "ok";
    }
    if (verb == "unplug") {
      camera_.unplug();
      return "ok";
    }
    if (verb == "replug") {
      camera_.replug();
      return "ok";
    }
    if (verb == "counters") {
      const vcam::CameraCounters c = camera_.counters();
      std::ostringstream out;
      out << "ok frames=" << c.frames_sent << " packets=" << c.packets_sent << " bytes=" << c.bytes_sent
          << " commands=" << c.commands_received << " faults=" << c.faults_fired;
      return out.str();
    }
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
  return "error: unknown camera command '" + verb + "'";
}

}  // namespace vexil::guest
