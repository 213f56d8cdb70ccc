#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace haldrix::config::ini {

// One section: keys in the order they first appeared; a repeated key keeps
// its first position and its last value.
class Section {
 public:
  explicit Section(std::string name) : name_(std::move(name)) {}

  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Keys() const {
    return keys_;
  }
  // This section's own value, without inheritance.
  [[nodiscard]] const std::string* Own(std::string_view key) const;
  void Set(std::string_view key, std::string value);

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> keys_;
  std::unordered_map<std::string, std::size_t> index_;
};

// An INI document in the dialect the gateway reads and writes: names are
// case-sensitive, `key = value` or `key: value`, `#`/`;` comments (also
// inline), backquoted and triple-quoted literal values, backslash
// continuation, and `[a.b]` inheriting the keys it lacks from `[a]`.
class File {
 public:
  [[nodiscard]] static base::Result<File> Parse(std::string_view text);

  // Named sections in file order (the unnamed leading section is not among them).
  [[nodiscard]] const std::vector<Section>& Sections() const { return sections_; }
  [[nodiscard]] const Section* Find(std::string_view name) const;

  // The value of `key` in `section`, or in its parents `a.b` then `a` for a
  // section `a.b.c`; nullptr when none has it.
  [[nodiscard]] const std::string* Value(const Section& section, std::string_view key) const;

  // The section with this name, created at the end when missing.
  Section& Add(std::string_view name);

  // The document as text: CR LF line ends, keys padded to the longest key of
  // their section, " = ", one empty line between sections. Fails, writing
  // nothing, when a name or value has no form that reads back the same.
  [[nodiscard]] base::Result<std::string> Write() const;

 private:
  std::vector<Section> sections_;
  std::unordered_map<std::string, std::size_t> byName_;
  Section unnamed_{""};
};

// The written form of a value that reads back as exactly the same text:
// bare, or in backquotes, triple double quotes or plain quotes, whichever
// the reader gives back whole (the usual choice first). A value no form
// carries is an error.
[[nodiscard]] base::Result<std::string> QuoteValue(std::string_view value);

// A section name that a header line can carry: not empty, no line break or
// other control character. Write refuses any other.
[[nodiscard]] base::Status CheckSectionName(std::string_view name);
// A key that reads back as itself: not empty, no control character, no "="
// or ":", no leading "[", "#", ";" or blank, no trailing blank.
[[nodiscard]] base::Status CheckKey(std::string_view key);

}  // namespace haldrix::config::ini
