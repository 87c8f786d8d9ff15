// How names and link targets, which are bytes, are shown to people and to
// programs: quoted for one-record-per-line listings, and as JSON strings.
#pragma once

#include <string>
#include <string_view>

namespace torvel::pack {

// Length of the UTF-8 sequence at the start of `s`, or 0 when it is not a
// valid one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence(std::string_view s);
bool valid_utf8(std::string_view s);

// `s` unchanged, unless it holds a control byte, a double quote, a backslash,
// a byte that is not part of valid UTF-8 or, with `space_too`, a space: then
// in double quotes with C escapes (\" \\ \a \b \t \n \v \f \r, \ooo for any
// other such byte), as git quotes paths.
std::string quote_for_line(std::string_view s, bool space_too = false);

// A JSON string literal. Valid UTF-8 passes through as itself; each byte of an
// invalid sequence becomes U+FFFD, so callers add the raw bytes in base64.
std::string json_string(std::string_view s);

// A JSON member "key": "value", plus "key_base64" with the raw bytes when
// the value is not valid UTF-8.
std::string json_member(std::string_view key, std::string_view value);

// Standard base64 (RFC 4648) with padding.
std::string base64(std::string_view bytes);

// The line for `list` and `pack -v` usage notes, for --help.
inline constexpr std::string_view QUOTING_NOTE =
    "A name or link target that holds a control character, a double quote, a\n"
    "backslash or bytes that are not UTF-8 (or, for a target, a space) is shown in\n"
    "double quotes with C escapes: \\\" \\\\ \\t \\n and so on, \\ooo (octal) for other bytes.";

}  // namespace torvel::pack
