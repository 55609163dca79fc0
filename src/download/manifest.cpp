/*
 * Turns delimited text into records one row at a time, taking characters straight from the stream.
 * next() makes sure the header row is read, then pairs the fields of the following row with the
 * header's names. read_row() does the splitting and unquoting, and consume_line_end() keeps the
 * line count in step with what was read.
 */
#include "download/manifest.h"

namespace nuv::download {

ManifestReader::ManifestReader(std::istream& in, char delimiter, char quotechar)
    : in_(in), delimiter_(delimiter), quote_(quotechar) {}

int ManifestReader::get() { return in_.get(); }

// A line ends in LF, CRLF or CR.
void ManifestReader::consume_line_end(int c) {
  // Peeks first, so that a lone CR does not swallow the first character of the next line.
  if (c == '\r' && in_.peek() == '\n') in_.get();
  ++line_;
}

std::optional<std::vector<std::string>> ManifestReader::read_row() {
  std::vector<std::string> fields;
  std::string field;
  // Saved before reading, as line breaks in quoted fields move line_ on.
  record_line_ = line_;
  int c = get();
  if (c == EOF) return std::nullopt;
  if (c == '\n' || c == '\r') {
    consume_line_end(c);
    return fields;
  }
  for (;;) {
    if (c == quote_ && field.empty()) {
      // Quoted field: runs to the next single quote character; a doubled one stands for one.
      for (;;) {
        c = get();
        if (c == EOF) break;
        if (c == quote_) {
          if (in_.peek() == quote_) {
            in_.get();
            field += quote_;
            continue;
          }
          break;
        }
        if (c == '\r' || c == '\n') {
          // Line breaks inside a field read as "\n", whatever the file's own convention.
          consume_line_end(c);
          field += '\n';
          continue;
        }
        field += static_cast<char>(c);
      }
      if (c == EOF) {
        fields.push_back(std::move(field));
        return fields;
      }
      c = get();  // what follows the closing quote belongs to the same field
      continue;
    }
    // A last row without a line end still counts: "a", a tab and the end of input give the fields
    // "a" and "".
    if (c == EOF) {
      fields.push_back(std::move(field));
      return fields;
    }
    if (c == delimiter_) {
      fields.push_back(std::move(field));
      field.clear();
      c = get();
      continue;
    }
    if (c == '\n' || c == '\r') {
      consume_line_end(c);
      fields.push_back(std::move(field));
      return fields;
    }
    field += static_cast<char>(c);
    c = get();
  }
}

const std::vector<std::string>& ManifestReader::header() {
  if (!header_read_) {
    // Set before reading, so input without a header row is not searched again.
    header_read_ = true;
    while (auto row = read_row()) {
      if (row->empty()) continue;
      header_ = std::move(*row);
      break;
    }
  }
  return header_;
}

std::optional<ManifestRecord> ManifestReader::next() {
  header();
  while (auto row = read_row()) {
    if (row->empty()) continue;
    ManifestRecord record;
    // If the header repeats a name, the later column's value replaces the earlier one.
    for (size_t i = 0; i < row->size() && i < header_.size(); ++i) record[header_[i]] = (*row)[i];
    return record;
  }
  return std::nullopt;
}

std::vector<ManifestRecord> parse(std::istream& in, char delimiter, char quotechar) {
  ManifestReader reader(in, delimiter, quotechar);
  std::vector<ManifestRecord> records;
  while (auto r = reader.next()) records.push_back(std::move(*r));
  return records;
}

}  // namespace nuv::download
