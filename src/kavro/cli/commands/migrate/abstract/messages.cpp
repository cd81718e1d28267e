// The message texts of `migrate abstract`: writing and reading them.
#include "messages.hpp"

namespace kavro::migrate {
namespace {

constexpr const char* LINE_BREAK = "\n";
constexpr const char* LOAD_FAILURE = ": Could not load yaml file";
constexpr const char* CANDIDATE_SEPARATOR = " or ";
// How the header of a new `__init__.py` ends, after its directory.
constexpr const char* NEW_FILE_HEADER_END = "/__init__.py:";

// Patterns of a stripped suggestion line.
constexpr const char* PYTHON_FIX = R"(^line (?P<line_no>\d+): +(?P<find>\S+) +-> +(?P<replace>\S+)$)";
constexpr const char* PYTHON_REVIEW = R"(^line +(?P<line_no>\d+): +(?P<msg>Please ensure.*)$)";
// A declaration's fix line around its old call: what comes before the call
// and, after it, the arrow and the new call.
constexpr const char* PYTHON_DECLARATION_START = R"(^line (?P<line_no>\d+): +)";
constexpr const char* PYTHON_DECLARATION_END = R"( +-> +(?P<replace>.+)$)";
// Any suggested change of a line of a Python file, and one that offers
// several candidates.
constexpr const char* PYTHON_CHANGE = R"(^line +\d+: +.+? +-> +.+$)";
constexpr const char* PYTHON_CANDIDATES = R"(^line +\d+: +\S+ +-> +\S+(?: or \S+)+$)";
constexpr const char* YAML_FIX = R"(^(?P<path>\S+):\s+(?P<token>\S+)(\s+->\s+(?P<new>\S+))?$)";
// The check writes a reviewed value between double quotes, which the token
// keeps; whatever stands between them (blanks included) is the value. The
// value runs to the last quote before the sentence's end.
constexpr const char* YAML_REVIEW =
    R"(^(?P<path>\S+):\s+Please ensure (?P<token>".*"|\S+) is a valid (?P<platform>\S+) platform$)";
// A YAML line that asks for a review, whether or not it can be read; any
// other line with a path and a value suggests a change of that value; one
// whose new value lists candidates offers a choice.
constexpr const char* YAML_ANY_REVIEW = R"(^\S.*?:\s+Please ensure )";
constexpr const char* YAML_CHANGE = R"(^\S.*?:\s+\S)";
constexpr const char* YAML_CANDIDATES = R"(^\S+:\s+\S+\s+->\s+\S+(?: or \S+)+$)";

py::object compile_pattern(const char* pattern) {
    return G["re"].attr("compile")(pattern);
}

}  // namespace

// --- writing ------------------------------------------------------------------

Message& Message::operator<<(const py::handle& piece) {
    pieces_.append(py::str(py::reinterpret_borrow<py::object>(piece)));
    return *this;
}

Message& Message::operator<<(const char* piece) {
    pieces_.append(py::str(piece));
    return *this;
}

Message& Message::operator<<(const std::string& utf8) {
    pieces_.append(kavro::text(utf8));
    return *this;
}

py::str Message::text() const {
    return py::str("").attr("join")(pieces_);
}

std::string line_prefix(long long number) {
    return INDENT + std::string("line ") + std::to_string(number) + ": ";
}

std::string group_platforms_prefix(const std::string& group) {
    return INDENT + std::string("groups.") + group + ".platforms: ";
}

std::string device_prefix(const std::string& device) {
    return INDENT + std::string("devices.") + device + ".";
}

std::string quoted_review(const std::string& value, const std::string& what) {
    return REVIEW_OPEN + ("\"" + value + "\"") + REVIEW_MIDDLE + what;
}

std::string candidates_text(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            joined += CANDIDATE_SEPARATOR;
        }
        joined += names[i];
    }
    return joined;
}

std::string platform_text(const py::object& platform) {
    if (!is_candidate_list(platform)) {
        return kavro::str(platform);
    }
    std::vector<std::string> names;
    for (const py::handle& name : platform) {
        names.push_back(kavro::str(name));
    }
    return candidates_text(names);
}

void put_suggestions(const py::object& msg_queue, const py::handle& file_path,
                     const std::vector<std::string>& entries) {
    if (entries.empty()) {
        return;
    }
    std::string text = kavro::str(file_path) + HEADER_END;
    for (const std::string& entry : entries) {
        text += entry + LINE_BREAK;
    }
    kavro::attr(msg_queue, "put")(kavro::text(text));
}

py::str load_failure_message(const py::handle& file_path) {
    return kavro::text(kavro::str(file_path) + LOAD_FAILURE);
}

