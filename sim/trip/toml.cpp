#include "sim/trip/toml.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim::toml {

Value Value::string(std::string s, int line) {
  Value v;
  v.type_ = Type::String;
  v.table_.reset();
  v.string_ = std::move(s);
  v.line_ = line;
  return v;
}

Value Value::integer(int64_t i, int line) {
  Value v;
  v.type_ = Type::Integer;
  v.table_.reset();
  v.integer_ = i;
  v.line_ = line;
  return v;
}

Value Value::floating(double d, int line) {
  Value v;
  v.type_ = Type::Float;
  v.table_.reset();
  v.float_ = d;
  v.line_ = line;
  return v;
}

Value Value::boolean(bool b, int line) {
  Value v;
  v.type_ = Type::Boolean;
  v.table_.reset();
  v.bool_ = b;
  v.line_ = line;
  return v;
}

Value Value::array(int line) {
  Value v;
  v.type_ = Type::List;
  v.table_.reset();
  v.array_ = std::make_shared<Array>();
  v.line_ = line;
  return v;
}

Value Value::table(int line) {
  Value v;
  v.line_ = line;
  return v;
}

const Value *Value::find(std::string_view key) const {
  if (type_ != Type::Map) return nullptr;
  auto it = table_->find(key);
  return it == table_->end() ? nullptr : &it->second;
}

const char *Value::type_name(Type t) {
  switch (t) {
    case Type::String: return "a string";
    case Type::Integer: return "an integer";
    case Type::Float: return "a number";
    case Type::Boolean: return "a boolean";
    case Type::List: return "an array";
    case Type::Map: return "a table";
  }
  return "?";
}

namespace {

constexpr int kMaxDepth = 64;  // nesting of arrays and inline tables

class Parser {
 public:
  Parser(std::string_view text, std::string_view source) : s_(text), source_(source) {}

  Value run() {
    Value root = Value::table(1);
    root.defined = true;
    Value *current = &root;
    while (true) {
      skip_blank_lines();
      if (at_end()) break;
      if (peek() == '[') {
        current = header(root);
      } else {
        key_value(*current);
      }
      end_of_line();
    }
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string &what) const {
    std::ostringstream os;
    os << source_ << ':' << line_ << ':' << (pos_ - line_start_ + 1) << ": " << what;
    throw Error(os.str());
  }

  bool at_end() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void skip_spaces() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }
  void skip_comment() {
    if (peek() == '#') {
      while (!at_end() && peek() != '\n') {
        char c = peek();
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') || c == 0x7F)
          fail("control character in comment");
        advance();
      }
    }
  }
  void skip_blank_lines() {
    while (true) {
      skip_spaces();
      skip_comment();
      if (peek() == '\r' && peek(1) == '\n') advance();
      if (peek() == '\n') {
        advance();
        continue;
      }
      return;
    }
  }
  // Whitespace, comments and newlines inside an array.
  void skip_array_space() {
    while (true) {
      skip_spaces();
      skip_comment();
      if (peek() == '\r' && peek(1) == '\n') advance();
      if (peek() == '\n') {
        advance();
        continue;
      }
      return;
    }
  }
  void end_of_line() {
    skip_spaces();
    skip_comment();
    if (at_end()) return;
    if (peek() == '\r' && peek(1) == '\n') advance();
    if (peek() != '\n') fail(std::string("unexpected '") + peek() + "' after value");
    advance();
  }

