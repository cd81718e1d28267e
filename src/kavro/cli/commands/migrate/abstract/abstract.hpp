// Internal interface of the `migrate abstract` module: the pieces that the
// module set-up in abstract.cpp assembles into the module and its command
// class. Each source file of the module provides one group of them.
#pragma once

#include "kavro.hpp"

namespace kavro::migrate {

// The module's own globals (constants, tables, patterns, logger, imports),
// always read at call time.
inline constexpr kavro::ModuleGlobals G{"kavro.cli.commands.migrate.abstract"};

// Every suggestion message starts with the examined file's path and this
// header end; most suggestion lines carry this indent.
inline constexpr const char* HEADER_END = ":\n";
inline constexpr const char* INDENT = "    ";

// --- device-token tables and token resolution (tokens.cpp) ---------------
py::object read_tokens();
py::object compute_tokens(const py::object& token_val);

// --- per-file guard (abstract.cpp) ------------------------------------------
py::object except_log(const py::object& f);

// --- the checks (init_check.cpp, file_checks.cpp) -------------------------
// get_parent_tokens is a method; the three checks are plain functions
// (self, file_path, msg_queue) that the class statement wraps with except_log.
py::object get_parent_tokens_method();
py::object check_init_function();
py::object check_yaml_function();
py::object check_python_function();

// --- the run (run.cpp) ----------------------------------------------------
py::object run_method();
py::object wait_for_thread_slot_method();

// --- the patcher (patcher.cpp) --------------------------------------------
py::object apply_yaml_fix_method();
py::object apply_yaml_comment_method();
py::object apply_python_comments_method();
py::object apply_python_fixes_method();
py::object apply_patches_method();

// The file that a message names in its first line, made absolute; shared by
// the dispatcher and the run's own failure entries, so both name one file.
py::object message_file_path(const py::handle& msg);

}  // namespace kavro::migrate
