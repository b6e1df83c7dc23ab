/*
 * Splits a constructor string into per-component pattern strings by running a state machine over
 * the tokens from tokenize_pattern. run walks the tokens, skips everything inside "{...}" groups
 * and calls step, which watches for delimiters such as ':', "//", '@', '/', '?' and '#' to move
 * between states. change_state saves the text from component_start_ up to the current token as the
 * component being left, and fills in components that the jump implies are empty. Some states
 * rewind to the component start and rescan under a new state once a later token settles what the
 * text was. Components never reached stay nullopt, except the port, which becomes "" when a
 * hostname exists.
 */
#include "url/pattern_constructor.hpp"

#include <vector>

#include "url/pattern_tokenizer.hpp"

namespace velmora::url {
namespace {

using Component = UrlPattern::Component;
using Type = PatternTokenType;

// init lasts until a protocol ':' is found; authority only looks ahead and owns no component.
enum class State : std::uint8_t {
    init,
    protocol,
    authority,
    username,
    password,
    hostname,
    port,
    pathname,
    search,
    hash,
    done,
};

// init, authority and done own no component, so nothing is saved when leaving them.
std::optional<Component> component_of(State state) {
    switch (state) {
        case State::protocol:
            return Component::protocol;
        case State::username:
            return Component::username;
        case State::password:
            return Component::password;
        case State::hostname:
            return Component::hostname;
        case State::port:
            return Component::port;
        case State::pathname:
            return Component::pathname;
        case State::search:
            return Component::search;
        case State::hash:
            return Component::hash;
        default:
            return std::nullopt;
    }
}

class ConstructorParser {
  public:
    // Keeps only a reference to the callback, so it must outlive the parser;
    // split_constructor_string keeps it alive for the whole run.
    ConstructorParser(std::string_view input, const std::function<bool(std::string_view)>& special)
        : in_(input), tokens_(tokenize_pattern(input)), protocol_is_special_(special) {}

    ComponentStrings run();

  private:
    // An index past the end returns the final end token, so lookahead such as index_ + 2 needs no
    // bounds check; the tokenizer always adds that end token.
    const PatternToken& token(std::size_t index) const {
        return index < tokens_.size() ? tokens_[index] : tokens_.back();
    }
    // A single-character token counts as plain if it is a literal, escaped or invalid character,
    // so "\:" acts as ':' here.
    bool is_plain(std::size_t index, char value) const {
        const PatternToken& t = token(index);
        if (t.value.size() != 1 || t.value[0] != value) {
            return false;
        }
        return t.type == Type::character || t.type == Type::escaped_character ||
               t.type == Type::invalid_character;
    }
    // A plain '?' always starts the search. A modifier '?' does too, unless it follows a name,
    // regexp, close or asterisk token, where it modifies that token instead; at index 0 it always
    // starts the search.
    bool is_search_prefix() const {
        if (is_plain(index_, '?')) {
            return true;
        }
        if (token(index_).value != "?" || index_ == 0) {
            return token(index_).value == "?";
        }
        const Type previous = token(index_ - 1).type;
        return previous != Type::name && previous != Type::regexp && previous != Type::close &&
               previous != Type::asterisk;
    }
    bool is_hash_prefix() const { return is_plain(index_, '#'); }
    bool is_pathname_start() const { return is_plain(index_, '/'); }
    bool has(Component c) const { return result_[static_cast<std::size_t>(c)].has_value(); }
    void set(Component c, std::string value) {
        result_[static_cast<std::size_t>(c)] = std::move(value);
    }

    // Slices the raw input from the start token's byte offset to the current token's byte offset,
    // so escapes stay as written.
    std::string component_string() const {
        const std::size_t begin = token(component_start_).index;
        return std::string(in_.substr(begin, token(index_).index - begin));
    }
    // increment_ is zeroed so run's `index_ += increment_` rescans from the start token instead of
    // skipping it.
    void rewind() {
        index_ = component_start_;
        increment_ = 0;
    }
    void rewind_and_set(State state) {
        rewind();
        state_ = state;
    }
    void change_state(State next, std::size_t skip);
    void step();

