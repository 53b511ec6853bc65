/*
 * Turns a failed load into words and then into a complete HTML page in English or Spanish.
 * `failure_page_html` is where it comes together: it picks the words for the language, builds the
 * sentence from the kind, site and reason, and passes heading, sentence and hint to
 * `error_page_with_hint`. The texts stay plain until that last step, which escapes them. The
 * English certificate reasons also serve as keys for finding their Spanish counterparts.
 */
#include "engine/page_errors.hpp"

#include <utility>

namespace orva::desktop {

// Several flags may be set at once and the first match decides: bad identity and expired together
// (2 + 8 = 10) give the "different site" reason. No flags at all give the last one.
// `spanish_reason` looks these texts up word for word, so a change here must be made there too.
std::string certificate_error_reason(std::uint32_t tls_flags) {
    if (tls_flags & tls_flag::kBadIdentity) return "its security certificate belongs to a different site";
    if (tls_flags & tls_flag::kExpired) return "its security certificate has expired";
    if (tls_flags & tls_flag::kRevoked) return "its security certificate was withdrawn";
    return "its security certificate is not trusted";
}

std::string certificate_error_sentence(std::string_view site, std::string_view reason) {
    // The site goes in unescaped; a caller that puts the sentence into HTML must escape it, as the
    // page builder below does.
    std::string out(site.empty() ? std::string_view("This site") : site);
    out += " could not prove who it is: ";
    out += reason;
    out += ".";
    return out;
}

std::optional<std::string> load_failure_text(LoadFailure failure) {
    switch (failure) {
        case LoadFailure::Cancelled:
        case LoadFailure::Certificate: return std::nullopt;
        case LoadFailure::TimedOut: return "The site took too long to answer.";
        case LoadFailure::Offline: return "This computer is not connected to the internet.";
        case LoadFailure::NameNotFound: return "No site with that name was found.";
        case LoadFailure::Unreachable:
            return "The site could not be reached: its name has no address, or it did not answer.";
        // Leaves the switch for the general sentence below, which also serves a value outside the
        // listed kinds.
        case LoadFailure::Other: break;
    }
    return "The page could not be opened. If this keeps happening, the name may not exist or encrypted DNS may be "
           "blocked on this network.";
}

namespace {

// Works one character at a time, so the ampersands it writes are not escaped again within a call.
// Text that is already escaped would have its ampersands escaped a second time, so each text
// should pass through once. The bytes of accented UTF-8 letters match none of the cases and stay
// as they are.
std::string escape_html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string error_page_with_hint(std::string_view heading, std::string_view sentence, std::string_view hint,
                                 PageLanguage language = PageLanguage::English) {
    // Goes into the page's `lang` attribute, so it must match the language of the texts passed in.
    // The page's policy allows inline styles and nothing else, so a script or an outside image
    // added to this page would not load. An empty hint leaves its paragraph out.
    std::string lang = language == PageLanguage::Spanish ? "es" : "en";
    return "<!doctype html><html lang=\"" + lang + "\"><head><meta charset=\"utf-8\"><title>" + escape_html(heading) +
           "</title><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
           "'unsafe-inline'\"><style>body{font:16px sans-serif;margin:15vh auto;max-width:36em;padding:0 1em;"
           "color:#1e293b}h1{font-size:1.3em}</style></head><body><h1>" +
           escape_html(heading) + "</h1><p id=\"reason\">" + escape_html(sentence) + "</p>" +
           (hint.empty() ? std::string() : "<p id=\"hint\">" + escape_html(hint) + "</p>") + "</body></html>";
}

/// The words of the failure pages in one language.
struct FailureWords {
    std::string_view stopped_heading;
    std::string_view stopped_hint;
    std::string_view failed_heading;
    std::string_view wait_hint;
    std::string_view check_hint;
};

// Filled in by position, and all the fields have the same type, so the compiler would not notice
// two texts in the wrong order. The Spanish set below must keep the same order.
constexpr FailureWords kEnglish{
    "This site was stopped",
    "Orva does not open a site that cannot prove who it is. If you typed the address, check it; otherwise try again "
    "later.",
    "This page could not be opened",
    "Try again in a moment with Reload (F5).",
    "Check the address and this computer's connection, then try again with Reload (F5).",
};

constexpr FailureWords kSpanish{
    "Se detuvo este sitio",
    "Orva no abre un sitio que no puede demostrar quién es. Si escribiste la dirección, revísala; si no, inténtalo "
    "más tarde.",
    "No se pudo abrir esta página",
    "Inténtalo de nuevo en un momento con Recargar (F5).",
    "Revisa la dirección y la conexión de este ordenador y vuelve a intentarlo con Recargar (F5).",
};

/// The Spanish of a refused certificate's reason; another text stays as it is.
std::string_view spanish_reason(std::string_view reason) {
    static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
        {"its security certificate belongs to a different site", "su certificado de seguridad pertenece a otro sitio"},
        {"its security certificate has expired", "su certificado de seguridad ha caducado"},
        {"its security certificate was withdrawn", "su certificado de seguridad fue retirado"},
        {"its security certificate is not trusted", "su certificado de seguridad no es de confianza"},
    };
    // The whole text must match. An unmatched reason comes back as a view of the caller's own
    // text, so it is valid only as long as that text; `failure_page_html` copies it at once.
    for (auto [english, spanish] : kReasons)
        if (english == reason) return spanish;
    return reason;
}

std::string spanish_load_failure_text(LoadFailure failure) {
    switch (failure) {
        case LoadFailure::TimedOut: return "El sitio tardó demasiado en responder.";
        case LoadFailure::Offline: return "Este ordenador no está conectado a internet.";
        case LoadFailure::NameNotFound: return "No se encontró ningún sitio con ese nombre.";
        case LoadFailure::Unreachable:
            return "No se pudo llegar al sitio: su nombre no tiene dirección o no respondió.";
        // Here every kind without its own sentence gets the general one, whereas
        // `load_failure_text` returns none for Cancelled and Certificate.
        default: break;
    }
    return "No se pudo abrir la página. Si sigue pasando, puede que el nombre no exista o que el DNS cifrado esté "
           "bloqueado en esta red.";
}

}  // namespace

