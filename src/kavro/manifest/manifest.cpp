// Manifest arguments: load and check a manifest, turn its `arguments` and the
// command-line words into one insertion-ordered mapping (option name to
// value), merge the command line over the manifest and render the mapping as
// the argument string of the user's script.
//
// Value forms of the mapping: True (a bare flag), False and None (left out),
// a text (one value), "*N" (the flag N times), a list (one option, several
// values), a list whose first element is a list (the option repeated, once
// per value of that inner list), anything else (one value, its text form).
//
// The argument string is handed to a shell, so every option and value in it
// reads back as exactly one word, unexpanded: plain values stand between
// double quotes, anything a shell or `shlex.split` would treat specially
// there gets the quoted form of `shlex.quote`.
#include "kavro.hpp"

#include <string>

namespace {

constexpr const char* MODULE_NAME = "kavro.manifest.manifest";
constexpr kavro::ModuleGlobals G{MODULE_NAME};

// --- texts ------------------------------------------------------------------
constexpr const char* SINGLE_PAIR_ERROR = "{} argument may only contain a single key value pair";
constexpr const char* NORMALIZING = "Normalizing arguments {}";
constexpr const char* UNSUPPORTED_TYPE = "Unsupported arguments, got type {} but expected a dictionary or list";
constexpr const char* PARSING = "Parsing CLI args {}";
constexpr const char* SKIPPING = "Manifest CLI parser skipping argument {}";
constexpr const char* BAD_OPTION_NAME = "Option name {!r} must be a non-empty text";
constexpr const char* COUNT_TOO_LARGE = "Option {} may be repeated at most {} times, not {}";

// --- constants --------------------------------------------------------------
constexpr const char* META = "meta";
// A flag repeated more often than this is a mistake, not a verbosity level;
// refusing it keeps the argument string from growing without end.
constexpr long long MAX_FLAG_COUNT = 1000;
// The characters that keep their special meaning between double quotes,
// for a shell and for `shlex.split` alike.
constexpr const char* SPECIAL_IN_DOUBLE_QUOTES = "\"$`\\";

// --- small helpers ----------------------------------------------------------

bool is_list(const py::handle& value) { return PyList_Check(value.ptr()); }
bool is_dict(const py::handle& value) { return PyDict_Check(value.ptr()); }
bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }
bool is_true(const py::handle& value) { return value.ptr() == Py_True; }
bool is_flag_value(const py::handle& value) { return is_true(value) || value.ptr() == Py_False; }

// A list whose first element is a list: the option repeated once per value.
bool is_repeated_form(const py::handle& value) {
    return is_list(value) && PyList_GET_SIZE(value.ptr()) > 0 && is_list(PyList_GET_ITEM(value.ptr(), 0));
}

