// The YAML and Python checks.
//
// Each check examines one file, resolves the old-style platform values it
// finds into the new device tokens and puts at most one text on its queue:
// a header line with the file's path, then one suggestion per line. Both run
// on worker threads under the per-file guard, so they keep all their state in
// locals and only read the module's tables and patterns.
#include "abstract.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavro::migrate {
namespace {

// --- texts of the messages --------------------------------------------------
constexpr const char* LINE_BREAK = "\n";
constexpr const char* LOAD_FAILURE = ": Could not load yaml file";
constexpr const char* CANDIDATE_SEPARATOR = " or ";
constexpr const char* ARROW = " -> ";

// YAML check: documents it reads and the default OS of a device without one.
constexpr const char* GROUPS_KEY = "groups";
constexpr const char* PLATFORMS_KEY = "platforms";
constexpr const char* DEVICES_KEY = "devices";
constexpr const char* OS_KEY = "os";
constexpr const char* PLATFORM_KEY = "platform";
constexpr const char* MODEL_KEY = "model";
constexpr const char* UNKNOWN_OS = "unknown_os";

// Python check.
constexpr const char* QUOTE_CHARACTERS = "\"'";
constexpr const char* PLATFORM_NAME_GROUP = "platform_name";
constexpr const char* NOTE_PID = "\n      or platform -> pid";
constexpr const char* NOTE_SUBMODEL = "\n      or platform -> submodel";
constexpr const char* NOTE_MODEL = "\n      or platform -> model";
constexpr const char* VARIABLE_REFS_NOTE =
    "    Please ensure references to platform are being assigned/compared with correct variable values";
constexpr const char* PARDEL_NOTE =
    "    os='pardel', platform='ap' has been updated to os='orkane', platform='kes7k', model='q7200ap'";

// Keys of a token map.
constexpr const char* TOKEN_PLATFORM = "platform";
constexpr const char* TOKEN_MODEL = "model";
constexpr const char* TOKEN_SUBMODEL = "submodel";
constexpr const char* TOKEN_PID = "pid";
constexpr const char* TOKEN_UNKNOWN = "unknown";

// --- shared helpers -----------------------------------------------------------


bool is_mapping(const py::handle& value) {
    return PyDict_Check(value.ptr());
}

bool is_sequence(const py::handle& value) {
    return PyList_Check(value.ptr());
}

bool has_token(const py::object& tokens, const char* kind) {
    return tokens.contains(kind);
}

// A Python error of the ordinary `Exception` family; interrupts and exit
// requests are left to propagate.
bool is_ordinary_error(const py::error_already_set& error) {
    return error.matches(PyExc_Exception);
}

// Tokens are resolved through the module attribute, looked up per call.
py::object resolve(const py::handle& value) {
    return G["compute_tokens"](value);
}

// A token map's platform differs from the value it came from; a list of
// candidates always differs from a single text.
bool platform_differs(const py::object& tokens, const py::handle& value) {
    py::object platform = tokens[TOKEN_PLATFORM];
    return is_sequence(platform) || platform.not_equal(value);
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            joined += separator;
        }
        joined += parts[i];
    }
    return joined;
}

// A platform name, or candidate names in their order joined with " or ".
std::string platform_text(const py::object& platform) {
    if (!is_sequence(platform)) {
        return kavro::str(platform);
    }
    std::vector<std::string> names;
    for (const py::handle& name : platform) {
        names.push_back(kavro::str(name));
    }
    return join(names, CANDIDATE_SEPARATOR);
}

// The header line, the entries one per line, and a final line break.
std::string suggestion_message(const py::object& file_path, const std::vector<std::string>& entries) {
    return kavro::str(file_path) + HEADER_END + join(entries, LINE_BREAK) + LINE_BREAK;
}

void put_suggestions(const py::object& msg_queue, const py::object& file_path,
                     const std::vector<std::string>& entries) {
    if (!entries.empty()) {
        msg_queue.attr("put")(kavro::text(suggestion_message(file_path, entries)));
    }
}

// --- YAML check -------------------------------------------------------------

// The framework loader first; when it fails, PyYAML's safe loader from the
// start of the file, since the framework loader may have consumed part or all
// of the stream before failing. Nothing when the fallback fails as well.
std::optional<py::object> load_with_fallback(const py::object& stream) {
    try {
        return G["Loader"]().attr("load")(stream);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_error(error)) {
            throw;
        }
    }
    try {
        stream.attr("seek")(0);
        py::object yaml = G["yaml"];
        return yaml.attr("load")(stream, "Loader"_a = yaml.attr("SafeLoader"));
    } catch (py::error_already_set& error) {
        if (!is_ordinary_error(error)) {
            throw;
        }
    }
    return std::nullopt;
}

