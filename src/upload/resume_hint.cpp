#include "upload/resume_hint.h"

#include <cstdio>

#include "common/errors.h"
#include "common/file_io.h"

namespace nuv::upload {

std::string byte_size_text(long long bytes) {
  static const char* UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // The first division reaches KiB, which is unit 0. The bound on unit stops at PiB, so larger
  // sizes stay a growing number of PiB.
  for (value /= 1024; value >= 1024 && unit + 1 < std::size(UNITS); value /= 1024) ++unit;
  char text[32];
  if (value < 10)
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  else
    std::snprintf(text, sizeof text, "%.0f %s", value, UNITS[unit]);
  return text;
}

std::string shell_quoted(const std::string& word) {
  static const std::string SAFE =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./-_";
  // An empty word must be quoted, or it would vanish from the command.
  if (!word.empty() && word.find_first_not_of(SAFE) == std::string::npos) return word;
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the quoting, adds an
  // escaped quote and opens it again.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::vector<std::string>> own_command_line() {
  std::string raw;
  try {
    raw = read_file("/proc/self/cmdline");
  } catch (const LocalIoError&) {
    return std::nullopt;
  }
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> words;
  size_t begin = 0;
  // The kernel ends each argument with a NUL byte. Two in a row stand for an empty argument, which
  // keeps its place as an empty word.
  for (size_t end; (end = raw.find('\0', begin)) != std::string::npos; begin = end + 1)
    words.push_back(raw.substr(begin, end - begin));
  // Keeps a last word that has no NUL after it.
  if (begin < raw.size()) words.push_back(raw.substr(begin));
  return words;
}

std::string resume_hint(const std::string& resume_path, long long kept, long long total,
                        const std::optional<std::vector<std::string>>& command, bool at_terminal) {
  std::string text = "To resume from " + resume_path + " (" + byte_size_text(kept) + " of " +
                     byte_size_text(total) + " kept), run ";
  // A script that ran this one may have no answer to give; the flag answers in advance.
  const std::string answer = at_terminal ? "answer Y" : "answer Y, or add --resume";
  if (!command || command->empty()) return text + "the same command again and " + answer + ".";
  text += "this command again and ";
  text += answer;
  text += ':';
  for (const std::string& word : *command) {
    text += ' ';
    text += shell_quoted(word);
  }
  return text;
}

}  // namespace nuv::upload
