// Options of the guest programs: "--name value" pairs, nothing else.
#pragma once

#include <map>
#include <string>

namespace vexil::guest {

inline std::map<std::string, std::string> option_pairs(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  return options;
}

inline std::string option(const std::map<std::string, std::string>& options, const std::string& name,
                          const std::string& fallback) {
  const auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

}  // namespace vexil::guest
