#include "util/status_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <tuple>

namespace kestrow {

namespace {

constexpr std::chrono::milliseconds redrawInterval{100};
// A terminal that does not say its width (a serial console, say) gets the classic one.
constexpr size_t defaultTerminalWidth = 80;

size_t terminalWidth() {
  winsize size = {};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
    return defaultTerminalWidth;
  }
  return size.ws_col;
}

// Cuts text to width columns, counting one column for each character (UTF-8 continuation bytes
// take none), never in the middle of a character.
std::string_view cutToColumns(std::string_view text, size_t width) {
  size_t columns = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    if (columns == width) return text.substr(0, i);
    ++columns;
  }
  return text;
}

void writeToTerminal(std::string_view bytes) {
  // A terminal that went away takes the progress with it; the command itself goes on.
  std::ignore = std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::ignore = std::fflush(stderr);
}

}  // namespace

StatusLine::StatusLine() {
  const char* term = std::getenv("TERM");
  enabled_ = ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
}

StatusLine::~StatusLine() { clear(); }

void StatusLine::show(std::string_view text, bool force) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - lastDraw_ < redrawInterval) return;
  lastDraw_ = now;
  draw(text, false);
}

void StatusLine::finish(std::string_view text) {
  if (!enabled_) return;
  draw(text, true);
}

void StatusLine::clear() {
  if (!enabled_ || !drawn_) return;
  // Carriage return, then erase to the end of the line.
  writeToTerminal("\r\x1b[K");
  drawn_ = false;
}

void StatusLine::draw(std::string_view text, bool endLine) {
  // One column stays free: a line that fills the last column makes some terminals wrap.
  std::string frame = "\r" + std::string(cutToColumns(text, terminalWidth() - 1)) + "\x1b[K";
  if (endLine) frame += '\n';
  writeToTerminal(frame);
  drawn_ = !endLine;
}

std::string formatBytes(double bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
  size_t unit = 0;
  bytes /= 1024;
  while (bytes >= 1024 && unit + 1 < std::size(units)) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  return text;
}

std::string formatDuration(std::chrono::seconds duration) {
  const long long total = std::max<long long>(0, duration.count());
  const long long hours = total / 3600, minutes = total / 60 % 60, seconds = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", minutes, seconds);
  }
  return text;
}

}  // namespace kestrow
