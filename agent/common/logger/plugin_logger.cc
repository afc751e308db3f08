/*
 * Writes the plugin logger's text lines into the rotating file it shares with the main log. Log
 * drops any level below the logger's minimum and otherwise asks FormatLine for one complete line.
 * That line holds the local time with microseconds, a fixed-width level tag, the caller's source
 * file base name and line, the logger name and message, and any key=value pairs, with values
 * quoted where needed. Write errors are returned to the caller, and the line is lost.
 */
#include "agent/common/logger/plugin_logger.h"

#include <fmt/format.h>

#include <ctime>

namespace tolvex::logger {
namespace {

// Each tag is seven characters wide, so messages line up after it. A value outside the enum falls
// back to the info tag.
std::string_view LevelTag(PluginLogger::Level level) {
  switch (level) {
    case PluginLogger::Level::kTrace:
      return "[TRACE]";
    case PluginLogger::Level::kDebug:
      return "[DEBUG]";
    case PluginLogger::Level::kInfo:
      return "[INFO] ";
    case PluginLogger::Level::kWarn:
      return "[WARN] ";
    case PluginLogger::Level::kError:
      return "[ERROR]";
  }
  return "[INFO] ";
}

// Space, every control byte below it, the DEL byte 0x7f, '"' and '=' force quoting. A backslash on
// its own does not, so "a\b" is written bare.
bool NeedsQuotes(std::string_view v) {
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become two-digit hex escapes; for example, byte 0x01 is written as
        // \x01.
        if (c < ' ' || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

PluginLogger::PluginLogger(std::string name, std::shared_ptr<RotatingFile> file, Level min_level)
    : name_(std::move(name)), file_(std::move(file)), min_level_(min_level) {}

std::string PluginLogger::FormatLine(std::string_view name, Level level, std::string_view msg,
                                     const KeyValues& kv, std::string_view file, int line,
                                     std::chrono::system_clock::time_point now) {
  // The microseconds are what is left after flooring to whole seconds; for example, 05.1234567 s
  // gives second 05 and micros 123456.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm tm;
  localtime_r(&tt, &tm);
  auto slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);

  std::string out = fmt::format(
      "{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1,
      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros, LevelTag(level), file, line);
  // With a name and an empty message, only the name is written. Without a name, the message stands
  // alone.
  if (!name.empty()) {
    out += name;
    if (!msg.empty()) {
      out += ": ";
      out += msg;
    }
  } else {
    out += msg;
  }
  // Pairs follow a colon in the order given, each as " key=value". Keys are never quoted.
  if (!kv.empty()) {
    out += ":";
    for (const auto& [k, v] : kv) {
      out += " ";
      out += k;
      out += "=";
      if (NeedsQuotes(v)) {
        AppendQuoted(out, v);
      } else {
        out += v;
      }
    }
  }
  out.push_back('\n');
  return out;
}

absl::Status PluginLogger::Log(Level level, std::string_view msg, const KeyValues& kv,
                               base::SourceLocation loc) {
  // Disabled levels return OK without touching the file.
  if (!Enabled(level)) return absl::OkStatus();
  return file_->Write(FormatLine(name_, level, msg, kv, loc.file_name(),
                                 static_cast<int>(loc.line()), std::chrono::system_clock::now()));
}

}  // namespace tolvex::logger
