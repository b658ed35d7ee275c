#include "requests.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace parlune::agent {

bool isUuid(std::string_view name) {
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

using Json = nlohmann::json;

// Follows the parse and keeps only what the status needs: whether the top
// level is an object, and the last value of its member "status" (a string
// or, for any other kind of value, none).
class StatusReader final : public nlohmann::json_sax<Json> {
 public:
  bool topIsObject = false;
  std::optional<std::string> status;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t &) override { return other(); }
  bool binary(binary_t &) override { return other(); }
  bool string(string_t &value) override {
    if (!atStatus_) return true;
    status = value;
    atStatus_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject = true;
    other();
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    other();
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t &name) override {
    atStatus_ = depth_ == 1 && name == "status";
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

 private:
  // Any value but a string where "status" was expected replaces an earlier
  // string value of that member.
  bool other() {
    if (atStatus_) status.reset();
    atStatus_ = false;
    return true;
  }
  bool close() {
    --depth_;
    atStatus_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool atStatus_ = false;
};

}  // namespace

bool statusIsPending(std::string_view json) {
  StatusReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &reader);
  } catch (const std::exception &) {
    parsed = false;
  }
  if (!parsed || !reader.topIsObject) return true;
  return !reader.status || *reader.status == "pending";
}

}  // namespace parlune::agent
