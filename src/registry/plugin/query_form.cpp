#include "registry/plugin/query_form.h"

#include "registry/store/url_encoding.h"

namespace registry {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool unescapeQueryComponent(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

QueryForm parseQueryForm(std::string_view text) {
  QueryForm form;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    const std::string_view rawKey = piece.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string key, value;
    if (!unescapeQueryComponent(rawKey, key) || !unescapeQueryComponent(rawValue, value)) continue;
    form[std::move(key)].push_back(std::move(value));
  }
  return form;
}

std::string encodeQueryForm(const QueryForm& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string escapedKey = escapeQueryComponent(key);
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      out += escapeQueryComponent(value);
    }
  }
  return out;
}

std::string mergeFigures(std::string_view text,
                         const std::vector<std::pair<std::string, std::string>>& figures) {
  QueryForm form = parseQueryForm(text);
  for (const auto& [key, value] : figures) form[key] = {value};
  return encodeQueryForm(form);
}

}  // namespace registry
