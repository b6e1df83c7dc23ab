/*
 * Cuts a UTF-8 pattern string into tokens one code point at a time. Each token holds its type, the
 * byte offset where it starts, and its value as a view into the input, so the input must outlive
 * the tokens. The list always ends with an end token at input.size(). A malformed escape, name or
 * regexp becomes an invalid_character token covering only its leading character, and tokenizing
 * resumes right after it.
 */
#include "url/pattern_tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velmora::url {
namespace {

struct CodePoint {
    UChar32 value;
    // Byte offset just past the decoded code point.
    std::size_t next;
};

CodePoint decode_at(std::string_view input, std::size_t i) {
    int32_t offset = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(input.data(), offset, static_cast<int32_t>(input.size()), c);
    return {c, static_cast<std::size_t>(offset)};
}

// A name's first code point must be '$', '_' or ID_Start; later ones may also be ID_Continue, ZWNJ
// or ZWJ.
bool is_name_code_point(UChar32 c, bool first) {
    if (c == '$' || c == '_') {
        return true;
    }
    if (first) {
        return u_hasBinaryProperty(c, UCHAR_ID_START) != 0;
    }
    return c == 0x200C || c == 0x200D || u_hasBinaryProperty(c, UCHAR_ID_CONTINUE) != 0;
}

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view input) : in_(input) {}

    std::vector<PatternToken> run() {
        while (index_ < in_.size()) {
            const CodePoint c = decode_at(in_, index_);
            switch (c.value) {
                case '*':
                    add(PatternTokenType::asterisk, c.next, index_);
                    break;
                case '+':
                case '?':
                    add(PatternTokenType::other_modifier, c.next, index_);
                    break;
                case '\\':
                    escape(c.next);
                    break;
                case '{':
                    add(PatternTokenType::open, c.next, index_);
                    break;
                case '}':
                    add(PatternTokenType::close, c.next, index_);
                    break;
                case ':':
                    name(c.next);
                    break;
                case '(':
                    regexp(c.next);
                    break;
                default:
                    add(PatternTokenType::character, c.next, index_);
                    break;
            }
        }
        // The end token's value is empty and its offset is the input length.
        tokens_.push_back({PatternTokenType::end, in_.size(), {}});
        return std::move(tokens_);
    }

  private:
    // Adds a token whose value runs from value_start to value_end and moves on to next.
    void add(PatternTokenType type, std::size_t next, std::size_t value_start,
             std::size_t value_end) {
        // The token's offset is always where its leading character starts, even when the value
        // begins later, as with names, escapes and regexps.
        tokens_.push_back({type, index_, in_.substr(value_start, value_end - value_start)});
        index_ = next;
    }
    void add(PatternTokenType type, std::size_t next, std::size_t value_start) {
        add(type, next, value_start, next);
    }
    // Covers only the character at index_ and resumes right after it, so for ":" followed by a
    // non-name character, that character is tokenized next.
    void error(std::size_t next) { add(PatternTokenType::invalid_character, next, index_); }

    void escape(std::size_t next) {
        if (next >= in_.size()) {
            error(next);
            return;
        }
        const CodePoint escaped = decode_at(in_, next);
        // The value is the escaped code point alone, without the backslash.
        add(PatternTokenType::escaped_character, escaped.next, next);
    }

    void name(std::size_t next) {
        std::size_t position = next;
        while (position < in_.size()) {
            const CodePoint c = decode_at(in_, position);
            if (!is_name_code_point(c.value, position == next)) {
                break;
            }
            position = c.next;
        }
        // A ':' with no name code point after it is an invalid character.
        if (position == next) {
            error(next);
            return;
        }
        add(PatternTokenType::name, position, next, position);
    }

    // Scans bytes: non-ASCII bytes and a leading '?' are rejected, a backslash must escape an
    // ASCII byte, and a nested '(' must be followed by '?'. An empty or unclosed group is invalid.
    // The value excludes the outer parentheses, so "(a(?:b))" gives "a(?:b)".
    void regexp(std::size_t next) {
        std::size_t position = next;
        int depth = 1;
        while (position < in_.size()) {
            const auto c = static_cast<unsigned char>(in_[position]);
            if (c >= 0x80 || (position == next && c == '?')) {
                error(next);
                return;
            }
            if (c == '\\') {
                if (position + 1 >= in_.size() ||
                    static_cast<unsigned char>(in_[position + 1]) >= 0x80) {
                    error(next);
                    return;
                }
                position += 2;
                continue;
            }
            if (c == ')') {
                if (--depth == 0) {
                    ++position;
                    break;
                }
            } else if (c == '(') {
                ++depth;
                if (position + 1 >= in_.size() || in_[position + 1] != '?') {
                    error(next);
                    return;
                }
            }
            ++position;
        }
        if (depth != 0 || position - next - 1 == 0) {
            error(next);
            return;
        }
        add(PatternTokenType::regexp, position, next, position - 1);
    }

    std::string_view in_;
    std::size_t index_ = 0;
    std::vector<PatternToken> tokens_;
};

}  // namespace

std::vector<PatternToken> tokenize_pattern(std::string_view input) {
    return Tokenizer(input).run();
}

}  // namespace velmora::url
