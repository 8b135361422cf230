// Reading the CUDA error check's message back in tests.
#pragma once

#include <string>

namespace xq_test {

// The line named by a message "CUDA error at <source>:<line> - <text>", or -1
// when the message is not that one (other source, other text, no line).
inline int cuda_error_line(const std::string& message, const std::string& source, const std::string& text) {
  const std::string head = "CUDA error at " + source + ":";
  const std::string tail = " - " + text;
  if (message.size() <= head.size() + tail.size()) return -1;
  if (message.compare(0, head.size(), head) != 0) return -1;
  if (message.compare(message.size() - tail.size(), tail.size(), tail) != 0) return -1;
  const std::string digits = message.substr(head.size(), message.size() - head.size() - tail.size());
  if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

}  // namespace xq_test
