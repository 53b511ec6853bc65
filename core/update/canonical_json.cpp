#include "update/canonical_json.hpp"

#include <algorithm>
#include <vector>

#include "base/json_string.hpp"

namespace orva::core {
namespace {

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

void write_canonical_string(std::string_view text, Bytes& out) {
    // Text from the JSON reader is always valid UTF-8; a stray byte would be written as U+FFFD.
    append(out, json_quote(text, kCanonicalJson));
}

Status write_canonical_json(const nlohmann::json& value, Bytes& out) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: append(out, "null"); return {};
        case Type::boolean: append(out, value.get<bool>() ? "true" : "false"); return {};
        case Type::number_unsigned: append(out, std::to_string(value.get<std::uint64_t>())); return {};
        case Type::number_integer: append(out, std::to_string(value.get<std::int64_t>())); return {};
        case Type::string: write_canonical_string(value.get_ref<const std::string&>(), out); return {};
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                ORVA_TRY(write_canonical_json(element, out));
            }
            out.push_back(']');
            return {};
        }
        case Type::object: {
            std::vector<const std::string*> keys;
            for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
            std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
                return std::lexicographical_compare(a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
                    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                });
            });
            out.push_back('{');
            bool first = true;
            for (const std::string* key : keys) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical_string(*key, out);
                out.push_back(':');
                ORVA_TRY(write_canonical_json(value.at(*key), out));
            }
            out.push_back('}');
            return {};
        }
        default: return fail(CoreError::rejected("unsupported number in manifest"));
    }
}

bool json_nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace orva::core
