// The message texts of `migrate abstract`: how the checks write a message and
// how the run and the patcher read it back. A message is a header line, the
// examined file's path followed by ":", then one suggestion per line; the
// patcher finds the file by the header and applies the suggestion lines that
// its patterns match, so both sides of every text form live here together.
#pragma once

#include "abstract.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavro::migrate {

// --- writing ------------------------------------------------------------------

inline constexpr const char* HEADER_END = ":\n";
inline constexpr const char* INDENT = "    ";
inline constexpr const char* ARROW = " -> ";
inline constexpr const char* REVIEW_OPEN = "Please ensure ";
inline constexpr const char* REVIEW_MIDDLE = " is a valid ";

// A message built piece by piece as interpreter text, so that any path the
// walk produced (undecodable names included) passes through unchanged.
class Message {
public:
    Message& operator<<(const py::handle& piece);
    Message& operator<<(const char* piece);
    Message& operator<<(const std::string& utf8);
    py::str text() const;

private:
    py::list pieces_;
};

// The start of a suggestion about line `number` of a Python file:
// "    line <number>: ".
std::string line_prefix(long long number);

// The start of a suggestion about a YAML key: "    groups.<group>.platforms: "
// and "    devices.<device>." (the key and ": " follow).
std::string group_platforms_prefix(const std::string& group);
std::string device_prefix(const std::string& device);

// A request to review a value that no table knows:
// `Please ensure "<value>" is a valid <what>`.
std::string quoted_review(const std::string& value, const std::string& what);

// A new platform: a name, or candidate names in their order joined with " or ".
std::string platform_text(const py::object& platform);
std::string candidates_text(const std::vector<std::string>& names);

// Puts the suggestion message of a file on the queue, when there is any
// suggestion: the header line, the entries one per line, and a final line
// break.
void put_suggestions(const py::object& msg_queue, const py::handle& file_path,
                     const std::vector<std::string>& entries);

// The whole message of a YAML file that could not be loaded.
py::str load_failure_message(const py::handle& file_path);

// Whether a message is that of a YAML file that could not be loaded: it has
// no suggestion line, nothing of the file was examined.
bool is_load_failure_message(const py::handle& msg);

// The header of a new `__init__.py` that an init-file suggestion proposes:
// "<directory>/__init__.py:" on a line of its own, not indented as the
// suggestion lines are. The lines after it, up to the next such header, are
// what that new file is to hold.
void new_file_header(Message& msg, const py::handle& directory);

// --- reading ------------------------------------------------------------------

// A message's header line and its suggestion lines.
std::pair<py::str, py::list> message_parts(const py::handle& msg);

// The file that a message names in its header, as the header writes it.
py::object message_header_path(const py::handle& msg);

// The file that a message names in its header, made absolute; shared by the
// patcher and the run's own failure entries, so both name one file.
py::object message_file_path(const py::handle& msg);

// Whether a suggestion line is the header of a new file that a suggestion
// proposes. Neither it nor any line after it concerns the examined file: the
// patch stages apply only the lines above the first one.
bool is_new_file_header(const py::handle& line);

// Compiled patterns of a stripped suggestion line, as the patch stages read
// them: a Python fix ("line <n>: <find> -> <replace>"), a Python review
// ("line <n>: Please ensure ..."), a YAML fix ("<path>: <token>" or
// "<path>: <token> -> <new>") and a YAML review ("<path>: Please ensure
// <token> is a valid <platform> platform", the token in double quotes,
// whatever they hold, or a word). Compiled on every call through the
// module's `re`.
py::object python_fix_pattern();
py::object python_review_pattern();
py::object yaml_fix_pattern();
py::object yaml_review_pattern();

// What a suggestion line that no fix pattern reads still is.
enum class OtherLine {
    no_change,   // no change of a value or line: a review, a note, a move, ...
    candidates,  // a change to one of several candidates joined by " or "
    unread,      // a change in another form (a text that holds a blank)
};

// A Python fix line read into its parts: the line number's digits, the old
// text and the new text.
struct PythonFix {
    py::object line_no;
    py::object find;
    py::object replace;
};

// How the Python fix stage reads a stripped suggestion line, with its
// patterns compiled once per reader. A declaration's fix line
// ("line <n>: <call> -> <new call>") is read with the module's declaration
// pattern, so the old call is the one the init-file check found, blanks inside
// its parentheses and all, and the new call runs to the end of the line; any
// other fix line through `python_fix_pattern`.
class PythonFixReader {
public:
    PythonFixReader();

    // The fix that the line suggests; none when it is no fix line.
    std::optional<PythonFix> fix(const py::object& stripped) const;

    // What a line that is no fix line still is.
    OtherLine other(const py::object& stripped) const;

private:
    py::object fix_pattern_;
    py::object review_pattern_;
    py::object declaration_start_;
    py::object declaration_end_;
    py::object change_;
    py::object candidates_;
};

// How the YAML stages read a stripped suggestion line that neither of their
// patterns reads: a value change or addition in another form (several
// candidates, a value or key that holds a blank), or no change at all (a
// review that names no OS, a line of no known form).
class YamlOtherReader {
public:
    YamlOtherReader();
    OtherLine other(const py::object& stripped) const;

private:
    py::object review_;
    py::object change_;
    py::object candidates_;
};

}  // namespace kavro::migrate
