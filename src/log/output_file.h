#pragma once
// The files a run writes besides its downloads (the run report, the log file): never one of
// the files the run reads, never anything that can block a writer.

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace nuv::log {

// Remembers a file this run reads (the token file, a manifest), described as the messages
// name it ("the token file"), so that no output lands on it. A path that names nothing is
// not remembered.
void note_input_file(const std::string& path, const std::string& description);
// Forgets every remembered input (for tests).
void forget_input_files();

// Why `path` cannot be an output of the run: a FIFO, a device, a folder or a socket (anything
// but a regular file or a path not there yet), or one of the remembered inputs; nothing when
// it can. `role` names the output ("report file"), `option` the option that gives it. A
// symbolic link is judged by what it points to.
std::optional<std::string> output_file_fault(const std::string& path, const std::string& role,
                                             const std::string& option);

// Opens `path` for appending (created with `mode` when missing) after the checks above, in a
// way that cannot block, and checks again what it opened. `follow_links` false refuses a
// symbolic link. Throws LocalIoError with a message that says what to do.
UniqueFd open_output_file(const std::string& path, const std::string& role, const std::string& option,
                          bool follow_links, mode_t mode);

}  // namespace nuv::log