// The loaded document, or nothing when the file cannot be opened or loaded.
std::optional<py::object> load_yaml_document(const py::object& file_path) {
    try {
        return kavro::with_text_file(file_path, load_with_fallback);
    } catch (py::error_already_set& error) {
        if (!is_ordinary_error(error)) {
            throw;
        }
        return std::nullopt;
    }
}

// `mapping.get(key, default)`, for an entry that may be absent.
py::object entry_of(const py::object& mapping, const char* key, const py::object& fallback) {
    return mapping.attr("get")(key, fallback);
}

// A group's platforms are resolved as they stand: there is no OS to filter
// candidates by.
void check_group_platform(const std::string& group, const py::handle& value, std::vector<std::string>& problems) {
    py::object tokens = resolve(value);
    std::string prefix = INDENT + std::string("groups.") + group + ".platforms: ";
    if (has_token(tokens, TOKEN_PLATFORM)) {
        if (platform_differs(tokens, value)) {
            problems.push_back(prefix + kavro::str(value) + ARROW + platform_text(tokens[TOKEN_PLATFORM]));
        }
    } else if (has_token(tokens, TOKEN_UNKNOWN)) {
        problems.push_back(prefix + "Please ensure \"" + kavro::str(value) + "\" is a valid platform");
    }
}

void walk_groups(const py::object& document, std::vector<std::string>& problems) {
    py::object groups = entry_of(document, GROUPS_KEY, py::dict());
    if (!is_mapping(groups)) {
        return;
    }
    for (const auto& [name, entry] : py::reinterpret_borrow<py::dict>(groups)) {
        std::string group = kavro::str(name);
        if (!is_mapping(entry)) {
            throw py::type_error("group " + group + " is not a mapping");
        }
        py::object platforms = entry_of(py::reinterpret_borrow<py::object>(entry), PLATFORMS_KEY, py::list());
        if (!is_sequence(platforms)) {
            continue;
        }
        for (const py::handle& value : platforms) {
            check_group_platform(group, value, problems);
        }
    }
}

// Candidate platforms of a model that the device's OS actually has; an OS
// without an entry in the hierarchy has none.
std::vector<std::string> candidates_for_os(const py::object& candidates, const py::object& os) {
    py::object platforms_of_os = G["TOKEN_HIERARCHY"].attr("get")(os, py::dict());
    std::vector<std::string> kept;
    for (const py::handle& candidate : candidates) {
        if (platforms_of_os.contains(candidate)) {
            kept.push_back(kavro::str(candidate));
        }
    }
    return kept;
}

// Test a: the new platform after the OS filter. When nothing is left, the
// value is treated as unknown from here on, so only the review line follows.
py::object check_device_platform(const std::string& prefix, const py::object& value, const py::object& os,
                                 py::object tokens, std::vector<std::string>& problems) {
    if (!has_token(tokens, TOKEN_PLATFORM) || !platform_differs(tokens, value)) {
        return tokens;
    }
    py::object platform = tokens[TOKEN_PLATFORM];
    std::string new_platform = is_sequence(platform) ? join(candidates_for_os(platform, os), CANDIDATE_SEPARATOR)
                                                     : kavro::str(platform);
    if (!new_platform.empty()) {
        problems.push_back(prefix + "platform: " + kavro::str(value) + ARROW + new_platform);
        return tokens;
    }
    py::dict unknown;
    unknown[TOKEN_UNKNOWN] = value;
    return unknown;
}

// Tests b to e: each runs whatever the others found.
void check_device_tokens(const std::string& prefix, const py::object& device, const py::object& os,
                         const py::object& tokens, std::vector<std::string>& problems) {
    if (has_token(tokens, TOKEN_MODEL)) {
        py::object existing = entry_of(device, MODEL_KEY, py::none());
        std::string model = kavro::str(tokens[TOKEN_MODEL]);
        if (py::bool_(existing)) {
            problems.push_back(prefix + "model: " + kavro::str(existing) + ARROW + model);
        } else {
            problems.push_back(prefix + "model: " + model);
        }
    }
    if (has_token(tokens, TOKEN_SUBMODEL)) {
        problems.push_back(prefix + "model: " + kavro::str(tokens[TOKEN_SUBMODEL]));
    }
    if (has_token(tokens, TOKEN_PID)) {
        problems.push_back(prefix + "pid: " + kavro::str(tokens[TOKEN_PID]));
    }
    if (has_token(tokens, TOKEN_UNKNOWN)) {
        problems.push_back(prefix + "platform: Please ensure \"" + kavro::str(tokens[TOKEN_UNKNOWN]) +
                           "\" is a valid " + kavro::str(os) + " platform");
    }
}

