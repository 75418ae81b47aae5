// The processes below a program, read from /proc: the desktop tests and the window's
// benchmark find WebKit's helpers and the engines a program started through it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {

// `roots` and every process below them, roots first; processes that end while /proc is
// read are passed over.
inline std::vector<pid_t> with_descendants(std::vector<pid_t> roots) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    auto [from, to] = children.equal_range(roots[i]);
    for (auto it = from; it != to; ++it) roots.push_back(it->second);
  }
  return roots;
}

// The process's short name (/proc/<pid>/comm, at most 15 characters); empty once it ended.
inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace qm::testing