// `text[start:]` of a Python text.
py::str tail(const py::handle& text, Py_ssize_t start) {
    PyObject* rest = PyUnicode_Substring(text.ptr(), start, PY_SSIZE_T_MAX);
    if (rest == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(rest);
}

// `[item]`.
py::list list_of(const py::handle& item) {
    py::list list;
    list.append(item);
    return list;
}

// A new list with the elements of `list` (`list(x)`: the py::list
// constructor would hand back the same object).
py::list copy_list(const py::handle& list) {
    PyObject* copy = PySequence_List(list.ptr());
    if (copy == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

py::str format(const char* text, const py::handle& value) {
    return py::str(text).attr("format")(value);
}

void log(const char* level, const py::str& message) {
    G["logger"].attr(level)(message);
}

// A debug record showing `value`: its text form, which for a manifest of
// nested aliases can be huge, is made only when the record is written.
void log_debug(const char* text, const py::handle& value) {
    kavro::log_debug_lazily(G["logger"], [&] { return format(text, value); });
}

[[noreturn]] void raise_value_error(const py::handle& message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

py::object builtin_int() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return kavro::builtin("int"); }).get_stored();
}

// The N of a counted flag "*N": the text after the star read as the
// interpreter reads a whole number (blanks around it and a sign allowed).
// Not a counted flag (no star, "*" alone, no whole number after it): None.
py::object flag_count(const py::handle& value) {
    if (!is_text(value) || PyUnicode_GET_LENGTH(value.ptr()) < 2 || !py::str(value).attr("startswith")("*").cast<bool>()) {
        return py::none();
    }
    try {
        return builtin_int()(tail(value, 1));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
        return py::none();
    }
}

py::str counted_flag(const py::handle& count) {
    return py::str("*{}").attr("format")(count);
}

// ============================================================================
// Loading and normalisation
// ============================================================================

py::object validate_arguments(const py::object& arguments) {
    if (!is_list(arguments)) {
        return py::none();  // mappings and every other type pass unchecked
    }
    for (py::handle element : arguments) {
        if (is_dict(element) && py::len(element) != 1) {
            raise_value_error(format(SINGLE_PAIR_ERROR, element));
        }
    }
    return py::none();
}

py::object load(const py::object& manifest) {
    py::object loader = G["Loader"]("schema"_a = G["manifest_schema"],
                                    "supported_schema_versions"_a = G["SUPPORTED_SCHEMA_VERSIONS"],
                                    "enable_extensions"_a = true);
    py::object config = loader.attr("load")(manifest);
    config = G["NestedAttrDict"](config);
    G["validate_arguments"](config.attr("get")("arguments", py::dict()));
    return config;
}

// One pair of a list-form element. A name given again turns its value into
// the repeated form; `repeated` holds the names whose repeated form this
// call built, so later values join it.
void add_manifest_pair(py::dict& structure, py::set& repeated, const py::handle& name, const py::handle& value) {
    if (!structure.contains(name)) {
        structure[name] = value;
        return;
    }
    if (repeated.contains(name)) {
        structure[name][py::int_(0)].attr("append")(value);
        return;
    }
    py::object first = structure[name];
    py::list values;   // the inner list: one value per repetition
    py::list result;   // the repeated form holding it
    if (is_repeated_form(first)) {
        // The manifest wrote the repeated form itself: continue it, on a copy,
        // so the loaded manifest stays as it was.
        result = copy_list(first);
        values = copy_list(first[py::int_(0)]);
        result[py::int_(0)] = values;
    } else {
        // A list of values given first: its values start the repeated form.
        values = is_list(first) ? copy_list(first) : list_of(first);
        result = list_of(values);
    }
    values.append(value);
    structure[name] = result;
    repeated.add(name);
}

py::tuple normalize_arguments(const py::object& arguments) {
    log_debug(NORMALIZING, arguments);
    py::list plain_items;
    if (is_list(arguments)) {
        py::dict structure;
        py::set repeated;
        for (py::handle element : arguments) {
            if (!is_dict(element)) {
                plain_items.append(element);
                continue;
            }
            for (py::handle pair : element.attr("items")()) {
                auto [name, value] = kavro::unpack<2>(pair);
                add_manifest_pair(structure, repeated, name, value);
            }
        }
        return py::make_tuple(structure, plain_items);
    }
    if (is_dict(arguments)) {
        return py::make_tuple(arguments, plain_items);  // the caller's very mapping
    }
    log("error", format(UNSUPPORTED_TYPE, py::type::of(arguments)));
    return py::make_tuple(py::dict(), plain_items);
}

// ============================================================================
// Command-line parsing
// ============================================================================

// What the parser keeps between words.
struct ParserState {
    py::dict structure;
    py::object current = py::none();  // the option the next value word joins
    py::set long_counts;               // long flags counted by this parse ("*N")
};

void parse_long_option(ParserState& state, const py::str& name) {
    if (py::len(name) == 0) {
        state.current = py::none();  // a bare "--": the words after it belong to no option
        return;
    }
    state.current = name;
    if (!state.structure.contains(name)) {
        state.structure[name] = true;
        return;
    }
    py::object old = state.structure[name];
    bool meta = name.equal(py::str(META));
    if (!is_list(old)) {
        if (meta) {
            state.structure[name] = list_of(list_of(old));
        } else if (is_true(old)) {
            // A long flag given again is counted, so it renders as typed.
            state.structure[name] = counted_flag(py::int_(2));
            state.long_counts.add(name);
        } else if (state.long_counts.contains(name)) {
            state.structure[name] = counted_flag(flag_count(old) + py::int_(1));
        } else {
            state.structure[name] = list_of(old);
        }
    } else if (!is_repeated_form(old) && !meta) {
        state.structure[name] = list_of(old);
    }
}

void parse_short_option(ParserState& state, const py::str& name) {
    state.current = name;
    if (!state.structure.contains(name)) {
        state.structure[name] = true;
        return;
    }
    py::object old = state.structure[name];
    if (is_flag_value(old)) {
        state.structure[name] = counted_flag(py::int_(2));
    } else if (is_text(old)) {
        py::object count = flag_count(old);
        if (!count.is_none()) {
            state.structure[name] = counted_flag(count + py::int_(1));
        }
    } else if (is_list(old) && !is_repeated_form(old)) {
        state.structure[name] = list_of(old);
    }
}

void parse_value(ParserState& state, const py::handle& word) {
    if (state.current.is_none()) {
        log_debug(SKIPPING, word);
        return;
    }
    py::object old = state.structure[state.current];
    if (is_flag_value(old)) {
        state.structure[state.current] = word;
    } else if (is_repeated_form(old)) {
        old[py::int_(0)].attr("append")(word);
    } else if (is_list(old)) {
        old.attr("append")(word);
    } else {
        py::list values;
        values.append(old);
        values.append(word);
        state.structure[state.current] = values;
    }
    if (PySet_Discard(state.long_counts.ptr(), state.current.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::dict parse_cli_args(const py::object& cli_arguments) {
    log_debug(PARSING, cli_arguments);
    ParserState state;
    for (py::handle item : cli_arguments) {
        py::str word(item);
        std::string text = kavro::str(word);
        if (text.starts_with("--")) {
            parse_long_option(state, tail(word, 2));
        } else if (text.starts_with("-") && text.find(' ') == std::string::npos) {
            parse_short_option(state, word);
        } else {
            parse_value(state, item);
        }
    }
    return state.structure;
}

// ============================================================================
// Merging
// ============================================================================

// Adds `value` to the meta values: the elements of a list, each list among
// them spliced in one level; anything else as one element.
void add_meta_values(py::list& meta_values, const py::handle& value) {
    if (!is_list(value)) {
        meta_values.append(value);
        return;
    }
    for (py::handle element : value) {
        if (is_list(element)) {
            for (py::handle inner : element) {
                meta_values.append(inner);
            }
        } else {
            meta_values.append(element);
        }
    }
}

py::object merged_meta(const py::handle& cli_value, const py::object& script_arguments) {
    py::list meta_values;
    add_meta_values(meta_values, cli_value);
    py::object manifest_value = script_arguments.attr("get")(META, py::none());
    if (!manifest_value.is_none()) {
        add_meta_values(meta_values, manifest_value);
    }
    return list_of(meta_values);
}

// "true" and "false" in any letter case become flags; anything else stays.
py::object merged_value(const py::handle& cli_value) {
    py::object lowered = py::str(cli_value).attr("lower")();
    if (lowered.equal(py::str("true"))) {
        return py::bool_(true);
    }
    if (lowered.equal(py::str("false"))) {
        return py::bool_(false);
    }
    return py::reinterpret_borrow<py::object>(cli_value);
}

py::object combine_cli_args_and_script_arguments(const py::object& cli_args, py::object script_arguments) {
    for (py::handle pair : cli_args.attr("items")()) {
        auto [name, value] = kavro::unpack<2>(pair);
        script_arguments[name] = name.equal(py::str(META)) ? merged_meta(value, script_arguments) : merged_value(value);
    }
    return script_arguments;
}

// ============================================================================
// Rendering
// ============================================================================

// The option word of a name, as one shell word: "--name", or a name that
// begins with "-" as it is.
std::string render_option(const py::handle& name) {
    if (!is_text(name) || py::len(name) == 0) {
        raise_value_error(format(BAD_OPTION_NAME, name));
    }
    std::string option = kavro::str(name);
    if (!option.starts_with("-")) {
        option.insert(0, "--");
    }
    return kavro::str(kavro::shell_quote(kavro::text(option)));
}

// A value's text form as one shell word: between double quotes when nothing
// in it is special there, otherwise in the quoted form of `shlex.quote`.
std::string render_value(const py::handle& value) {
    std::string text = kavro::str(value);
    if (text.find_first_of(SPECIAL_IN_DOUBLE_QUOTES) == std::string::npos) {
        text.insert(0, 1, '"');
        text.push_back('"');
        return text;
    }
    return kavro::str(kavro::shell_quote(kavro::text(text)));
}

// Every rendered word is preceded by one blank.
void append_word(std::string& out, const std::string& word) {
    out.push_back(' ');
    out.append(word);
}

void render_counted_flag(std::string& out, const std::string& option, const py::object& count) {
    if (count > py::int_(MAX_FLAG_COUNT)) {
        raise_value_error(py::str(COUNT_TOO_LARGE).attr("format")(kavro::text(option), MAX_FLAG_COUNT, count));
    }
    if (count <= py::int_(0)) {
        return;  // however far below zero: nothing
    }
    for (long long i = count.cast<long long>(); i > 0; --i) {
        append_word(out, option);
    }
}

void render_list(std::string& out, const std::string& option, const py::handle& values) {
    if (py::len(values) == 0) {
        return;
    }
    if (is_repeated_form(values)) {
        for (py::handle value : values[py::int_(0)]) {
            append_word(out, option);
            append_word(out, render_value(value));
        }
        return;  // elements after the first are not part of the form
    }
    append_word(out, option);
    for (py::handle value : values) {
        append_word(out, render_value(value));
    }
}

py::str generate_argument_string(const py::object& script_arguments) {
    std::string out;
    for (py::handle pair : script_arguments.attr("items")()) {
        auto [name, value] = kavro::unpack<2>(pair);
        if (value.is_none()) {
            continue;
        }
        std::string option = render_option(name);
        if (is_flag_value(value)) {
            if (is_true(value)) {
                append_word(out, option);
            }
        } else if (is_list(value)) {
            render_list(out, option, value);
        } else if (py::object count = flag_count(value); !count.is_none()) {
            render_counted_flag(out, option, count);
        } else {
            append_word(out, option);
            append_word(out, render_value(value));
        }
    }
    return kavro::text(out);
}

// ============================================================================
// Module
// ============================================================================

template <typename F>
void def(py::module_& m, const char* name, const char* signature, F&& body) {
    m.attr(name) = kavro::python_function(name, MODULE_NAME, signature, py::cpp_function(std::forward<F>(body)));
}

}  // namespace

KAVRO_MODULE(manifest, m) {
    m.attr("logging") = py::module_::import("logging");
    m.attr("NestedAttrDict") = kavro::import_from("kavro.datastructures", "NestedAttrDict");
    m.attr("Loader") = kavro::import_from("kavro.utils.yaml.loader", "Loader");
    m.attr("manifest_schema") = kavro::import_from("kavro.manifest.schema", "manifest_schema");

    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    py::list versions;
    versions.append(1);
    m.attr("SUPPORTED_SCHEMA_VERSIONS") = versions;

    def(m, "load", "manifest", &load);
    def(m, "validate_arguments", "arguments", &validate_arguments);
    def(m, "normalize_arguments", "arguments", &normalize_arguments);
    def(m, "parse_cli_args", "cli_arguments", &parse_cli_args);
    def(m, "combine_cli_args_and_script_arguments", "cli_args, script_arguments",
        &combine_cli_args_and_script_arguments);
    def(m, "generate_argument_string", "script_arguments", &generate_argument_string);
}
