// A small TOML reader for trip files: tables, arrays of tables, dotted and quoted keys,
// basic and literal strings, integers, floats, booleans, arrays and inline tables, comments.
// Not supported (rejected with an error naming the line): multi-line strings, dates and
// times. Errors say where: "trip.toml:12:7: expected '=' after key".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim::toml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value;
using Array = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Type { String, Integer, Float, Boolean, List, Map };

  Value() : type_(Type::Map), table_(std::make_shared<Table>()) {}
  static Value string(std::string s, int line);
  static Value integer(int64_t v, int line);
  static Value floating(double v, int line);
  static Value boolean(bool v, int line);
  static Value array(int line);
  static Value table(int line);

  Type type() const { return type_; }
  int line() const { return line_; }  // where the value was written, for messages
  bool is_string() const { return type_ == Type::String; }
  bool is_number() const { return type_ == Type::Integer || type_ == Type::Float; }
  bool is_integer() const { return type_ == Type::Integer; }
  bool is_bool() const { return type_ == Type::Boolean; }
  bool is_array() const { return type_ == Type::List; }
  bool is_table() const { return type_ == Type::Map; }

  const std::string &as_string() const { return string_; }
  int64_t as_integer() const { return integer_; }
  double as_number() const { return type_ == Type::Integer ? static_cast<double>(integer_) : float_; }
  bool as_bool() const { return bool_; }
  const Array &as_array() const { return *array_; }
  Array &as_array() { return *array_; }
  const Table &as_table() const { return *table_; }
  Table &as_table() { return *table_; }

  // Table lookup; nullptr when absent (or when this is not a table).
  const Value *find(std::string_view key) const;

  static const char *type_name(Type t);
  const char *type_name() const { return type_name(type_); }

  // Internal to the parser: a table defined by a header, an array of tables built from
  // [[...]] headers, or a table fixed by an inline literal.
  bool defined = false;
  bool table_array = false;
  bool sealed = false;

 private:
  Type type_;
  int line_ = 0;
  std::string string_;
  int64_t integer_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::shared_ptr<Array> array_;
  std::shared_ptr<Table> table_;
};

// Parses a whole document into its root table. `source` names it in error messages.
Value parse(std::string_view text, std::string_view source = "<toml>");
Value parse_file(const std::string &path);

}  // namespace sim::toml
