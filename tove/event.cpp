/*
 * Pulls two top-level string members out of a JSON object in a single forward pass, checking the
 * syntax of the rest without storing it. scan() starts object(), which reaches nested data through
 * value() and array(); each leaves at_ just past what it accepted, and a false return travels
 * straight up to scan(), which then drains the input. Every refill happens in more() and
 * overwrites the buffer, so no pointer into it may be used across a call to more().
 */
#include "event.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "files.hpp"

namespace tove {
namespace {

// The outermost object has depth 0, so 512 nested containers are accepted and a 513th is refused.
constexpr int max_depth = 512;

// Reads the event through a fixed buffer, so memory stays the same whatever
// its size: holding a large event whole costs more in fresh pages than
// scanning it does.
class Scanner {
public:
    explicit Scanner(int fd) : fd_(fd) {}

    EventFields scan() {
        EventFields out;
        skip_space();
        if (!more()) {
            out.blank = true;
            return out;
        }
        // When object() fails, members stored before the error stay in `out`.
        if (*at_ == '{' && object(0, &out)) {
            skip_space();
            // Only white space may follow the closing brace: `{} x` does not count as an object.
            out.is_object = !more();
        }
        // Whatever follows is read too: the host is not left writing into a
        // pipe nobody reads.
        while (more()) {
            // Marking the buffer as used up makes the next more() read again, until end of input.
            at_ = end_;
        }
        return out;
    }

private:
    // True when a byte is there to look at, reading more when needed.
    bool more() {
        if (at_ != end_) {
            return true;
        }
        if (eof_) {
            return false;
        }
        // Reached only with at_ == end_, so the refill overwrites no unread byte.
        const long n = read_some(fd_, buffer_, sizeof buffer_);
        if (n > 0) {
            at_ = buffer_;
            end_ = buffer_ + n;
            return true;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        // A failed read leaves scan() as an exception, so it is not mistaken for malformed input
        // or an early end.
        throw std::system_error(errno, std::generic_category(), "cannot read the hook event");
    }

    bool take(char c) {
        if (more() && *at_ == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void skip_space() {
        while (more() && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) {
            ++at_;
        }
    }

    // `fields` is set only for the top-level object, whose members we want.
    // Recursion through value() stops at max_depth, whatever the input.
    bool object(int depth, EventFields* fields) {  // NOLINT(misc-no-recursion)
        if (depth >= max_depth) {
            return false;
        }
        // The caller has already seen the brace, so this step needs no more().
        ++at_;  // '{'
        skip_space();
        if (take('}')) {
            return true;
        }
        std::string key;
        for (;;) {
            skip_space();
            // The loop also returns here after a comma, which is why `{"a":1,}` fails: a brace is
            // not a quote.
            if (!more() || *at_ != '"') {
                return false;
            }
            if (fields != nullptr) {
                if (!string(&key)) {
                    return false;
                }
            } else if (!string(nullptr)) {
                return false;
            }
            skip_space();
            if (!take(':')) {
                return false;
            }
            skip_space();
            if (fields != nullptr && (key == "session_id" || key == "hook_event_name")) {
                const bool is_session = key == "session_id";
                auto& slot = is_session ? fields->session_id : fields->hook_event_name;
                if (more() && *at_ == '"') {
                    // Decoded into a local first, so a string that breaks off midway leaves the
                    // slot as it was.
                    std::string text;
                    if (!string(&text)) {
                        return false;
                    }
                    slot = std::move(text);
                    if (is_session) {
                        fields->session_not_a_string = false;
                    }
                } else {
                    if (!value(depth + 1)) {
                        return false;
                    }
                    // The last duplicate wins: a session_id of "a" followed by one of 7 ends with
                    // an empty slot and session_not_a_string set.
                    slot.reset();
                    if (is_session) {
                        fields->session_not_a_string = true;
                    }
                }
            } else if (!value(depth + 1)) {
                return false;
            }
            skip_space();
            if (take('}')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    bool array(int depth) {  // NOLINT(misc-no-recursion): bounded as object() is
        if (depth >= max_depth) {
            return false;
        }
        ++at_;  // '['
        skip_space();
        if (take(']')) {
            return true;
        }
        for (;;) {
            skip_space();
            // In `[1,]` value() meets the bracket, falls through to number() and fails there.
            if (!value(depth + 1)) {
                return false;
            }
            skip_space();
            if (take(']')) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
        }
    }

    bool value(int depth) {  // NOLINT(misc-no-recursion): bounded as object() is
        if (!more()) {
            return false;
        }
        switch (*at_) {
            case '{': return object(depth, nullptr);
            case '[': return array(depth);
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        // Letters are consumed as they match and not given back, which is harmless because a
        // mismatch ends the parse. What follows the word is left to the caller: `truex` fails when
        // no comma or closer is found.
        return std::ranges::all_of(word, [this](char c) { return take(c); });
    }

    bool digits() {
        bool any = false;
        while (more() && *at_ >= '0' && *at_ <= '9') {
            ++at_;
            any = true;
        }
        return any;
    }

    bool number() {
        take('-');
        // For `01` this accepts the zero and stops; the caller then finds a 1 where a comma or
        // closer must be.
        if (take('0')) {
            // No leading zeros.
        } else if (!digits()) {
            return false;
        }
        // At least one digit must follow the point, so `1.` fails.
        if (take('.') && !digits()) {
            return false;
        }
        if (more() && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        return true;
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    bool hex4(std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < 4; ++i) {
            // Checked for each digit, since an escape may straddle two reads.
            if (!more()) {
                return false;
            }
            const int digit = hex_digit(*at_++);
            if (digit < 0) {
                return false;
            }
            out = (out << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Expects no surrogates and nothing above 0x10FFFF, which string() ensures. 0x20AC takes the
    // third branch and gives E2 82 AC.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // A string starting at '"'; decoded into `out` unless it is null.
    bool string(std::string* out) {
        ++at_;  // '"'
        if (out != nullptr) {
            out->clear();
        }
        for (;;) {
            if (!more()) {
                return false;
            }
            const char* start = at_;
            // The cast matters where char is signed: bytes from 0x80 up would otherwise compare
            // below 0x20 and be refused as control characters. They are copied as they come, with
            // no UTF-8 check.
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) {
                ++at_;
            }
            if (out != nullptr) {
                // The run must be saved before the next more(), whose refill would overwrite the
                // bytes `start` points to.
                out->append(start, at_);
            }
            if (at_ == end_) {
                continue;  // the buffer ended inside the string
            }
            if (static_cast<unsigned char>(*at_) < 0x20) {
                return false;
            }
            if (*at_++ == '"') {
                return true;
            }
            if (!more()) {
                return false;
            }
            const char escape = *at_++;
            char plain = 0;
            switch (escape) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        std::uint32_t low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xdc00 || low > 0xdfff) {
                            return false;
                        }
                        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                        // 0x1F600.
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        // A low surrogate with no high one before it stands for no character.
                        return false;
                    }
                    if (out != nullptr) {
                        append_utf8(*out, cp);
                    }
                    continue;
                }
                default: return false;
            }
            if (out != nullptr) {
                *out += plain;
            }
        }
    }

    int fd_;
    char buffer_[65536];
    // Both pointers start equal, so the first more() reads.
    const char* at_ = buffer_;
    const char* end_ = buffer_;
    bool eof_ = false;
};

}  // namespace

// The scanner reads ahead in blocks and is then discarded, so a second call on the same descriptor
// would not see this event again.
EventFields read_event_fields(int fd) { return Scanner{fd}.scan(); }

}  // namespace tove
