// Reads arbitrary texts as the other answers and messages scripts send the shell: the fill
// script's answer and the UI page's messages. Neither may fail on any text, and the message split
// must give back exactly the text it was given.
#include <cstdlib>
#include <string>
#include <string_view>

#include "visit/page_answers.hpp"

using namespace orva::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = parse_autofill_answer(text);
    if (answer != AutofillAnswer::PageChanged && text.find_first_not_of(" \t\r\n012") != std::string_view::npos)
        std::abort();

    auto parts = split_ui_message(text);
    if (parts.command.find('\n') != std::string_view::npos) std::abort();
    std::string joined(parts.command);
    if (parts.command.size() < text.size()) joined += "\n" + std::string(parts.argument);
    if (joined != text) std::abort();
    return 0;
}
