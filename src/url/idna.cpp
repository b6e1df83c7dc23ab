/*
 * Converts a domain to ASCII with ICU's UTS #46 processing, as the URL host parser needs. A
 * lenient and a strict UIDNA object, the strict one adding STD3 rules, are opened once and shared.
 * domain_to_ascii runs nameToASCII, growing its buffer once on overflow. It then filters ICU's
 * error bits: hyphen errors are always ignored, and length errors outside strict mode. A result
 * holding an "xn--" label is decoded back to make sure no label decodes to that prefix.
 */
#include "url/idna.hpp"

#include <unicode/uidna.h>

#include <memory>

namespace velmora::url {
namespace {

struct IdnaCloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaHandle = std::unique_ptr<UIDNA, IdnaCloser>;

// Returns null when ICU cannot open the object. domain_to_ascii then reports IDNA as unavailable.
IdnaHandle open_idna(bool be_strict) {
    std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
    if (be_strict) {
        options |= UIDNA_USE_STD3_RULES;
    }
    UErrorCode status = U_ZERO_ERROR;
    IdnaHandle idna(uidna_openUTS46(options, &status));
    if (U_FAILURE(status)) {
        return nullptr;
    }
    return idna;
}

// A UIDNA object is safe to share between threads once opened.
const UIDNA* idna_for(bool be_strict) {
    // Function-local statics are initialised once, even across threads. An open failure stays for
    // the life of the process.
    static const IdnaHandle lenient = open_idna(false);
    static const IdnaHandle strict = open_idna(true);
    return be_strict ? strict.get() : lenient.get();
}

// ICU always checks hyphens and DNS lengths; the URL Standard turns both off.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
// ICU takes 32-bit lengths; no real domain comes near this.
constexpr std::size_t kMaxDomainBytes = std::size_t{1} << 24;

constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

bool has_punycode_label(std::string_view domain) {
    std::size_t start = 0;
    while (start <= domain.size()) {
        // Case-sensitive and only at a label start: "a.xn--b" matches, "axn--b" does not.
        if (domain.compare(start, 4, "xn--") == 0) {
            return true;
        }
        const std::size_t dot = domain.find('.', start);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return false;
}

// With CheckHyphens off a label must still not decode to something starting with
// "xn--"; ICU 72 predates that rule.
bool decodes_to_punycode_prefix(const UIDNA* idna, std::string_view ascii) {
    // Sized at four bytes per input byte plus 16, with no retry. Any ICU failure, overflow
    // included, returns true, so the domain is refused.
    std::string unicode(ascii.size() * 4 + 16, '\0');
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToUnicodeUTF8(
        idna, ascii.data(), static_cast<int32_t>(ascii.size()), unicode.data(),
        static_cast<int32_t>(unicode.size()), &info, &status);
    if (U_FAILURE(status)) {
        return true;
    }
    unicode.resize(static_cast<std::size_t>(length));
    return has_punycode_label(unicode);
}

}  // namespace

tl::expected<std::string, ParseError> domain_to_ascii(std::string_view domain, bool be_strict) {
    if (domain.size() > kMaxDomainBytes) {
        return tl::unexpected(ParseError{"domain too long"});
    }
    const UIDNA* idna = idna_for(be_strict);
    if (idna == nullptr) {
        return tl::unexpected(ParseError{"IDNA processing is unavailable"});
    }
    // First guess: twice the input plus 16, so a 10-byte domain starts with 36 bytes.
    std::string result(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(
            idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
            static_cast<int32_t>(result.size()), &info, &status);
        // On overflow ICU reports the needed length, and the second attempt uses it. A second
        // overflow leaves the loop with the generic failure.
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            result.resize(static_cast<std::size_t>(length));
            continue;
        }
        if (U_FAILURE(status)) {
            return tl::unexpected(ParseError{"IDNA processing failed"});
        }
        std::uint32_t ignored = kHyphenErrors;
        if (!be_strict) {
            ignored |= kLengthErrors;
        }
        if ((info.errors & ~ignored) != 0) {
            return tl::unexpected(ParseError{"invalid internationalised domain name"});
        }
        result.resize(static_cast<std::size_t>(length));
        // An empty result is refused even when no error bit remains.
        if (result.empty()) {
            return tl::unexpected(ParseError{"domain is empty after IDNA processing"});
        }
        // The cheap scan runs first, so the decode back to Unicode happens only when some label
        // starts with "xn--".
        if (has_punycode_label(result) && decodes_to_punycode_prefix(idna, result)) {
            return tl::unexpected(ParseError{"label decodes to a Punycode prefix"});
        }
        return result;
    }
    return tl::unexpected(ParseError{"IDNA processing failed"});
}

}  // namespace velmora::url