  static bool bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }

  std::string simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    std::string k;
    while (!at_end() && bare_key_char(peek())) {
      k += peek();
      advance();
    }
    if (k.empty()) fail(at_end() || peek() == '\n' ? "expected a key" : std::string("unexpected '") + peek() + "' where a key belongs");
    return k;
  }

  std::vector<std::string> dotted_key() {
    std::vector<std::string> parts;
    while (true) {
      skip_spaces();
      parts.push_back(simple_key());
      skip_spaces();
      if (peek() != '.') return parts;
      advance();
    }
  }

  static std::string joined(const std::vector<std::string> &parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < parts.size(); ++i) {
      if (i) out += '.';
      out += parts[i];
    }
    return out;
  }

  // Walks to (creating) the table that the first n parts of a key name, from `t`.
  // Arrays of tables resolve to their last element, as a header path does.
  Value *descend(Value *t, const std::vector<std::string> &parts, size_t n, bool from_header) {
    for (size_t i = 0; i < n; ++i) {
      auto &tbl = t->as_table();
      auto it = tbl.find(parts[i]);
      if (it == tbl.end()) {
        Value sub = Value::table(line_);
        sub.defined = !from_header;  // a dotted key defines its intermediate tables
        it = tbl.emplace(parts[i], std::move(sub)).first;
      }
      Value *next = &it->second;
      if (next->is_array() && next->table_array) {
        next = &next->as_array().back();
      } else if (!next->is_table()) {
        fail("key '" + joined(parts, i + 1) + "' is already " + next->type_name() + ", not a table");
      } else if (next->sealed) {
        fail("table '" + joined(parts, i + 1) + "' was written inline and cannot be extended");
      }
      t = next;
    }
    return t;
  }

  Value *header(Value &root) {
    advance();  // '['
    bool array = peek() == '[';
    if (array) advance();
    auto parts = dotted_key();
    if (peek() != ']') fail("expected ']' to close the table header");
    advance();
    if (array) {
      if (peek() != ']') fail("expected ']]' to close the array-of-tables header");
      advance();
    }
    Value *parent = descend(&root, parts, parts.size() - 1, true);
    auto &tbl = parent->as_table();
    const std::string &last = parts.back();
    auto it = tbl.find(last);
    if (array) {
      if (it == tbl.end()) {
        Value arr = Value::array(line_);
        arr.table_array = true;
        it = tbl.emplace(last, std::move(arr)).first;
      } else if (!(it->second.is_array() && it->second.table_array)) {
        fail("'" + joined(parts, parts.size()) + "' is already " + it->second.type_name() +
             ", not an array of tables");
      }
      Value elem = Value::table(line_);
      elem.defined = true;
      it->second.as_array().push_back(std::move(elem));
      return &it->second.as_array().back();
    }
    if (it == tbl.end()) {
      Value sub = Value::table(line_);
      sub.defined = true;
      it = tbl.emplace(last, std::move(sub)).first;
      return &it->second;
    }
    Value &existing = it->second;
    if (!existing.is_table() || existing.sealed)
      fail("'" + joined(parts, parts.size()) + "' is already defined as " + existing.type_name());
    if (existing.defined) fail("table '" + joined(parts, parts.size()) + "' is defined twice");
    existing.defined = true;
    return &existing;
  }

  void key_value(Value &table) {
    int line = line_;
    size_t key_pos = pos_, key_line_start = line_start_;
    auto parts = dotted_key();
    if (peek() != '=') fail("expected '=' after key '" + joined(parts, parts.size()) + "'");
    advance();
    skip_spaces();
    Value v = value(0);
    Value *parent = descend(&table, parts, parts.size() - 1, false);
    auto &tbl = parent->as_table();
    if (tbl.count(parts.back())) {
      line_ = line;
      pos_ = key_pos;
      line_start_ = key_line_start;
      fail("key '" + joined(parts, parts.size()) + "' is defined twice");
    }
    tbl.emplace(parts.back(), std::move(v));
  }

  Value value(int depth) {
    if (depth > kMaxDepth) fail("arrays or inline tables nested too deeply");
    int line = line_;
    char c = peek();
    if (at_end() || c == '\n' || c == '\r' || c == '#') fail("expected a value");
    if (c == '"') {
      if (peek(1) == '"' && peek(2) == '"') fail("multi-line strings are not supported");
      return Value::string(basic_string(), line);
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') fail("multi-line strings are not supported");
      return Value::string(literal_string(), line);
    }
    if (c == '[') return array(depth);
    if (c == '{') return inline_table(depth);
    if (s_.substr(pos_, 4) == "true" && !bare_key_char(peek(4))) {
      for (int i = 0; i < 4; ++i) advance();
      return Value::boolean(true, line);
    }
    if (s_.substr(pos_, 5) == "false" && !bare_key_char(peek(5))) {
      for (int i = 0; i < 5; ++i) advance();
      return Value::boolean(false, line);
    }
    return number();
  }

  Value array(int depth) {
    Value arr = Value::array(line_);
    advance();  // '['
    while (true) {
      skip_array_space();
      if (at_end()) fail("unterminated array");
      if (peek() == ']') {
        advance();
        return arr;
      }
      arr.as_array().push_back(value(depth + 1));
      skip_array_space();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return arr;
      }
      fail(at_end() ? "unterminated array" : "expected ',' or ']' in array");
    }
  }

  Value inline_table(int depth) {
    Value t = Value::table(line_);
    t.defined = true;
    advance();  // '{'
    skip_spaces();
    if (peek() == '}') {
      advance();
      t.sealed = true;
      return t;
    }
    while (true) {
      skip_spaces();
      if (at_end() || peek() == '\n') fail("inline table must stay on one line");
      int line = line_;
      auto parts = dotted_key();
      if (peek() != '=') fail("expected '=' after key '" + joined(parts, parts.size()) + "'");
      advance();
      skip_spaces();
      Value v = value(depth + 1);
      Value *parent = descend(&t, parts, parts.size() - 1, false);
      if (parent->as_table().count(parts.back())) {
        line_ = line;
        fail("key '" + joined(parts, parts.size()) + "' is defined twice");
      }
      parent->as_table().emplace(parts.back(), std::move(v));
      skip_spaces();
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        t.sealed = true;
        return t;
      }
      fail("expected ',' or '}' in inline table");
    }
  }

  static void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string basic_string() {
    advance();  // '"'
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n') fail("unterminated string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        fail("control character in string");
      if (c != '\\') {
        out += c;
        advance();
        continue;
      }
      advance();
      char e = peek();
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          int digits = e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (int i = 0; i < digits; ++i) {
            advance();
            char h = peek();
            int d = (h >= '0' && h <= '9') ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) fail("bad \\u escape in string");
            cp = cp * 16 + static_cast<uint32_t>(d);
          }
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("escape is not a Unicode scalar value");
          append_utf8(out, cp);
          break;
        }
        default: fail(std::string("unknown escape '\\") + (e ? std::string(1, e) : std::string()) + "' in string");
      }
      advance();
    }
  }

  std::string literal_string() {
    advance();  // '\''
    std::string out;
    while (true) {
      if (at_end() || peek() == '\n') fail("unterminated string");
      char c = peek();
      if (c == '\'') {
        advance();
        return out;
      }
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
        fail("control character in string");
      out += c;
      advance();
    }
  }

  Value number() {
    int line = line_;
    size_t start = pos_;
    std::string tok;
    while (!at_end()) {
      char c = peek();
      if (bare_key_char(c) || c == '+' || c == '.') {
        tok += c;
        advance();
      } else {
        break;
      }
    }
    if (tok.empty()) fail(std::string("unexpected '") + peek() + "' where a value belongs");
    auto bad = [&](const std::string &why) {
      pos_ = start;
      fail("'" + tok + "' is not a valid value" + (why.empty() ? "" : ": " + why));
    };
    // Special floats.
    std::string_view body = tok;
    bool neg = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body.remove_prefix(1);
    }
    if (body == "inf") return Value::floating(neg ? -INFINITY : INFINITY, line);
    if (body == "nan") return Value::floating(NAN, line);
    // Underscores only between digits.
    std::string clean;
    for (size_t i = 0; i < tok.size(); ++i) {
      if (tok[i] == '_') {
        bool ok = i > 0 && i + 1 < tok.size() && std::isxdigit(static_cast<unsigned char>(tok[i - 1])) &&
                  std::isxdigit(static_cast<unsigned char>(tok[i + 1]));
        if (!ok) bad("misplaced '_'");
        continue;
      }
      clean += tok[i];
    }
    std::string_view c = clean;
    std::string_view digits = c;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) bad("");
    errno = 0;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o' || digits[1] == 'b')) {
      if (digits.size() != c.size()) bad("a sign is not allowed on hexadecimal, octal or binary");
      int base = digits[1] == 'x' ? 16 : digits[1] == 'o' ? 8 : 2;
      std::string d(digits.substr(2));
      char *end = nullptr;
      unsigned long long v = std::strtoull(d.c_str(), &end, base);
      if (d.empty() || *end || d[0] == '-' || d[0] == '+') bad("");
      if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX)) bad("out of range");
      return Value::integer(static_cast<int64_t>(v), line);
    }
    bool is_float = clean.find_first_of(".eE") != std::string::npos;
    for (char ch : digits) {
      if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '.' || ch == 'e' || ch == 'E' ||
            ch == '+' || ch == '-'))
        bad("");
    }
    if (digits.size() > 1 && digits[0] == '0' && std::isdigit(static_cast<unsigned char>(digits[1])))
      bad("leading zeros are not allowed");
    if (!is_float) {
      char *end = nullptr;
      long long v = std::strtoll(clean.c_str(), &end, 10);
      if (*end) bad("");
      if (errno == ERANGE) bad("out of range");
      return Value::integer(v, line);
    }
    // A float needs digits on both sides of its point.
    size_t dot = digits.find('.');
    if (dot != std::string_view::npos) {
      if (dot == 0 || dot + 1 >= digits.size() || !std::isdigit(static_cast<unsigned char>(digits[dot + 1])))
        bad("a decimal point needs digits on both sides");
    }
    char *end = nullptr;
    double v = std::strtod(clean.c_str(), &end);
    if (*end) bad("");
    if (errno == ERANGE && std::isinf(v)) bad("out of range");
    return Value::floating(v, line);
  }

  std::string_view s_;
  std::string source_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
};

}  // namespace

Value parse(std::string_view text, std::string_view source) {
  return Parser(text, source).run();
}

Value parse_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(path + ": cannot open file");
  std::ostringstream os;
  os << in.rdbuf();
  return parse(os.str(), path);
}

}  // namespace sim::toml
