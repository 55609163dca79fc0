#pragma once
// Values that flow from configuration files and the command line into commands.

#include <cstdio>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nuv {

// A file opened while the command line is parsed ("-" means standard input).
// Owns its stream; the stream stays open until the last holder lets go.
struct OpenedFile {
  std::string name;                      // the path as typed, or "-" / "<stdin>"
  std::shared_ptr<std::istream> stream;  // never null
};

// null, boolean, integer, decimal, text, list of texts, opened file
using Value = std::variant<std::monostate, bool, long long, double, std::string,
                           std::vector<std::string>, std::shared_ptr<OpenedFile>>;

inline bool is_null(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Thrown by a converter that refuses a value (a command-line argument, a file named by one);
// the parser reports "argument {option}: {message}".
class ArgumentTypeError : public std::runtime_error {
 public:
  explicit ArgumentTypeError(const std::string& message) : std::runtime_error(message) {}
};

// An insertion-ordered map from names to values; order matters for displays and defaults.
class ValueMap {
 public:
  using Entry = std::pair<std::string, Value>;

  bool contains(const std::string& key) const { return find(key) != nullptr; }
  const Value* find(const std::string& key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  Value* find(const std::string& key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  // Replaces the value in place, or appends a new entry at the end.
  void set(const std::string& key, Value value) {
    if (Value* v = find(key)) *v = std::move(value);
    else entries_.emplace_back(key, std::move(value));
  }
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace nuv
