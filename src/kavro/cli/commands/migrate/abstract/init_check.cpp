// The init-file check.
//
// Abstraction packages are nested os / platform / model / pid directories,
// each `__init__.py` declaring itself with `declare_token(__name__)` or
// `declare_package(__name__)`. The check proposes the keyword form of the
// call, with the token kind given by the directory's depth below the
// directories already examined and the value by the directory's name, and
// for a directory at the wrong depth the move and the new `__init__.py`
// files that would restore the nesting. It records each directory's token map
// in `token_paths`, from which the directories below learn their depth and
// their operating system.
#include "messages.hpp"

#include <initializer_list>
#include <optional>
#include <string_view>

namespace kavro::migrate {
namespace {

// Texts of the message lines.
constexpr const char* PACKAGE_SUFFIX = " -> declare_package()\n";
constexpr const char* DECLARE_OPEN = " -> declare_token(";
constexpr const char* DECLARE_EQUALS = "='";
constexpr const char* DECLARE_CLOSE = "')\n";
constexpr const char* MOVE_OPEN = "move ";
constexpr const char* MOVE_MIDDLE = " to ";
constexpr const char* IMPORT_LINE = "    from brisel.abstract import declare_token\n";
constexpr const char* OR_LINE = "    or\n";
constexpr const char* NEWLINE = "\n";

constexpr const char* DECLARE_PACKAGE = "declare_package";
constexpr const char* UNKNOWN_TYPE_OPEN = "<unknown_";
constexpr const char* UNKNOWN_TYPE_CLOSE = ">";

constexpr const char* NO_PLATFORM_ERROR = "None of the platforms {} is known under operating system {!r}";
// Literal text that every match of the module's own declaration pattern holds.
constexpr std::string_view DECLARATION_LITERAL = "declare_";
// A character that makes a call part of a longer name when it stands right
// before it.
constexpr const char* WORD_CHARACTER = R"(\w)";

// The keyword form that a fix writes in place of the old call, as code (a
// line that starts a comment, such as the mark above a fixed line, does not
// count). Only a token kind makes it the new form.
constexpr const char* NEW_FORM =
    R"re(^[^#]*?\b(?P<call>declare_token\(\s*(?P<kind>\w+)\s*=\s*(?P<quote>['"])[^'"\\]*(?P=quote)\s*\)))re";
constexpr std::string_view NEW_FORM_LITERAL = "declare_token";

// The first old-style declaration of a file.
struct Declaration {
    long long number;    // line number, counted from 1
    py::str call;        // the matched call text, blanks and all
    py::str function;    // "declare_token" or "declare_package"
};

// What the declaration lines of a file hold: the first old call, or failing
// that the first `declare_token` call already in the keyword form.
struct Declarations {
    std::optional<Declaration> old_call;
    std::optional<Declaration> new_form;
};

py::object os_path() { return G["os"].attr("path"); }

// --- line forms -------------------------------------------------------------

void header_line(Message& msg, const py::handle& file_path) { msg << file_path << HEADER_END; }

void numbered_prefix(Message& msg, const Declaration& decl) { msg << line_prefix(decl.number); }

void package_line(Message& msg, const Declaration& decl) {
    numbered_prefix(msg, decl);
    msg << decl.call << PACKAGE_SUFFIX;
}

void declare_line(Message& msg, const Declaration& decl, const py::handle& kind, const py::handle& value) {
    numbered_prefix(msg, decl);
    msg << decl.call << DECLARE_OPEN << kind << DECLARE_EQUALS << value << DECLARE_CLOSE;
}

void review_line(Message& msg, const Declaration& decl, const py::handle& value, const py::handle& token_type) {
    numbered_prefix(msg, decl);
    msg << REVIEW_OPEN << value << REVIEW_MIDDLE << token_type << NEWLINE;
}

void move_line(Message& msg, const py::handle& from, const py::handle& to) {
    msg << INDENT << MOVE_OPEN << from << MOVE_MIDDLE << to << NEWLINE;
}

// A new directory's `__init__.py`: where it goes, its import and its call.
void new_init_file(Message& msg, const Declaration& decl, const py::handle& directory, const char* kind,
                   const py::handle& value) {
    new_file_header(msg, directory);
    msg << IMPORT_LINE;
    declare_line(msg, decl, py::str(kind), value);
}

// --- finding the declaration ------------------------------------------------

// The keyword-form call on a line, when its keyword is a token kind.
std::optional<Declaration> new_form_on(const py::object& line, long long number) {
    py::object match = G["re"].attr("search")(NEW_FORM, line);
    if (match.is_none() || !contains(G["TOKEN_ORDER"], match.attr("group")("kind"))) {
        return std::nullopt;
    }
    return Declaration{number, match.attr("group")("call"), py::str(NEW_FORM_LITERAL)};
}

Declarations find_declarations(const py::handle& file_path) {
    kavro::TextLines lines = kavro::read_text_lines(file_path);
    // Every match of the module's own pattern holds the called name's start,
    // and every declaration call is such a match.
    const kavro::LiteralPretest pretest(G["PYTHON_ABSTRACT_MATCH"], PYTHON_ABSTRACT_MATCH, DECLARATION_LITERAL);
    Declarations found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!pretest.may_match(lines.view(i))) {
            continue;
        }
        const long long number = static_cast<long long>(i) + 1;
        py::list calls = declaration_calls(lines.text(i));
        if (!calls.empty()) {
            py::handle match = calls[0];
            found.old_call = Declaration{number, match.attr("group")(0), match.attr("group")("declare_func")};
            return found;
        }
        if (!found.new_form && lines.view(i).find(NEW_FORM_LITERAL) != std::string_view::npos) {
            found.new_form = new_form_on(lines.text(i), number);
        }
    }
    return found;
}

