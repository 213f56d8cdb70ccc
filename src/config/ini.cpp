/*
 * Reads and writes the gateway's INI dialect. A Reader hands out lines with their line ends. Parse
 * classifies each trimmed line as a comment, a section header or a key line, and readValue turns
 * the rest of a key line into a value, pulling in more lines for quoted or continued values.
 * Sections live in a vector with a name-to-index map, and Value walks dotted parents for keys a
 * section lacks. Write emits each named section through QuoteValue, which tests every candidate
 * form with readsBack, so output is only produced in forms the same readValue gives back
 * unchanged.
 */
#include "config/ini.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace haldrix::config::ini {

namespace {

// Leading blanks as the reader sees them: ASCII white space plus U+0085 and U+00A0.
std::size_t spaceWidth(std::string_view s, std::size_t i) {
  // Requires i < s.size(). The ASCII range '\t' to '\r' includes line feed and carriage return, so
  // a line's own ending counts as blank. The two Unicode blanks are matched in UTF-8 as 0xC2
  // followed by 0x85 or 0xA0, and each is two bytes wide.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    return 1;
  }
  if (c == 0xC2 && i + 1 < s.size()) {
    const auto n = static_cast<unsigned char>(s[i + 1]);
    if (n == 0x85 || n == 0xA0) {
      return 2;
    }
  }
  return 0;
}

std::string_view trimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t w = spaceWidth(s, i);
    if (w == 0) {
      break;
    }
    i += w;
  }
  return s.substr(i);
}