std::string error_page_html(std::string_view heading, std::string_view sentence) {
    return error_page_with_hint(heading, sentence, "");
}

std::string failure_page_html(const PageFailure& failure, PageLanguage language) {
    bool spanish = language == PageLanguage::Spanish;
    const FailureWords& words = spanish ? kSpanish : kEnglish;
    // Handled first because it has its own heading and hint, and because `load_failure_text` has
    // no sentence for it. In Spanish, "example.com" with an expired certificate reads "example.com
    // no pudo demostrar quién es: su certificado de seguridad ha caducado."
    if (failure.kind == LoadFailure::Certificate) {
        std::string sentence = spanish
                                   ? (failure.site.empty() ? std::string("Este sitio") : failure.site) +
                                         " no pudo demostrar quién es: " + std::string(spanish_reason(failure.reason)) +
                                         "."
                                   : certificate_error_sentence(failure.site, failure.reason);
        return error_page_with_hint(words.stopped_heading, sentence, words.stopped_hint, language);
    }
    // The reason the engine gives is its English text for the kind; in Spanish the kind says it.
    std::string sentence = spanish                  ? spanish_load_failure_text(failure.kind)
                           : failure.reason.empty() ? load_failure_text(failure.kind).value_or("")
                                                    : failure.reason;
    // Waiting is suggested only after a timeout; the other kinds that get this far point to the
    // address and the connection.
    std::string_view hint = failure.kind == LoadFailure::TimedOut ? words.wait_hint : words.check_hint;
    return error_page_with_hint(words.failed_heading, sentence, hint, language);
}

}  // namespace orva::desktop