// --- depth and token type ---------------------------------------------------

py::object token_type_for_depth(size_t depth) {
    py::object token_order = G["TOKEN_ORDER"];
    if (depth >= py::len(token_order)) {
        return py::str(UNKNOWN_TYPE_OPEN) + py::str(py::int_(depth)) + py::str(UNKNOWN_TYPE_CLOSE);
    }
    return token_order[py::int_(depth)];
}

// --- platform candidates of a model directory -------------------------------

// The model's platforms, in their order, that the ancestors' operating system
// is known to have.
py::list platforms_under_os(const py::handle& candidates, const py::handle& parent_tokens) {
    py::object os_ = parent_tokens.attr("get")("os");
    py::object known = G["TOKEN_HIERARCHY"].attr("get")(os_, py::dict());
    py::list kept;
    for (auto candidate : candidates) {
        if (contains(known, candidate)) {
            kept.append(candidate);
        }
    }
    if (kept.empty()) {
        py::str text = py::str(NO_PLATFORM_ERROR).format(candidates, os_);
        PyErr_SetObject(PyExc_ValueError, text.ptr());
        throw py::error_already_set();
    }
    return kept;
}

// --- the suggestion for a directory, by its name's tokens and its depth ------

struct Check {
    const Declaration& decl;
    py::object dir_path;
    py::object token_type;
    py::object parent_tokens;
    py::object tokens;  // the directory name resolved into tokens
    Message& msg;

    bool type_is(const char* kind) const { return token_type.equal(py::str(kind)); }
    bool holds(const char* key) const { return has_token(tokens, key); }
    py::object token(const char* key) const { return tokens[key]; }

    // The directory below the parent of `dir_path` under the given names.
    py::object new_path(std::initializer_list<py::object> names) const {
        py::object path = os_path();
        py::object result = path.attr("dirname")(dir_path);
        for (const py::object& name : names) {
            result = path.attr("join")(result, name);
        }
        return result;
    }
    py::object directory_of(const py::handle& path) const { return os_path().attr("dirname")(path); }

    // A pid directory at platform depth: move it below its platform and model.
    void pid_at_platform_depth() {
        py::object target = new_path({token("platform"), token("model"), token("pid")});
        declare_line(msg, decl, py::str("pid"), token("pid"));
        move_line(msg, dir_path, target);
        new_init_file(msg, decl, directory_of(target), "model", token("model"));
        new_init_file(msg, decl, directory_of(directory_of(target)), "platform", token("platform"));
    }

    // A pid directory at model depth: move it below its model.
    void pid_at_model_depth() {
        py::object target = new_path({token("model"), token("pid")});
        declare_line(msg, decl, py::str("pid"), token("pid"));
        move_line(msg, dir_path, target);
        new_init_file(msg, decl, directory_of(target), "model", token("model"));
    }

    // A model directory at platform depth: move it below its platform. A
    // model listed in the token file brings a list of candidate platforms;
    // those of the ancestors' operating system are offered as alternatives,
    // and the new directory is formed from the first of them.
    void model_at_platform_depth() {
        py::object platform = token("platform");
        py::list candidates;
        if (py::isinstance<py::list>(platform)) {
            candidates = platforms_under_os(platform, parent_tokens);
            platform = candidates[0];
        }
        py::object target = new_path({platform, token("model")});
        declare_line(msg, decl, py::str("model"), token("model"));
        move_line(msg, dir_path, target);
        new_file_header(msg, directory_of(target));
        msg << IMPORT_LINE;
        declare_line(msg, decl, py::str("platform"), platform);
        if (candidates.size() == 1) {
            tokens["platform"] = platform;
        }
        for (size_t index = 1; index < candidates.size(); ++index) {
            msg << OR_LINE;
            declare_line(msg, decl, py::str("platform"), candidates[index]);
        }
    }

