#pragma once
// Handlers that write each record, formatted and followed by a line break, with one write(2)
// call, so that threads and forked workers sharing a descriptor never mix within a line.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/unique_fd.h"
#include "log/formatter.h"
#include "log/log.h"

namespace nuv::log {


// A progress bar left its line open on the terminal (drawn without a line break). A log line
// written to the terminal ends that line first, so it does not run on after the bar.
void set_terminal_line_open(bool open);
bool take_terminal_line_open();

// Writes to a descriptor it does not own (standard output). Flushes stdio's stdout first so
// that text printed through it keeps its order with log lines.
class StreamHandler : public Handler {
 public:
  StreamHandler(int fd, std::unique_ptr<Formatter> formatter);
  // `terminal`: whether the descriptor is a terminal (given by tests).
  StreamHandler(int fd, std::unique_ptr<Formatter> formatter, bool terminal)
      : fd_(fd), terminal_(terminal), formatter_(std::move(formatter)) {}
  void handle(const Record& record) override;

 private:
  int fd_;
  bool terminal_;
  std::unique_ptr<Formatter> formatter_;
  std::mutex mutex_;
};

// Appends to a file opened by path (created when missing, never truncated).
class FileHandler : public Handler {
 public:
  // Throws std::runtime_error naming the path and the system's reason when it cannot be opened.
  FileHandler(const std::string& path, std::unique_ptr<Formatter> formatter);
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;
  void handle(const Record& record) override;

 private:
  UniqueFd fd_;
  std::unique_ptr<Formatter> formatter_;
  std::mutex mutex_;
};

// Every occurrence of `secret` in `text` replaced by "<token>"; an empty secret hides nothing.
std::string hide_secret(std::string text, std::string_view secret);

// Hands each record on with the secret (the token) hidden in its message and trace. It stands
// in front of every output of a run, so that the token is never shown, whichever text brought
// it there: a service echoing it in an error body, a parse error quoting an answer.
class SecretHidingHandler : public Handler {
 public:
  SecretHidingHandler(std::string secret, std::shared_ptr<Handler> next)
      : secret_(std::move(secret)), next_(std::move(next)) {}
  void handle(const Record& record) override;

 private:
  const std::string secret_;
  const std::shared_ptr<Handler> next_;
};

// Keeps every record it is given, unformatted; for looking at what was logged.
class RecordingHandler : public Handler {
 public:
  void handle(const Record& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<Record> records;
};

}  // namespace nuv::log
