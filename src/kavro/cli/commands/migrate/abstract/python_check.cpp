// The Python check.
//
// The check examines one Python file line by line, resolves the quoted
// platform names that it compares or assigns into the new device tokens and
// puts at most one text on its queue: a header line with the file's path,
// then one suggestion per line, and last the notes on platform values held in
// variables and on comparisons with the "pardel" OS. It runs on a worker
// thread under the per-file guard, so it keeps all its state in locals and
// only reads the module's tables and patterns.
#include "messages.hpp"

#include <string>
#include <vector>

namespace kavro::migrate {
namespace {

constexpr const char* QUOTE_CHARACTERS = "\"'";
constexpr const char* PLATFORM_NAME_GROUP = "platform_name";
constexpr const char* NOTE_PID = "\n      or platform -> pid";
constexpr const char* NOTE_SUBMODEL = "\n      or platform -> submodel";
constexpr const char* NOTE_MODEL = "\n      or platform -> model";
constexpr const char* VARIABLE_REFS_NOTE =
    "    Please ensure references to platform are being assigned/compared with correct variable values";
constexpr const char* PARDEL_NOTE =
    "    os='pardel', platform='ap' has been updated to os='orkane', platform='kes7k', model='q7200ap'";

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
void check_quoted_platform(const std::string& prefix, const py::object& quoted, PythonFindings& found) {
    py::object value = quoted.attr("strip")(QUOTE_CHARACTERS);
    py::object tokens = resolve(value);
    if (has_token(tokens, TOKEN_PLATFORM) && platform_differs(tokens, value)) {
        found.suggestions.push_back(prefix + kavro::str(value) + ARROW + platform_text(tokens[TOKEN_PLATFORM]) +
                                    token_note(tokens));
    }
    if (has_token(tokens, TOKEN_UNKNOWN)) {
        found.suggestions.push_back(prefix + quoted_review(kavro::str(tokens[TOKEN_UNKNOWN]), "platform"));
    }
}

void check_python_line(long long number, const py::object& line, PythonFindings& found) {
    std::string prefix = line_prefix(number);
    for (const py::handle& match : G["PYTHON_PLATFORM_MATCH"].attr("finditer")(line)) {
        py::object name = match.attr("group")(PLATFORM_NAME_GROUP);
        std::string text = kavro::str(name);
        if (is_quoted(text)) {
            check_quoted_platform(prefix, name, found);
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
    long long number = 0;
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

void register_python_check(kavro::ClassBuilder& cls) {
    add_guarded_check(cls, "check_python", &check_python);
}

}  // namespace kavro::migrate
