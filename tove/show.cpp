#include "show.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

namespace tove {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view wrapper_open = "<tove_messages>\n";
constexpr std::string_view wrapper_close = "</tove_messages>";

// Messages are shown to the agent as markup; escaping keeps a body or sender
// from closing its element or the wrapper and speaking as something else.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string escape_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') {
            out += "&quot;";
        } else {
            out += escape_text(std::string_view{&c, 1});
        }
    }
    return out;
}

// One message as it stands in additionalContext. Each starts with '<' and
// ends with a line end, so no UTF-8 sequence, whole or broken, spans two of
// them: the JSON text of the whole context is the JSON texts of its parts
// put together, and each part can be measured alone.
std::string element(const Message& message) {
    std::string out = fmt::format("<message from=\"{}\"", escape_attribute(message.from));
    if (message.omitted_bytes != 0) {
        out += fmt::format(" omitted_bytes=\"{}\"", message.omitted_bytes);
    }
    out += '>';
    out += escape_text(message.body);
    out += "</message>\n";
    return out;
}

// Bodies are stored as given; bytes that are not UTF-8 reach the host as
// U+FFFD rather than as invalid JSON.
std::string json_text(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The bytes `text` takes inside a JSON string: its escaped form, no quotes.
std::size_t json_size(std::string text) { return json_text(OrderedJson(std::move(text))).size() - 2; }

}  // namespace

std::size_t message_room() { return check_budget_bytes - json_size(std::string{wrapper_open}.append(wrapper_close)); }

std::size_t shown_size(const Message& message) { return json_size(element(message)); }

std::string render(const std::vector<Message>& messages, const std::optional<std::string>& event_name) {
    std::string context{wrapper_open};
    for (const auto& message : messages) {
        context += element(message);
    }
    context += wrapper_close;

    OrderedJson specific = OrderedJson::object();
    if (event_name) {
        specific["hookEventName"] = *event_name;
    }
    specific["additionalContext"] = std::move(context);
    OrderedJson output = OrderedJson::object();
    output["hookSpecificOutput"] = std::move(specific);
    return json_text(output) + "\n";
}

}  // namespace tove
