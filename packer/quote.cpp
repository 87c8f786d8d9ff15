/*
 * Checks UTF-8 and renders byte strings for people and for JSON. utf8_sequence measures one
 * sequence, and valid_utf8, quote_for_line and json_string all walk their input with it, so they
 * agree on what is valid. quote_for_line leaves plain names bare and otherwise quotes them with C
 * escapes. json_string replaces invalid bytes, and json_member then adds a base64 copy of the raw
 * value.
 */
#include "packer/quote.h"

#include <fmt/format.h>

namespace torvel::pack {

size_t utf8_sequence(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (c < 0xc2) return 0;              // a continuation byte, or an overlong 2-byte form
    if (c < 0xe0) len = 2;
    else if (c < 0xf0) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;  // overlong
        if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c < 0xf5) {
        len = 4;
        if (c == 0xf0) lo = 0x90;  // overlong
        if (c == 0xf4) hi = 0x8f;  // past U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range; later bytes need only be continuation bytes of
    // the form 10xxxxxx. A sequence cut short by the end of the string, such as a lone 0xe2, gives
    // 0.
    if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if ((b(i) & 0xc0) != 0x80) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    while (!s.empty()) {
        size_t n = utf8_sequence(s);
        if (n == 0) return false;
        s.remove_prefix(n);
    }
    return true;
}

namespace {

bool needs_quotes(std::string_view s, bool space_too) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || (space_too && c == ' ')) return true;
    // Invalid UTF-8 forces quoting even when no byte matched above, for example a lone 0xff.
    return !valid_utf8(s);
}

const char* c_escape(unsigned char c) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\v': return "\\v";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: return nullptr;
    }
}

}  // namespace

std::string quote_for_line(std::string_view s, bool space_too) {
    if (!needs_quotes(s, space_too)) return std::string(s);
    std::string out = "\"";
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        size_t n = utf8_sequence(s);
        // Valid multi-byte sequences are copied whole. n is 1 for an ASCII byte and 0 for a byte
        // that starts no valid sequence, and each later branch steps one byte.
        if (n > 1) {
            out += s.substr(0, n);
        } else if (const char* e = c_escape(c)) {
            out += e;
            n = 1;
        } else if (n == 0 || c < 0x20 || c == 0x7f) {
            out += fmt::format("\\{:03o}", c);
            n = 1;
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s.front());
        size_t n = utf8_sequence(s);
        // Each byte of a bad sequence is replaced on its own, so two stray bytes give two U+FFFD.
        if (n == 0) {
            out += "\\ufffd";
            n = 1;
        } else if (n > 1) {
            out += s.substr(0, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
        s.remove_prefix(n);
    }
    return out + "\"";
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    // Each full group of three bytes gives four digits of six bits each.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        for (int shift : {18, 12, 6, 0}) out += digits[(v >> shift) & 63];
    }
    // One or two leftover bytes are filled out with zero bits and padded to four characters, so
    // "M" gives TQ==.
    if (size_t rest = bytes.size() - i) {
        uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += rest == 2 ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string json_member(std::string_view key, std::string_view value) {
    std::string m = "\"";
    m.append(key).append("\": ").append(json_string(value));
    // The key is appended unescaped, so it must need no JSON escaping. Only an invalid value gets
    // the extra _base64 member, because json_string passes a valid one through unchanged.
    if (!valid_utf8(value)) m.append(", \"").append(key).append("_base64\": \"").append(base64(value)).append("\"");
    return m;
}

}  // namespace torvel::pack
