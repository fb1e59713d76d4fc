#include "guest_checks.h"

#include <sstream>

namespace vexil::guest {

PendingParts::PendingParts(const std::string& comma_list) {
  std::istringstream in(comma_list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) pending_.insert(item);
  }
}

std::string PendingParts::first_pending(std::initializer_list<const char*> functions) const {
  for (const char* f : functions) {
    if (pending_.count(f)) return f;
  }
  return {};
}

bool Session::needs(const std::string& check, std::initializer_list<const char*> functions) {
  const std::string missing = pending.first_pending(functions);
  if (missing.empty()) return true;
  report.skip(check, "not built yet (" + missing + ")");
  return false;
}

bool Session::needs_open(const std::string& group, std::initializer_list<const char*> functions) {
  if (!needs(group, {VEXIL_GUEST_OPEN}) || !needs(group, functions)) return false;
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
