// The language the installer speaks: Spanish when the system's locale for messages is Spanish,
// English otherwise.
#pragma once

#include <string_view>

#include "messages.hpp"

namespace orva::installer {

/// Whether the locale for messages is Spanish: the first of LC_ALL, LC_MESSAGES and LANG that is
/// set and not empty names it ("es", "es_ES.UTF-8", "es_MX@euro"); none set is English.
bool speaks_spanish(const char* lc_all, const char* lc_messages, const char* lang);

/// The same for this process's environment.
bool system_speaks_spanish();

/// The text in Spanish or in English.
constexpr std::string_view in_language(const text::InstallerText& text, bool spanish) {
    return spanish ? text.spanish : text.english;
}

}  // namespace orva::installer
