// The few "--name value" flags of the mesh test tools.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velnor::mesh::tools {

// Parses "--name value" pairs and bare "--name" switches listed in switches.
inline std::map<std::string, std::string> ParseFlags(int argc, char** argv, const std::string& switches) {
  std::map<std::string, std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    a = a.substr(2);
    if (switches.find("," + a + ",") != std::string::npos) {
      out[a] = "1";
    } else if (i + 1 < argc) {
      out[a] = argv[++i];
    }
  }
  return out;
}

inline std::string ReadFileOr(const std::map<std::string, std::string>& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return "";
  std::ifstream in(it->second, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Get(const std::map<std::string, std::string>& f, const std::string& key, std::string def = "") {
  auto it = f.find(key);
  return it == f.end() ? def : it->second;
}

}  // namespace velnor::mesh::tools
