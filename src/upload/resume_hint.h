#pragma once
// The line that tells how to continue an upload that left resumable work behind.

#include <optional>
#include <string>
#include <vector>

namespace nuv::upload {

// "512 bytes", "5.0 MiB", "412 MiB", "1.0 GiB": one decimal below ten units.
std::string byte_size_text(long long bytes);

// The word as a POSIX shell reads it back: bare when it holds only safe characters, else in
// single quotes.
std::string shell_quoted(const std::string& word);

// This process's own command line as typed (argv), where the system tells it.
std::optional<std::vector<std::string>> own_command_line();

// "To resume from {resume_path} ({kept} of {total} kept), run this command again and answer
// Y: {command}", or "... run the same command again and answer Y." without a command. Away
// from a terminal the answer reads "answer Y, or add --resume".
std::string resume_hint(const std::string& resume_path, long long kept, long long total,
                        const std::optional<std::vector<std::string>>& command, bool at_terminal = true);

}  // namespace nuv::upload
