#pragma once
// Reader of the download manifest: delimited text with a header row, read lazily.

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuv::download {

// One row keyed by the header's names; names beyond the row's fields are absent.
using ManifestRecord = std::map<std::string, std::string>;

class ManifestReader {
 public:
  // `in` must outlive the reader. The header row is read on the first call of next().
  explicit ManifestReader(std::istream& in, char delimiter = '\t', char quotechar = '#');

  // The next record, or nothing at the end of the input. Completely empty lines are skipped.
  std::optional<ManifestRecord> next();
  const std::vector<std::string>& header();
  // The line, counted from 1, on which the record last returned by next() begins.
  long line() const { return record_line_; }

 private:
  // One row's fields; nothing at the end of the input. An empty line gives no fields.
  std::optional<std::vector<std::string>> read_row();
  int get();
  void consume_line_end(int c);

  std::istream& in_;
  char delimiter_;
  char quote_;
  bool header_read_ = false;
  long line_ = 1;  // of the next character
  long record_line_ = 0;
  std::vector<std::string> header_;
};

// Convenience: every record at once.
std::vector<ManifestRecord> parse(std::istream& in, char delimiter = '\t', char quotechar = '#');

}  // namespace nuv::download
