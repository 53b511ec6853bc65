/*
 * Decides between Spanish and the default language from the locale settings, where the first
 * non-empty one settles it.
 */
#include "language.hpp"

#include <cstdlib>

namespace orva::installer {

bool speaks_spanish(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* setting : {lc_all, lc_messages, lang}) {
        if (!setting || !*setting) continue;
        std::string_view locale(setting);
        if (!locale.starts_with("es")) return false;
        // The character after "es" must end the language code: "es_MX.UTF-8" passes, "est" does
        // not.
        return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@';
    }
    return false;
}

bool system_speaks_spanish() {
    return speaks_spanish(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
}

}  // namespace orva::installer
