/*
 * Turns the registry's JSON answers into plain values. Parsing reports failure as nullopt, and one
 * entry with a bad key, value or number rejects the whole list, so callers do not get a partial
 * one. Entry values pass through the base64 decoder on the way into their record.
 */
#include "registry/store/kv_codec.h"

#include <nlohmann/json.hpp>

namespace registry {
namespace {

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// An absent or null member counts as 0; a negative, fractional or non-numeric one gives nullopt.
std::optional<uint64_t> unsignedMember(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return uint64_t{0};
  if (!it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  // Padded base64 comes in groups of four. Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding only at the very end, and at most two characters of it.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      // A digit after padding is malformed, as in "TW=E".
      if (pad > 0) return std::nullopt;
      d[k] = base64Digit(c);
      if (d[k] < 0) return std::nullopt;
    }
    // Four 6-bit digits form 24 bits, that is three bytes. "TWE=" has digits 19, 22, 4 and a
    // padding 0, giving 0x4D6100; with one padding character the last byte is dropped, leaving
    // "Ma".
    uint32_t v = (d[0] << 18) | (d[1] << 12) | (d[2] << 6) | d[3];
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::optional<std::vector<KvRecord>> parseKvList(std::string_view json) {
  // The last argument turns exceptions off, so malformed text yields a discarded value to test
  // for.
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<KvRecord> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (!item.is_object()) return std::nullopt;
    KvRecord r;
    auto key = item.find("Key");
    if (key == item.end() || !key->is_string()) return std::nullopt;
    r.key = key->get<std::string>();
    // A missing or null value leaves r.value empty, so the record does not tell either from an
    // empty text.
    if (auto v = item.find("Value"); v != item.end() && !v->is_null()) {
      if (!v->is_string()) return std::nullopt;
      auto bytes = decodeBase64(v->get_ref<const std::string&>());
      if (!bytes) return std::nullopt;
      r.value = std::move(*bytes);
    }
    if (auto s = item.find("Session"); s != item.end() && s->is_string()) {
      r.session = s->get<std::string>();
    }
    auto flags = unsignedMember(item, "Flags");
    auto index = unsignedMember(item, "ModifyIndex");
    if (!flags || !index) return std::nullopt;
    r.flags = *flags;
    r.modifyIndex = *index;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> parseSessionId(std::string_view json) {
  auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto id = doc.find("ID");
  if (id == doc.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace registry