std::string_view trimRight(std::string_view s) {
  for (;;) {
    if (s.empty()) {
      return s;
    }
    // Uses the same blank set from the end. A trailing 0x85 or 0xA0 is only dropped when 0xC2
    // comes before it, so "a", 0xC2, 0xA0, CR, LF trims to "a".
    const auto c = static_cast<unsigned char>(s.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
               (c == 0x85 || c == 0xA0)) {
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

std::string_view trim(std::string_view s) {
  return trimRight(trimLeft(s));
}

bool surroundedBy(std::string_view s, char quote) {
  // Needs exactly two quote characters in all. The value "a b" in quotes loses them, while a value
  // with three double quotes, such as "a"b", keeps them all.
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         std::count(s.begin(), s.end(), quote) == 2;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {
    // The UTF-8 byte order mark is skipped once, before any line is counted.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      text_.remove_prefix(3);
    }
  }

  [[nodiscard]] bool AtEnd() const { return pos_ >= text_.size(); }
  [[nodiscard]] int LineNumber() const { return line_; }

  // The next line with its line feed, if it has one.
  std::string_view Next() {
    const std::size_t nl = text_.find('\n', pos_);
    // A last line without a line feed is returned whole. A text that ends in a line feed yields no
    // extra empty line.
    const std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    const std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;
    // The count is 1-based and counts lines already returned, so right after Next it names the
    // line just read, and error messages use it that way.
    ++line_;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 0;
};

// A literal value opened by `quote` on the key's line: it runs to the last
// `quote` of the first line that has one, taken with its line ends.
base::Result<std::string> readQuoted(std::string_view body, std::string_view quote,
                                     Reader& reader) {
  // body still holds its line end. The last occurrence closes the value, so earlier quotes on the
  // line stay in it and anything after the closing quote is dropped.
  if (const std::size_t close = body.rfind(quote); close != std::string_view::npos) {
    return std::string(body.substr(0, close));
  }
  std::string value(body);
  for (;;) {
    if (reader.AtEnd()) {
      // Running out of lines fails the whole parse with the number of the last line read.
      return base::Fail(
          fmt::format("line {}: missing closing quote {} of a value", reader.LineNumber(), quote));
    }
    const std::string_view next = reader.Next();
    if (const std::size_t end = next.rfind(quote); end != std::string_view::npos) {
      value.append(next.substr(0, end));
      return value;
    }
    // Lines before the closing one keep their line ends: a line "a after three double quotes, then
    // a line b followed by three double quotes, reads as "a", CR, LF, "b" for CR LF input.
    value.append(next);
  }
}

// One line's part of a plain value: trimmed, cut before an inline comment.
std::string_view plainPiece(std::string_view line) {
  std::string_view text = trim(line);
  // The cut happens at the first '#' or ';' anywhere in the line, even inside quotes, which is why
  // QuoteValue backquotes values that hold them.
  if (const std::size_t hash = text.find_first_of("#;"); hash != std::string_view::npos) {
    text = trimRight(text.substr(0, hash));
  }
  return text;
}

base::Result<std::string> readValue(std::string_view rest, Reader& reader) {
  const std::string_view line = trimLeft(rest);
  const std::string_view content = trimRight(line);
  if (content.empty()) {
    return std::string();
  }
  // Three double quotes alone are text, whether a line end follows or not.
  if (content.size() > 3 && content.starts_with(R"(""")")) {
    return readQuoted(line.substr(3), R"(""")", reader);
  }
  if (content.front() == '`') {
    return readQuoted(line.substr(1), "`", reader);
  }

  // A plain value ends before its inline comment; one whose last character
  // is a backslash goes on with the next line, which is read the same way.
  std::string value;
  std::string_view piece = plainPiece(line);
  // Example: a line "a \" followed by a line "b" gives "a b". At end of input the backslash stays
  // in the value as text.
  while (piece.ends_with('\\') && !reader.AtEnd()) {
    value.append(piece.substr(0, piece.size() - 1));
    const std::string_view next = reader.Next();
    // A blank next line ends the value, and the backslash already dropped is not put back.
    if (trim(next).empty()) {
      piece = {};
      break;
    }
    piece = plainPiece(next);
  }
  value.append(piece);
  std::string_view text = value;
  // Outer quotes are stripped only after joining, so blanks inside them survive the trimming: a
  // quoted "  x " reads back with both blanks.
  if (surroundedBy(text, '"') || surroundedBy(text, '\'')) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return value;
}

// Whether `form`, written after a key, reads back as exactly `value` and
// leaves the following line alone.
bool readsBack(std::string_view form, std::string_view value) {
  constexpr std::string_view kNext = "z = z\r\n";
  std::string doc("k = ");
  doc.append(form).append("\r\n").append(kNext);
  Reader reader(doc);
  const std::string_view first = reader.Next();
  auto read = readValue(first.substr(3), reader);
  // first.substr(3) leaves " form" plus CR LF, as Parse would pass after "k =". Requiring the next
  // line to be exactly "z = z" and then the end catches forms that start a continuation or an
  // unclosed quote and swallow that line.
  return read && *read == value && !reader.AtEnd() && reader.Next() == kNext && reader.AtEnd();
}

}  // namespace

const std::string* Section::Own(std::string_view key) const {
  const auto it = index_.find(std::string(key));
  // The pointer points into keys_, so a later Set that adds a key may invalidate it.
  return it == index_.end() ? nullptr : &keys_[it->second].second;
}

void Section::Set(std::string_view key, std::string value) {
  std::string k(key);
  // A repeated key keeps its first slot and only takes the new value.
  if (const auto it = index_.find(k); it != index_.end()) {
    keys_[it->second].second = std::move(value);
    return;
  }
  index_.emplace(k, keys_.size());
  keys_.emplace_back(std::move(k), std::move(value));
}

base::Result<File> File::Parse(std::string_view text) {
  File file;
  Reader reader(text);
  // An index, not a pointer: adding a section may move the others.
  std::optional<std::size_t> current;
  while (!reader.AtEnd()) {
    const std::string_view raw = reader.Next();
    const std::string_view line = trimLeft(raw);
    // Only whole-line comments are skipped here; inline comments are cut in plainPiece.
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      // The last ']' closes the header, so "[a]b]" names "a]b". Text after that ']' is ignored,
      // and the name is not trimmed.
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return base::Fail(
            fmt::format("line {}: unclosed section: {}", reader.LineNumber(), trimRight(line)));
      }
      const std::string_view name = line.substr(1, close - 1);
      // An empty name is the unnamed section that nothing reads.
      current =
          name.empty()
              ? std::nullopt
              : std::optional(static_cast<std::size_t>(&file.Add(name) - file.sections_.data()));
      continue;
    }
    const std::size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return base::Fail(fmt::format("line {}: key-value delimiter not found: {}",
                                    reader.LineNumber(), trimRight(line)));
    }
    const std::string_view key = trim(line.substr(0, delim));
    auto value = readValue(line.substr(delim + 1), reader);
    if (!value) {
      // A bad value fails the whole parse, and nothing read so far is returned.
      return std::unexpected(value.error());
    }
    (current ? file.sections_[*current] : file.unnamed_).Set(key, std::move(*value));
  }
  return file;
}

const Section* File::Find(std::string_view name) const {
  const auto it = byName_.find(std::string(name));
  // The pointer points into sections_, so a later Add that appends may invalidate it.
  return it == byName_.end() ? nullptr : &sections_[it->second];
}