bool is_load_failure_message(const py::handle& msg) {
    return !kavro::truthy(msg.attr("__contains__")(LINE_BREAK)) &&
           kavro::truthy(msg.attr("endswith")(LOAD_FAILURE));
}

void new_file_header(Message& msg, const py::handle& directory) {
    msg << directory << NEW_FILE_HEADER_END << LINE_BREAK;
}

// --- reading ------------------------------------------------------------------

// The checks end every line with "\n" alone, so the header runs to the first
// "\n": a file name may hold other characters that the interpreter's line
// split takes for line ends (form feed, a lone CR, U+2028, ...), and cutting
// it there would name, and edit, another file. The suggestion lines are split
// the usual way.
std::pair<py::str, py::list> message_parts(const py::handle& msg) {
    py::tuple parts = msg.attr("partition")(LINE_BREAK);
    return {py::str(parts[0]), py::list(parts[2].attr("splitlines")())};
}

// The header line is the path followed by ":" (or by ": Could not load yaml
// file"), so the path runs up to the line's last ":"; a path that holds ":"
// is taken whole and never cut short into the name of another file.
py::object message_header_path(const py::handle& msg) {
    py::str header_line = message_parts(msg).first;
    py::tuple parts = header_line.attr("rpartition")(":");
    return kavro::truthy(parts[1]) ? py::object(parts[0]) : py::object(header_line);
}

// Made absolute against the working directory the walk ran in.
py::object message_file_path(const py::handle& msg) {
    return G["os"].attr("path").attr("abspath")(message_header_path(msg));
}

// Told by how the header ends: its directory, a path of the walk, may begin
// with blanks, and no suggestion line about the examined file ends so.
bool is_new_file_header(const py::handle& line) {
    return kavro::truthy(line.attr("rstrip")().attr("endswith")(NEW_FILE_HEADER_END));
}

PythonFixReader::PythonFixReader()
    : fix_pattern_(python_fix_pattern()),
      review_pattern_(python_review_pattern()),
      declaration_start_(compile_pattern(PYTHON_DECLARATION_START)),
      declaration_end_(compile_pattern(PYTHON_DECLARATION_END)),
      change_(compile_pattern(PYTHON_CHANGE)),
      candidates_(compile_pattern(PYTHON_CANDIDATES)) {}

std::optional<PythonFix> PythonFixReader::fix(const py::object& stripped) const {
    // Most fix lines hold no blank in either text: one match reads them, a
    // declaration without blanks included (the declaration pattern would
    // take the same call).
    py::object match = fix_pattern_.attr("match")(stripped);
    if (!match.is_none()) {
        return PythonFix{match.attr("group")("line_no"), match.attr("group")("find"), match.attr("group")("replace")};
    }
    py::object start = declaration_start_.attr("match")(stripped);
    if (start.is_none()) {
        return std::nullopt;
    }
    py::object call = G["PYTHON_ABSTRACT_MATCH"].attr("match")(stripped, start.attr("end")());
    if (call.is_none()) {
        return std::nullopt;
    }
    py::object end = declaration_end_.attr("match")(stripped, call.attr("end")());
    if (end.is_none()) {
        return std::nullopt;
    }
    return PythonFix{start.attr("group")("line_no"), call.attr("group")(), end.attr("group")("replace")};
}

OtherLine PythonFixReader::other(const py::object& stripped) const {
    if (!review_pattern_.attr("match")(stripped).is_none() || change_.attr("match")(stripped).is_none()) {
        return OtherLine::no_change;
    }
    return candidates_.attr("match")(stripped).is_none() ? OtherLine::unread : OtherLine::candidates;
}

YamlOtherReader::YamlOtherReader()
    : review_(compile_pattern(YAML_ANY_REVIEW)),
      change_(compile_pattern(YAML_CHANGE)),
      candidates_(compile_pattern(YAML_CANDIDATES)) {}

OtherLine YamlOtherReader::other(const py::object& stripped) const {
    if (!review_.attr("match")(stripped).is_none() || change_.attr("match")(stripped).is_none()) {
        return OtherLine::no_change;
    }
    return candidates_.attr("match")(stripped).is_none() ? OtherLine::unread : OtherLine::candidates;
}

py::object python_fix_pattern() { return compile_pattern(PYTHON_FIX); }
py::object python_review_pattern() { return compile_pattern(PYTHON_REVIEW); }
py::object yaml_fix_pattern() { return compile_pattern(YAML_FIX); }
py::object yaml_review_pattern() { return compile_pattern(YAML_REVIEW); }

}  // namespace kavro::migrate