void check_device(const std::string& name, const py::object& device, std::vector<std::string>& problems) {
    py::object os = entry_of(device, OS_KEY, py::str(UNKNOWN_OS));
    py::object value = entry_of(device, PLATFORM_KEY, py::none());
    if (!py::bool_(value)) {
        return;
    }
    std::string prefix = INDENT + std::string("devices.") + name + ".";
    py::object tokens = check_device_platform(prefix, value, os, resolve(value), problems);
    check_device_tokens(prefix, device, os, tokens, problems);
}

void walk_devices(const py::object& document, std::vector<std::string>& problems) {
    py::object devices = entry_of(document, DEVICES_KEY, py::dict());
    if (!is_mapping(devices)) {
        return;
    }
    for (const auto& [name, entry] : py::reinterpret_borrow<py::dict>(devices)) {
        if (is_mapping(entry)) {
            check_device(kavro::str(name), py::reinterpret_borrow<py::object>(entry), problems);
        }
    }
}

py::object check_yaml(const py::object& /*self*/, const py::object& file_path, const py::object& msg_queue) {
    std::optional<py::object> loaded = load_yaml_document(file_path);
    if (!loaded) {
        msg_queue.attr("put")(kavro::text(kavro::str(file_path) + LOAD_FAILURE));
        return py::none();
    }
    py::object document = is_mapping(*loaded) ? *loaded : py::dict();

    std::vector<std::string> problems;
    walk_groups(document, problems);
    walk_devices(document, problems);
    put_suggestions(msg_queue, file_path, problems);
    return py::none();
}

// --- Python check -------------------------------------------------------------

struct PythonFindings {
    std::vector<std::string> suggestions;
    bool var_platform_refs = false;
    bool refs_pardel = false;
};

bool is_quoted(const std::string& name) {
    return !name.empty() && (name.front() == '"' || name.front() == '\'');
}

// The note on other tokens that the quoted name also carries; the first that
// applies wins.
const char* token_note(const py::object& tokens) {
    if (has_token(tokens, TOKEN_PID)) {
        return NOTE_PID;
    }
    if (has_token(tokens, TOKEN_SUBMODEL)) {
        return NOTE_SUBMODEL;
    }
    if (has_token(tokens, TOKEN_MODEL)) {
        return NOTE_MODEL;
    }
    return "";
}

// A quoted platform name: its new platform, and a review line when it
// resolves to nothing known.
void check_quoted_platform(const std::string& line_prefix, const py::object& quoted, PythonFindings& found) {
    py::object value = quoted.attr("strip")(QUOTE_CHARACTERS);
    py::object tokens = resolve(value);
    if (has_token(tokens, TOKEN_PLATFORM) && platform_differs(tokens, value)) {
        found.suggestions.push_back(line_prefix + kavro::str(value) + ARROW +
                                    platform_text(tokens[TOKEN_PLATFORM]) + token_note(tokens));
    }
    if (has_token(tokens, TOKEN_UNKNOWN)) {
        found.suggestions.push_back(line_prefix + "Please ensure \"" + kavro::str(tokens[TOKEN_UNKNOWN]) +
                                    "\" is a valid platform");
    }
}

void check_python_line(long number, const py::object& line, PythonFindings& found) {
    std::string line_prefix = INDENT + std::string("line ") + std::to_string(number) + ": ";
    for (const py::handle& match : G["PYTHON_PLATFORM_MATCH"].attr("finditer")(line)) {
        py::object name = match.attr("group")(PLATFORM_NAME_GROUP);
        std::string text = kavro::str(name);
        if (is_quoted(text)) {
            check_quoted_platform(line_prefix, name, found);
        } else if (text != "True" && text != "False") {
            found.var_platform_refs = true;
        }
    }
    if (!G["PYTHON_PARDEL_MATCH"].attr("search")(line).is_none()) {
        found.refs_pardel = true;
    }
}

py::object check_python(const py::object& /*self*/, const py::object& file_path, const py::object& msg_queue) {
    // Universal newlines: a line ends at LF, CR LF or a lone CR, as the
    // patcher counts them.
    py::object lines = kavro::read_lines(file_path);

    PythonFindings found;
    long number = 0;
    for (const py::handle& line : lines) {
        check_python_line(++number, py::reinterpret_borrow<py::object>(line), found);
    }
    if (found.var_platform_refs) {
        found.suggestions.push_back(VARIABLE_REFS_NOTE);
    }
    if (found.refs_pardel) {
        found.suggestions.push_back(PARDEL_NOTE);
    }
    put_suggestions(msg_queue, file_path, found.suggestions);
    return py::none();
}

}  // namespace

py::object check_yaml_function() {
    return kavro::function("check_yaml", &check_yaml, py::arg("self"), py::arg("file_path"), py::arg("msg_queue"));
}

py::object check_python_function() {
    return kavro::function("check_python", &check_python, py::arg("self"), py::arg("file_path"),
                           py::arg("msg_queue"));
}

}  // namespace kavro::migrate
