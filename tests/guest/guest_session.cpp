/*
 * Lets a check group stop early: a camera that is not open becomes a skip, a refused or unanswered
 * server command a failed check.
 */
#include "guest_checks.h"

namespace vexil::guest {

bool Session::needs_open(const std::string& group) {
  if (open) return true;
  report.skip(group, "the camera did not open");
  return false;
}

bool Session::server(const std::string& command) {
  const auto reply = control.send(command);
  if (reply && reply->rfind("ok", 0) == 0) return true;
  report.check(false, "server command '" + command + "'", reply ? *reply : "no answer");
  return false;
}

}  // namespace vexil::guest
