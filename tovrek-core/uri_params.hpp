#pragma once
// Cutting a URI's parameter text at ";" and its header text at "&", on demand.
// Names and values are returned as written, escapes included.
#include <optional>
#include <string_view>

namespace tovrek::core {

struct UriParam {
  std::string_view name;
  std::optional<std::string_view> value;  // absent without "="
};

struct UriHeader {
  std::string_view name;
  std::string_view value;  // empty without "="
};

class UriParamIter {
 public:
  explicit UriParamIter(std::string_view text) : rest_(text) {}
  std::optional<UriParam> next();

 private:
  std::string_view rest_;
};

class UriHeaderIter {
 public:
  explicit UriHeaderIter(std::string_view text) : rest_(text) {}
  std::optional<UriHeader> next();

 private:
  std::string_view rest_;
};

}  // namespace tovrek::core
