#pragma once
#include <string>
#include <string_view>

namespace utils {
// Rewrites "<", ">" and "&" in JSON text as \u003c, \u003e and \u0026, as the envelope, the
// extension status record and the pushed events require. Outside strings JSON never holds
// these characters, so the rewrite only touches string contents.
std::string JsonHtmlEscape(std::string_view json);
}  // namespace utils
