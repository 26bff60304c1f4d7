/*
 * Walks the line from left to right with one position, pos_, which only moves forward. parse()
 * drives the walk: string() reads keys and quoted values, bare_value() reads numbers and literals,
 * and the first mismatch ends it with nothing. Nested objects and arrays are turned down, since
 * neither reader accepts them.
 */
#include "flat_json.h"

namespace {

class FlatJsonParser {
 public:
  explicit FlatJsonParser(const std::string& text) : text_(text) {}

  std::optional<std::map<std::string, std::string>> parse() {
    std::map<std::string, std::string> object;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (take('}')) return at_end() ? std::optional(object) : std::nullopt;
    for (;;) {
      skip_space();
      auto key = string();
      if (!key) return std::nullopt;
      skip_space();
      if (!take(':')) return std::nullopt;
      skip_space();
      std::optional<std::string> value = peek() == '"' ? string() : bare_value();
      if (!value) return std::nullopt;
      // A repeated key keeps its last value.
      object[*key] = *value;
      skip_space();
      // A comma must be followed by another key, so {"a":1,} fails when string() meets the brace.
      if (take(',')) continue;
      if (take('}')) break;
      return std::nullopt;
    }
    return at_end() ? std::optional(object) : std::nullopt;
  }

 private:
  // The null character stands for the end of the text, so take() fails there for any punctuation
  // mark.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // Four hex digits reach at most 0xFFFF, so three bytes are enough. For 0xE9, the top bits give
  // 0xC3 and the low six bits (0x29) give 0xA9.
  static void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (pos_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;  // raw control characters are not JSON
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      // After a backslash that ends the text, this reads the string's terminating null, which the
      // default case rejects.
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return std::nullopt;
          const unsigned code = static_cast<unsigned>(std::stoul(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          append_utf8(out, code);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> bare_value() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ' ') ++pos_;
    const std::string word = text_.substr(start, pos_ - start);
    if (word == "true" || word == "false" || word == "null") return word;
    // Must come before strtod: for {"a":} the word is empty, and end would rest on its null as if
    // a number had been read.
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    (void)std::strtod(word.c_str(), &end);  // only whether the whole word reads as a number
    if (*end != '\0') return std::nullopt;
    return word;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parse_flat_json(const std::string& line) {
  return FlatJsonParser(line).parse();
}
