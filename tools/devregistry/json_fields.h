// Reading request bodies the way the agent's JSON decoder does: member names
// match case-insensitively (an exact match wins), null stands for "not given",
// and a member of the wrong type is a decode error with a Go-like text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"

namespace devreg::json_fields {

using nlohmann::json;

// The member with that name, or null when absent or JSON null.
const json* find(const json& obj, std::string_view name);

// The first member whose name is none of known (case-insensitively).
std::optional<std::string> unknownMember(const json& obj,
                                         std::initializer_list<std::string_view> known);

ApiError decodeError(std::string text);
ApiError typeError(std::string_view field, std::string_view goType, const json& got);

Outcome<std::string> getString(const json& obj, std::string_view name);
Outcome<int64_t> getInt(const json& obj, std::string_view name);
Outcome<bool> getBool(const json& obj, std::string_view name);
// nullopt when absent or null.
Outcome<std::optional<std::vector<std::string>>> getStrings(const json& obj, std::string_view name);
// A duration given as Go duration text or as a number of nanoseconds.
Outcome<int64_t> getDuration(const json& obj, std::string_view name);

}  // namespace devreg::json_fields
