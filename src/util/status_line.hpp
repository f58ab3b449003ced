// One line of progress on standard error, redrawn in place, for a person watching a terminal.
// Where standard error is not a terminal (a pipe, a file, cron, CI), or TERM is "dumb", it
// writes nothing at all, so logs and scripts see exactly the tool's usual output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kestrow {

class StatusLine {
 public:
  StatusLine();
  // Clears the line, so that whatever is written next (a panic report above all) starts on a
  // line of its own.
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Whether anything is drawn: standard error is a terminal and TERM is not "dumb".
  bool enabled() const { return enabled_; }

  // Redraws the line with text, cut to the terminal's width. At most ten redraws a second:
  // one that comes sooner is dropped, unless force is set (a new phase the reader must see).
  void show(std::string_view text, bool force = false);

  // Replaces the line with text and ends it, so that it stays on the screen.
  void finish(std::string_view text);

  // Erases the line, leaving the cursor at its start.
  void clear();

 private:
  void draw(std::string_view text, bool endLine);

  bool enabled_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "305.5 MiB": bytes in binary units with one decimal, "812 B" below a KiB.
std::string formatBytes(double bytes);

// "1:05:09", "4:05", "0:09": a duration for a person, hours only when there are any.
std::string formatDuration(std::chrono::seconds duration);

}  // namespace kestrow
