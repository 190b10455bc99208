#pragma once
// The hook event: a JSON object of which tove needs two members. Hosts may
// send events of any size, so it is read in one pass through a fixed buffer
// that keeps nothing but those two members: no tree, no copy of the text.

#include <optional>
#include <string>

namespace tove {

struct EventFields {
    bool blank = false;      // nothing but white space
    bool is_object = false;  // false: the text is not one well-formed JSON object
    std::optional<std::string> session_id;
    bool session_not_a_string = false;  // a session_id member of another type
    std::optional<std::string> hook_event_name;
};

// The top-level session_id and hook_event_name of the event read from `fd` to
// its end (std::system_error when reading fails). As when an object is
// read whole, a member given twice counts by its last value. Nesting deeper
// than a fixed limit counts as not well formed, so no input can exhaust the
// stack; bytes inside strings are taken as they are (tove compares and stores
// them, the JSON it prints replaces ill-formed UTF-8).
EventFields read_event_fields(int fd);

}  // namespace tove
