// Shared-secret checks for callers: a token compared in constant time, as
// it comes in an "Authorization: Bearer <token>" header or in the "__AUTH"
// metadata entry of a binary call.
#pragma once

#include <string_view>

namespace base {

// True when `a` and `b` are equal. The time taken depends only on their
// lengths, not on where they first differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// True when `presented` carries `token`: either "Bearer <token>" (the
// scheme in any letter case, as the HTTP doors pass the header on) or the
// token itself. An empty `token` matches nothing.
bool carriesToken(std::string_view presented, std::string_view token);

}  // namespace base
