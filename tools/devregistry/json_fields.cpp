/*
 * Reads typed fields out of JSON request bodies, with error texts worded like those of Go's
 * decoder. The getters look a member up through find(), return a zero value when it is absent or
 * null, and return a 400 error when its type does not fit. Callers therefore cannot tell a missing
 * field from a zero one, except with getStrings().
 */
#include "json_fields.h"

#include "go_duration.h"
#include "http_util.h"

namespace devreg::json_fields {
namespace {

const char* jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    // Takes in the integer, unsigned and floating-point types, which JSON itself does not
    // distinguish.
    default:
      return "number";
  }
}

}  // namespace

const json* find(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  const json* hit = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // An exact match ends the search and beats an earlier one that differs in case: looking for
    // "Name" in {"name":1,"Name":2} gives 2. Without an exact match the first such member counts.
    if (it.key() == name) {
      hit = &it.value();
      break;
    }
    if (!hit && iequals(it.key(), name)) hit = &it.value();
  }
  return hit && !hit->is_null() ? hit : nullptr;
}

// Returns the first member whose name matches none of the known ones, ignoring case as find()
// does.
std::optional<std::string> unknownMember(const json& obj,
                                         std::initializer_list<std::string_view> known) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool ok = false;
    for (auto k : known) ok = ok || iequals(it.key(), k);
    if (!ok) return it.key();
  }
  return std::nullopt;
}

ApiError decodeError(std::string text) {
  return ApiError{400, "Request decode failed: " + text};
}

ApiError typeError(std::string_view field, std::string_view goType, const json& got) {
  return decodeError("json: cannot unmarshal " + std::string(jsonKind(got)) + " into Go value " +
                     std::string(field) + " of type " + std::string(goType));
}

Outcome<std::string> getString(const json& obj, std::string_view name) {
  const json* v = find(obj, name);
  if (!v) return std::string{};
  if (!v->is_string()) return typeError(name, "string", *v);
  return v->get<std::string>();
}

Outcome<int64_t> getInt(const json& obj, std::string_view name) {
  const json* v = find(obj, name);
  if (!v) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  // A float passes only when it has no fractional part: 5.0 reads as 5, while 5.5 is a type error.
  if (v->is_number_float() && v->get<double>() == static_cast<double>(v->get<int64_t>())) {
    return v->get<int64_t>();
  }
  return typeError(name, "int", *v);
}

Outcome<bool> getBool(const json& obj, std::string_view name) {
  const json* v = find(obj, name);
  if (!v) return false;
  if (!v->is_boolean()) return typeError(name, "bool", *v);
  return v->get<bool>();
}

Outcome<std::optional<std::vector<std::string>>> getStrings(const json& obj,
                                                            std::string_view name) {
  const json* v = find(obj, name);
  // The empty optional marks an absent list, as opposed to the present but empty vector that []
  // gives.
  if (!v) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return typeError(name, "[]string", *v);
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return typeError(name, "string", item);
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

Outcome<int64_t> getDuration(const json& obj, std::string_view name) {
  const json* v = find(obj, name);
  if (!v) return int64_t{0};
  // Bare numbers are nanoseconds already, and a float loses its fraction. Text goes through the
  // duration parser, so "15s" gives 15000000000.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (!v->is_string()) return typeError(name, "time.Duration", *v);
  const std::string text = v->get<std::string>();
  // Handled here because the parser rejects empty text, while an empty field counts as zero.
  if (text.empty()) return int64_t{0};
  std::string err;
  auto d = parseGoDuration(text, &err);
  if (!d) return decodeError(err);
  return *d;
}

}  // namespace devreg::json_fields