    // Appends the lines for the most specific token that the directory name
    // resolves to (pid, then model, then platform, then an unknown name),
    // placed by the depth the directory stands at; returns the map to record
    // for the directory.
    py::object suggest() {
        if (holds("pid")) {
            if (type_is("platform")) {
                pid_at_platform_depth();
            } else if (type_is("model")) {
                pid_at_model_depth();
            } else if (type_is("pid")) {
                declare_line(msg, decl, py::str("pid"), token("pid"));
            }
            return tokens;
        }
        if (holds("model")) {
            if (type_is("platform")) {
                model_at_platform_depth();
            } else if (type_is("model")) {
                declare_line(msg, decl, py::str("model"), token("model"));
            }
            return tokens;
        }
        if (holds("platform")) {
            declare_line(msg, decl, py::str("platform"), token("platform"));
            return tokens;
        }
        if (holds("unknown")) {
            // A name no table knows: declared as what its depth says it is,
            // with a request to check it.
            declare_line(msg, decl, token_type, token("unknown"));
            review_line(msg, decl, token("unknown"), token_type);
            py::dict recorded;
            recorded[token_type] = token("unknown");
            return recorded;
        }
        // An operating system only: nothing to change.
        return tokens;
    }
};

py::object parent_tokens(const py::object& self, const py::object& path) {
    py::object token_paths = self.attr("token_paths");
    py::object dirname = os_path().attr("dirname");
    py::object current = path;

    // Ancestors nearest first; the directory itself is not looked up.
    py::list found;
    size_t levels = path.attr("count")(os_path().attr("sep")).cast<size_t>();
    for (size_t level = 0; level < levels; ++level) {
        current = dirname(current);
        if (contains(token_paths, current)) {
            found.append(token_paths[current]);
        }
    }
    found.attr("reverse")();

    // Outermost first, so that a nearer ancestor's key wins.
    py::dict merged;
    for (auto tokens : found) {
        merged.attr("update")(tokens);
    }
    return merged;
}

// Appends the lines of a `declare_token` file's message after its header
// line; returns the token map to record for its directory.
py::object suggest_for_token_file(const py::object& self, const Declaration& decl, const py::object& dir_path,
                                  Message& msg) {
    py::object token_val = os_path().attr("basename")(dir_path);
    py::object parents = self.attr("get_parent_tokens")(dir_path);
    py::object token_type = token_type_for_depth(py::len(parents));

    // A known operating system where one belongs is taken as written.
    if (token_type.equal(py::str("os")) && contains(G["KNOWN_OS"], token_val)) {
        declare_line(msg, decl, token_type, token_val);
        py::dict recorded;
        recorded["os"] = token_val;
        return recorded;
    }

    Check check{decl, dir_path, token_type, parents, G["compute_tokens"](token_val), msg};
    return check.suggest();
}

py::object check_init(const py::object& self, const py::object& file_path, const py::object& msg_queue) {
    Declarations found = find_declarations(file_path);
    py::object dir_path = os_path().attr("dirname")(file_path);
    py::object token_paths = self.attr("token_paths");
    if (!found.old_call) {
        // A directory that an earlier run migrated keeps the place that it
        // had then: it is recorded as its old call would have been, so that
        // the directories below it get the same depth (and kind) as in a run
        // over the whole tree. There is nothing to suggest for it.
        if (found.new_form) {
            Message unused;
            token_paths[dir_path] = suggest_for_token_file(self, *found.new_form, dir_path, unused);
        }
        return py::none();
    }
    const Declaration& decl = *found.old_call;
    Message msg;
    header_line(msg, file_path);
    if (decl.function.equal(py::str(DECLARE_PACKAGE))) {
        package_line(msg, decl);
        msg_queue.attr("put")(msg.text());
        return py::none();
    }
    py::object recorded = suggest_for_token_file(self, decl, dir_path, msg);
    msg_queue.attr("put")(msg.text());
    token_paths[dir_path] = recorded;
    return py::none();
}

}  // namespace

py::list declaration_calls(const py::object& line) {
    py::object word_character = G["re"].attr("compile")(WORD_CHARACTER);
    py::list calls;
    for (py::handle match : G["PYTHON_ABSTRACT_MATCH"].attr("finditer")(line)) {
        const auto start = match.attr("start")().cast<Py_ssize_t>();
        if (start > 0 && !word_character.attr("match")(line, start - 1).is_none()) {
            continue;
        }
        calls.append(match);
    }
    return calls;
}

void register_parent_tokens(kavro::ClassBuilder& cls) {
    cls.method("get_parent_tokens", "self, path", &parent_tokens);
}

void register_init_check(kavro::ClassBuilder& cls) {
    add_guarded_check(cls, "check_init", &check_init);
}

}  // namespace kavro::migrate
