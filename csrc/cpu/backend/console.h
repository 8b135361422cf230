// Console lines of the backend's start-up.
//
// Start-up writes plain lines to standard output and standard error. The
// functions that decide what to print take a Console so that tests can record
// the lines instead of reading the process's streams; production passes an
// echoing Console, which writes each line the moment it is made, so the order
// of lines across functions is the order in which they ran.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace xq {

struct ConsoleLine {
  enum Stream { Out, Err };
  Stream stream = Out;
  std::string text;
  // false: the text is written without newline and without flush, so it runs
  // into the next line.
  bool newline = true;

  bool operator==(const ConsoleLine& o) const {
    return stream == o.stream && text == o.text && newline == o.newline;
  }
};

class Console {
 public:
  // echo: write every line to std::cout / std::cerr as it is added.
  explicit Console(bool echo = false) : echo_(echo) {}

  template <class... A>
  void out(const A&... pieces) { add(ConsoleLine::Out, join(pieces...), true); }
  template <class... A>
  void err(const A&... pieces) { add(ConsoleLine::Err, join(pieces...), true); }
  // A piece of standard output left without newline and flush.
  template <class... A>
  void out_partial(const A&... pieces) { add(ConsoleLine::Out, join(pieces...), false); }

  // Replays lines recorded elsewhere, at this point of the transcript.
  void append(const std::vector<ConsoleLine>& lines);

  const std::vector<ConsoleLine>& lines() const { return lines_; }
  bool echo() const { return echo_; }

  // The lines of one stream as the terminal shows them: partial pieces joined
  // to the line that follows them.
  std::vector<std::string> text(ConsoleLine::Stream stream) const;

 private:
  template <class... A>
  static std::string join(const A&... pieces) {
    std::ostringstream s;
    (s << ... << pieces);
    return s.str();
  }
  void add(ConsoleLine::Stream stream, std::string text, bool newline);

  bool echo_;
  std::vector<ConsoleLine> lines_;
};

}  // namespace xq