const std::string* File::Value(const Section& section, std::string_view key) const {
  if (const std::string* v = section.Own(key)) {
    return v;
  }
  std::string_view name = section.Name();
  // For "a.b.c" this tries "a.b", then "a". The first parent that exists is searched recursively,
  // which goes on to its own parents. A missing "a.b" is skipped and does not end the search.
  for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos; dot = name.rfind('.')) {
    name = name.substr(0, dot);
    if (const Section* parent = Find(name)) {
      return Value(*parent, key);
    }
  }
  return nullptr;
}

Section& File::Add(std::string_view name) {
  // The index is taken as sections_.size() before emplace_back, so it matches the slot the new
  // section fills.
  const auto [it, added] = byName_.try_emplace(std::string(name), sections_.size());
  if (!added) {
    return sections_[it->second];
  }
  return sections_.emplace_back(std::string(name));
}

base::Result<std::string> QuoteValue(std::string_view value) {
  // The usual form first, so files keep their familiar look; the others
  // only where it would not read back.
  std::string usual;
  // The forms are chosen in this order. Newlines or backquotes need triple quotes. '#' or ';'
  // would be cut as comments in a bare value, so they get backquotes. Outer blanks would be
  // trimmed, so they get double quotes.
  if (value.find_first_of("\n`") != std::string_view::npos) {
    usual = fmt::format(R"("""{}""")", value);
  } else if (value.find_first_of("#;") != std::string_view::npos) {
    usual = fmt::format("`{}`", value);
  } else if (trim(value).size() != value.size()) {
    usual = fmt::format("\"{}\"", value);
  } else {
    usual = std::string(value);
  }
  if (readsBack(usual, value)) {
    return usual;
  }
  for (std::string form : {fmt::format("`{}`", value), fmt::format(R"("""{}""")", value),
                           fmt::format("\"{}\"", value), fmt::format("'{}'", value)}) {
    if (readsBack(form, value)) {
      return form;
    }
  }
  return base::Fail(fmt::format("value {} cannot be written to the INI file", base::Quote(value)));
}

namespace {

bool hasControl(std::string_view s) {
  // Bytes from 0x80 up pass, so UTF-8 text is allowed; the cast keeps those bytes from reading as
  // negative.
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

base::Status CheckSectionName(std::string_view name) {
  if (name.empty() || hasControl(name)) {
    return base::Fail(
        fmt::format("section name {} cannot be written to the INI file", base::Quote(name)));
  }
  return {};
}

base::Status CheckKey(std::string_view key) {
  // What reads back as this key: no delimiter, nothing that starts a
  // comment or a section, no blanks that the reader would trim.
  if (key.empty() || hasControl(key) || key.find_first_of("=:") != std::string_view::npos ||
      std::string_view("[#; \t").find(key.front()) != std::string_view::npos || key.back() == ' ' ||
      key.back() == '\t') {
    return base::Fail(fmt::format("key {} cannot be written to the INI file", base::Quote(key)));
  }
  return {};
}

base::Result<std::string> File::Write() const {
  std::string out;
  bool first = true;
  // Only named sections are written; keys in the unnamed section are dropped.
  for (const Section& s : sections_) {
    // Any failing name, key or value ends Write with an error, and the text built so far is
    // discarded.
    if (auto st = CheckSectionName(s.Name()); !st) {
      return base::Fail(st.error());
    }
    if (!first) {
      out.append("\r\n");
    }
    first = false;
    out.append("[").append(s.Name()).append("]\r\n");
    // Width is counted in bytes. With keys "a" and "port", "a" gets three spaces of padding before
    // " = ".
    std::size_t width = 0;
    for (const auto& [key, value] : s.Keys()) {
      width = std::max(width, key.size());
    }
    for (const auto& [key, value] : s.Keys()) {
      if (auto st = CheckKey(key); !st) {
        // Errors are prefixed with the section, and value errors also with the key, so the caller
        // sees where the problem lies.
        return base::Fail(fmt::format("[{}]", s.Name()), st.error());
      }
      auto written = QuoteValue(value);
      if (!written) {
        return base::Fail(fmt::format("[{}] {}", s.Name(), key), written.error());
      }
      out.append(key);
      out.append(width - key.size(), ' ');
      out.append(" = ");
      out.append(*written);
      out.append("\r\n");
    }
  }
  return out;
}

}  // namespace haldrix::config::ini
