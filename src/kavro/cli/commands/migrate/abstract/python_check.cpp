// The Python check.
//
// The check examines one Python file line by line, resolves the quoted
// platform names that it compares or assigns into the new device tokens and
// puts at most one text on its queue: a header line with the file's path,
// then one suggestion per line, and last the notes on platform values held in
// variables and on comparisons with the "pardel" OS. It runs on a worker
// thread under the per-file guard, so it keeps all its state in locals and
// only reads the module's tables and patterns.
#include "interrupt.hpp"
#include "messages.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::migrate {
namespace {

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
    py::object value = kavro::attr(quoted, "strip")(QUOTE_CHARACTERS);
    py::object tokens = resolve(value);
    if (has_token(tokens, TOKEN_PLATFORM) && platform_differs(tokens, value)) {
        found.suggestions.push_back(prefix + kavro::str(value) + ARROW + platform_text(tokens[TOKEN_PLATFORM]) +
                                    token_note(tokens));
    }
    if (has_token(tokens, TOKEN_UNKNOWN)) {
        found.suggestions.push_back(prefix + quoted_review(kavro::str(tokens[TOKEN_UNKNOWN]), "platform"));
    }
}

// Literal texts that every match of the module's own patterns holds.
constexpr std::string_view PLATFORM_LITERAL = "platform";
constexpr std::string_view PARDEL_LITERAL = "ardel";
// Above this size a file's lines are sorted out without the interpreter lock.
constexpr std::size_t UNLOCKED_SCAN_BYTES = 64 * 1024;
// Lines sorted out between two looks for a stop request of the run.
constexpr std::size_t LINES_PER_STOP_CHECK = 4096;

void check_platform_matches(long long number, const py::object& pattern, const py::str& line,
                            PythonFindings& found) {
    std::string prefix = line_prefix(number);
    for (const py::handle& match : kavro::attr(pattern, "finditer")(line)) {
        py::object name = kavro::attr(match, "group")(PLATFORM_NAME_GROUP);
        std::string text = kavro::str(name);
        if (begins_with_quote(text)) {
            check_quoted_platform(prefix, name, found);
        } else if (text != "True" && text != "False") {
            found.var_platform_refs = true;
        }
    }
}

// The lines that may hold a match of either pattern, with which ones.
struct Candidate {
    std::size_t index;
    bool platform;
    bool pardel;
};

// Nothing once the run has been told to stop: the file's check is then
// abandoned.
std::vector<Candidate> candidate_lines(const kavro::TextLines& lines, const kavro::LiteralPretest& platform,
                                       const kavro::LiteralPretest& pardel) {
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i % LINES_PER_STOP_CHECK == 0 && stop_requested()) {
            return {};
        }
        std::string_view line = lines.view(i);
        Candidate candidate{i, platform.may_match(line), pardel.may_match(line)};
        if (candidate.platform || candidate.pardel) {
            candidates.push_back(candidate);
        }
    }
    return candidates;
}

py::object check_python(const py::object& /*self*/, const py::object& file_path, const py::object& msg_queue) {
    // Universal newlines: a line ends at LF, CR LF or a lone CR, as the
    // patcher counts them.
    kavro::TextLines lines = kavro::read_text_lines(file_path);
    py::object platform_pattern = G["PYTHON_PLATFORM_MATCH"];
    py::object pardel_pattern = G["PYTHON_PARDEL_MATCH"];
    const kavro::LiteralPretest platform_pretest(platform_pattern, PYTHON_PLATFORM_MATCH, PLATFORM_LITERAL);
    const kavro::LiteralPretest pardel_pretest(pardel_pattern, PYTHON_PARDEL_MATCH, PARDEL_LITERAL);

    std::vector<Candidate> candidates;
    if (lines.bytes() >= UNLOCKED_SCAN_BYTES) {
        py::gil_scoped_release unlocked;
        candidates = candidate_lines(lines, platform_pretest, pardel_pretest);
    } else {
        candidates = candidate_lines(lines, platform_pretest, pardel_pretest);
    }

    PythonFindings found;
    for (const Candidate& candidate : candidates) {
        if (stop_requested()) {
            return py::none();  // the run puts no more messages on its queues
        }
        // Once a line named the code name, the module's own pattern has
        // nothing more to tell.
        const bool pardel = candidate.pardel && !(found.refs_pardel && pardel_pretest.active());
        if (!candidate.platform && !pardel) {
            continue;
        }
        py::str line = lines.text(candidate.index);
        if (candidate.platform) {
            check_platform_matches(static_cast<long long>(candidate.index) + 1, platform_pattern, line, found);
        }
        if (pardel && !kavro::attr(pardel_pattern, "search")(line).is_none()) {
            found.refs_pardel = true;
        }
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