    std::string_view in_;
    std::vector<PatternToken> tokens_;
    const std::function<bool(std::string_view)>& protocol_is_special_;
    ComponentStrings result_;
    // Token index where the current component's text begins.
    std::size_t component_start_ = 0;
    std::size_t index_ = 0;
    // Added to index_ by run after each step; change_state and rewind set it to 0 because they
    // have already placed index_.
    std::size_t increment_ = 1;
    int group_depth_ = 0;
    // Bracket depth in the hostname, so a ':' inside "[...]" does not start a port.
    int ipv6_depth_ = 0;
    bool special_protocol_ = false;
    State state_ = State::init;
};

// Saves the component being left, then fills implied empty components; neither happens when
// leaving init or entering done.
void ConstructorParser::change_state(State next, std::size_t skip) {
    if (const auto component = component_of(state_)) {
        set(*component, component_string());
    }
    const bool before_host = state_ == State::protocol || state_ == State::authority ||
                             state_ == State::username || state_ == State::password;
    const bool before_path = before_host || state_ == State::hostname || state_ == State::port;
    if (state_ != State::init && next != State::done) {
        if (before_host &&
            (next == State::port || next == State::pathname || next == State::search ||
             next == State::hash) &&
            !has(Component::hostname)) {
            set(Component::hostname, "");
        }
        // Jumping to search or hash before any pathname gives "/" for special protocols and ""
        // otherwise.
        if (before_path && (next == State::search || next == State::hash) &&
            !has(Component::pathname)) {
            set(Component::pathname, special_protocol_ ? "/" : "");
        }
        if ((before_path || state_ == State::pathname) && next == State::hash &&
            !has(Component::search)) {
            set(Component::search, "");
        }
    }
    state_ = next;
    // skip counts the delimiter tokens consumed, so ':' followed by "//" skips 3 and the next
    // component starts after them.
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
}

void ConstructorParser::step() {
    switch (state_) {
        case State::init:
            // The first plain ':' shows a protocol is present, so scanning restarts from token 0
            // as the protocol.
            if (is_plain(index_, ':')) {
                rewind_and_set(State::protocol);
            }
            break;
        case State::protocol:
            if (is_plain(index_, ':')) {
                // Specialness is decided on the protocol text before the next branch, because a
                // special protocol reaches authority even without "//".
                special_protocol_ = protocol_is_special_(component_string());
                if (is_plain(index_ + 1, '/') && is_plain(index_ + 2, '/')) {
                    change_state(State::authority, 3);
                } else if (special_protocol_) {
                    change_state(State::authority, 1);
                } else {
                    change_state(State::pathname, 1);
                }
            }
            break;
        case State::authority:
            // A '@' means userinfo comes first, so the authority text is rescanned as username; a
            // path, search or hash delimiter means it was all hostname.
            if (is_plain(index_, '@')) {
                rewind_and_set(State::username);
            } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
                rewind_and_set(State::hostname);
            }
            break;
        case State::username:
            if (is_plain(index_, ':')) {
                change_state(State::password, 1);
            } else if (is_plain(index_, '@')) {
                change_state(State::hostname, 1);
            }
            break;
        case State::password:
            if (is_plain(index_, '@')) {
                change_state(State::hostname, 1);
            }
            break;
        case State::hostname:
            if (is_plain(index_, '[')) {
                ++ipv6_depth_;
            } else if (is_plain(index_, ']')) {
                --ipv6_depth_;
            } else if (is_plain(index_, ':') && ipv6_depth_ == 0) {
                change_state(State::port, 1);
            } else if (is_pathname_start()) {
                // Skip 0 because the '/' belongs to the pathname text.
                change_state(State::pathname, 0);
            } else if (is_search_prefix()) {
                change_state(State::search, 1);
            } else if (is_hash_prefix()) {
                change_state(State::hash, 1);
            }
            break;
        case State::port:
            if (is_pathname_start()) {
                change_state(State::pathname, 0);
            } else if (is_search_prefix()) {
                change_state(State::search, 1);
            } else if (is_hash_prefix()) {
                change_state(State::hash, 1);
            }
            break;
        case State::pathname:
            if (is_search_prefix()) {
                change_state(State::search, 1);
            } else if (is_hash_prefix()) {
                change_state(State::hash, 1);
            }
            break;
        case State::search:
            if (is_hash_prefix()) {
                change_state(State::hash, 1);
            }
            break;
        case State::hash:
        case State::done:
            break;
    }
}

ComponentStrings ConstructorParser::run() {
    while (index_ < tokens_.size()) {
        increment_ = 1;
        const PatternToken& current = tokens_[index_];
        // The end token settles the cases left open by lookahead states.
        if (current.type == Type::end) {
            // No ':' was found, so the input is relative: it is rescanned from the start as hash,
            // search or pathname depending on its first token; "/foo?x" becomes pathname "/foo"
            // and search "x".
            if (state_ == State::init) {
                rewind();
                if (is_hash_prefix()) {
                    change_state(State::hash, 1);
                } else if (is_search_prefix()) {
                    change_state(State::search, 1);
                } else {
                    change_state(State::pathname, 0);
                }
                index_ += increment_;
                continue;
            }
            if (state_ == State::authority) {
                rewind_and_set(State::hostname);
                index_ += increment_;
                continue;
            }
            // Entering done saves the last component and ends the loop.
            change_state(State::done, 0);
            break;
        }
        // Tokens inside "{...}" groups are skipped, so delimiters there never split components;
        // the closing token is still passed to step.
        if (current.type == Type::open) {
            ++group_depth_;
            index_ += increment_;
            continue;
        }
        if (group_depth_ > 0) {
            if (current.type == Type::close) {
                --group_depth_;
            } else {
                index_ += increment_;
                continue;
            }
        }
        step();
        index_ += increment_;
    }
    // A hostname without an explicit port gets the empty port, not "*".
    if (has(Component::hostname) && !has(Component::port)) {
        set(Component::port, "");
    }
    return result_;
}

}  // namespace

ComponentStrings split_constructor_string(
    std::string_view input, const std::function<bool(std::string_view)>& protocol_is_special) {
    return ConstructorParser(input, protocol_is_special).run();
}

}  // namespace velmora::url
