/*
 * Records each console line in order and, when echoing, writes it at once to standard output or
 * error; text() rebuilds one stream's terminal lines from the record.
 */
#include "cpu/backend/console.h"

#include <iostream>

namespace xq {

void Console::add(ConsoleLine::Stream stream, std::string text, bool newline) {
  if (echo_) {
    std::ostream& os = stream == ConsoleLine::Err ? std::cerr : std::cout;
    os << text;
    if (newline) os << std::endl;
  }
  lines_.push_back(ConsoleLine{stream, std::move(text), newline});
}

void Console::append(const std::vector<ConsoleLine>& lines) {
  for (const ConsoleLine& l : lines) add(l.stream, l.text, l.newline);
}

std::vector<std::string> Console::text(ConsoleLine::Stream stream) const {
  std::vector<std::string> result;
  std::string pending;
  for (const ConsoleLine& l : lines_) {
    if (l.stream != stream) continue;
    pending += l.text;
    if (l.newline) {
      result.push_back(pending);
      pending.clear();
    }
  }
  // A partial piece that no later line of its stream completed is still returned as a last line.
  if (!pending.empty()) result.push_back(pending);
  return result;
}

}  // namespace xq
