// The three readers of the installer's output, over one line splitter.
#include "desktop/remote/install_output.h"

#include "desktop/remote/ssh_error_message.h"
#include "desktop/core/paths.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    bool last = end == std::string::npos;
    if (last) end = output.size();
    std::string line = output.substr(start, end - start);
    // Only a "\r" directly before a "\n" goes: "a\r\nb\r" gives "a" and "b\r".
    if (!last && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // After a final "\n" start equals the size, so no empty line is added; after an unended last
    // line it is one past the size, which also stops the loop.
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> output_value(const std::string& output, const std::string& key) {
  auto lines = output_lines(output);
  // With the "=" included, QUILLMOOR_URL doesn't match a line such as "QUILLMOOR_URLX=no".
  std::string prefix = key + "=";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with(prefix)) return trim_space(lossy_utf8(it->substr(prefix.size())));
  return std::nullopt;
}

std::optional<std::string> install_error_line(const std::string& output) {
  auto lines = output_lines(output);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("ERROR: ")) return it->substr(7);
  return std::nullopt;
}

std::string install_output_tail(const std::string& output) {
  auto lines = output_lines(output);
  // Five lines start at index 2. The size is tested first because the subtraction is unsigned and
  // would wrap for fewer than three.
  size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string tail;
  for (size_t k = from; k < lines.size(); ++k) {
    if (k > from) tail += "\n";
    tail += lines[k];
  }
  return ssh_error_message(tail);
}

}  // namespace qm::desktop
