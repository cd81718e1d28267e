// Internal interface of the `migrate abstract` module: the pieces that the
// module set-up in abstract.cpp assembles into the module and its command
// class. Each source file of the module adds its own methods to the class
// through its `register_<area>` function.
#pragma once

#include "kavro.hpp"

#include <string_view>

namespace kavro::migrate {

// The module's own globals (constants, tables, patterns, logger, imports),
// always read at call time.
inline constexpr kavro::ModuleGlobals G{"kavro.cli.commands.migrate.abstract"};

// The texts of the checks' three patterns, compiled at load into the module
// attributes of the same names. The checks call the attributes; the texts
// tell them whether a pattern is still the module's own (see LiteralPretest).
inline constexpr const char* PYTHON_PLATFORM_MATCH =
    R"(platform\s*==?\s*(?P<platform_name>\".+?\"|\'.+?\'|[a-zA-Z_.()\[\]\'\"]+))";
inline constexpr const char* PYTHON_PARDEL_MATCH = R"(os\s*==?\s*[\'\"][Pp]ardel[\'\"])";
inline constexpr const char* PYTHON_ABSTRACT_MATCH =
    R"((?<! - )(?P<declare_func>declare_(token|package))\(\s*__name__\s*\))";
// The group of a platform match that holds the compared or assigned name, and
// the quotation marks that the check strips from a quoted one.
inline constexpr const char* PLATFORM_NAME_GROUP = "platform_name";
inline constexpr const char* QUOTE_CHARACTERS = "\"'";
inline bool begins_with_quote(std::string_view name) {
    return !name.empty() && (name.front() == '"' || name.front() == '\'');
}

// --- device-token tables and token resolution (tokens.cpp) ---------------
py::object read_tokens();
py::object compute_tokens(const py::object& token_val);

// Shared by the checks: a value resolved through the module attribute
// `compute_tokens` (looked up per call, so a test can patch it), and what a
// token map holds.
py::object resolve(const py::handle& value);
inline constexpr const char* TOKEN_PLATFORM = "platform";
inline constexpr const char* TOKEN_MODEL = "model";
inline constexpr const char* TOKEN_SUBMODEL = "submodel";
inline constexpr const char* TOKEN_PID = "pid";
inline constexpr const char* TOKEN_UNKNOWN = "unknown";
bool has_token(const py::object& tokens, const char* kind);
// `key in container`.
bool contains(const py::handle& container, const py::handle& key);
// A platform given as a list of candidates (a model's several platforms).
inline bool is_candidate_list(const py::handle& value) { return PyList_Check(value.ptr()); }
// A token map's platform differs from the value it came from; a list of
// candidates always differs from a single text.
bool platform_differs(const py::object& tokens, const py::handle& value);

// --- old declarations as the init-file check finds them (init_check.cpp) ----
// The old declaration calls on a line, in order: each match of the module
// attribute `PYTHON_ABSTRACT_MATCH`, unless a word character (the
// interpreter's \w: a letter, digit or underscore of any script) right before
// it makes it part of a longer name (`redeclare_token(__name__)`). The check
// takes the first of a file as its declaration and the fix replaces only
// these, so that what is reported is what gets migrated.
py::list declaration_calls(const py::object& line);

// --- per-file guard (abstract.cpp) ------------------------------------------
py::object except_log(const py::object& f);

// --- methods of MigrateAbstractCommand, one group per source file ---------
// init_check.cpp: `get_parent_tokens` and the guarded `check_init`.
void register_parent_tokens(kavro::ClassBuilder& cls);
void register_init_check(kavro::ClassBuilder& cls);
// yaml_check.cpp, python_check.cpp: the guarded `check_yaml`, `check_python`.
void register_yaml_check(kavro::ClassBuilder& cls);
void register_python_check(kavro::ClassBuilder& cls);
// run.cpp: `run` and `wait_for_thread_slot`.
void register_run(kavro::ClassBuilder& cls);
// patcher.cpp: the four patch stages and `apply_patches`.
void register_patcher(kavro::ClassBuilder& cls);

// Adds a per-file check to the class, wrapped by the per-file guard as the
// class statement's decorator would wrap it.
template <typename F>
void add_guarded_check(kavro::ClassBuilder& cls, const char* name, F&& body) {
    cls.attr(name, except_log(cls.function(name, "self, file_path, msg_queue", std::forward<F>(body))));
}

}  // namespace kavro::migrate
