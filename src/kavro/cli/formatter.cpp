// The help formatter of the framework's command line: argparse's own
// formatter, laid out for 100 columns with a fixed help column, a "Usage:"
// line of its own, an option's argument named once, and no line for an
// entry whose invocation text is empty. Everything else is the base's.
#include "kavro.hpp"

#include <string>

namespace {

// --- texts and layout constants ----------------------------------------------
constexpr long DEFAULT_WIDTH = 100;
constexpr long ACTION_MAX_LENGTH_START = 35;
constexpr const char* USAGE_PREFIX = "Usage:\n  ";
constexpr long HELP_GAP = 2;         // between the invocation column and help
constexpr long LEAST_HELP_WIDTH = 11;
constexpr const char* OPTION_SEPARATOR = ", ";
constexpr const char* ARGUMENT_SEPARATOR = " ";
constexpr const char* METAVAR_SEPARATOR = " ";
// The base's `__init__(prog, indent_increment, max_help_position, width)`:
// a fourth positional argument is the width.
constexpr std::size_t WIDTH_POSITION = 4;

// The layout's numbers are whatever the caller gave the base (any size of
// integer, a float), so they are reckoned and compared as the interpreter
// does, and the padding is the interpreter's own `%` formatting: every value
// the base formatter takes works, or fails, as it does there.

// `min(a, b)` and `max(a, b)`: the first of two equal values.
py::object smaller(const py::object& a, const py::object& b) {
    return b < a ? b : a;
}

py::object larger(const py::object& a, const py::object& b) {
    return b > a ? b : a;
}

// `pattern % values`.
py::str format(const char* pattern, const py::tuple& values) {
    PyObject* text = PyUnicode_Format(py::str(pattern).ptr(), values.ptr());
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// "%*s%s\n": a text on a line of its own after `indent` blanks.
py::str line(const py::object& indent, const py::handle& text) {
    return format("%*s%s\n", py::make_tuple(indent, "", text));
}

// "%*s%-*s  ": the invocation text padded to `width`, then the two blanks
// before the first help line that follows on the same line.
py::str shared_header(const py::object& indent, const py::object& width, const py::handle& invocation) {
    return format("%*s%-*s  ", py::make_tuple(indent, "", width, invocation));
}

// --- construction ------------------------------------------------------------
void init(const kavro::ClassRef& ref, py::object self, py::args args, py::kwargs kwargs) {
    // A width given by position is the caller's too; adding the keyword
    // as well would hand the base the width twice.
    if (!kwargs.contains("width") && args.size() < WIDTH_POSITION) {
        kwargs["width"] = DEFAULT_WIDTH;
    }
    ref.super(self).attr("__init__")(*args, **kwargs);
    self.attr("_action_max_length") = ACTION_MAX_LENGTH_START;
}

// --- invocation text -----------------------------------------------------------
py::object positional_invocation(const py::object& self, const py::object& action) {
    py::object default_metavar = self.attr("_get_default_metavar_for_positional")(action);
    py::tuple metavars = self.attr("_metavar_formatter")(action, default_metavar)(1);
    if (metavars.size() == 1) {
        return metavars[0];
    }
    // A tuple metavar of several texts: all of them, as the usage shows them.
    return py::str(METAVAR_SEPARATOR).attr("join")(metavars);
}

py::object format_action_invocation(py::object self, py::object action) {
    py::object option_strings = action.attr("option_strings");
    if (!kavro::truthy(option_strings)) {
        return positional_invocation(self, action);
    }
    py::object options = py::str(OPTION_SEPARATOR).attr("join")(option_strings);
    py::object nargs = action.attr("nargs");
    if (nargs.equal(py::int_(0))) {
        return options;
    }
    py::object default_metavar = self.attr("_get_default_metavar_for_optional")(action);
    py::object args_string = self.attr("_format_args")(action, default_metavar);
    return options + py::str(ARGUMENT_SEPARATOR) + args_string;
}

// --- one help entry ------------------------------------------------------------
py::object format_action(py::object self, py::object action) {
    const py::object current_indent = self.attr("_current_indent");
    const py::object action_max_length = self.attr("_action_max_length");
    const py::object help_position = smaller(action_max_length + py::int_(HELP_GAP), self.attr("_max_help_position"));
    const py::object width = self.attr("_width");
    const py::object help_width = larger(width - help_position, py::int_(LEAST_HELP_WIDTH));
    const py::object action_width = help_position - current_indent - py::int_(HELP_GAP);
    py::object action_header = self.attr("_format_action_invocation")(action);
    py::object indent_first = py::int_(0);
    const bool has_help = kavro::truthy(action.attr("help"));

    py::list parts;
    bool header_shares_line = false;
    if (kavro::truthy(action_header)) {
        if (!has_help) {
            parts.append(line(current_indent, action_header));
        } else if (py::int_(py::len(action_header)) <= action_width) {
            parts.append(shared_header(current_indent, action_width, action_header));
            header_shares_line = true;
        } else {
            parts.append(line(current_indent, action_header));
            indent_first = help_position;
        }
    }

    if (has_help) {
        py::object help_text = self.attr("_expand_help")(action);
        py::list help_lines = self.attr("_split_lines")(help_text, help_width);
        if (help_lines.empty()) {
            // Help that wraps to nothing: the header still ends its line.
            if (header_shares_line) {
                parts[0] = line(current_indent, action_header);
            }
        } else {
            parts.append(line(indent_first, help_lines[0]));
            for (std::size_t i = 1; i < help_lines.size(); ++i) {
                parts.append(line(help_position, help_lines[i]));
            }
        }
    }

    for (py::handle subaction : self.attr("_iter_indented_subactions")(action)) {
        parts.append(self.attr("_format_action")(subaction));
    }
    return self.attr("_join_parts")(parts);
}

}  // namespace

KAVRO_MODULE(formatter, m) {
    py::module_ argparse = py::module_::import("argparse");
    m.attr("argparse") = argparse;

    kavro::ClassBuilder cls(m, "CustomHelpFormatter", py::make_tuple(argparse.attr("HelpFormatter")));
    kavro::ClassRef ref = cls.ref();
    py::dict defaults;
    defaults["PREFIX"] = USAGE_PREFIX;

    cls.init([ref](py::object self, py::args args, py::kwargs kwargs) { init(ref, self, args, kwargs); })
        .method(
            "add_usage", "self, usage, actions, groups, prefix=PREFIX",
            [ref](py::object self, py::object usage, py::object actions, py::object groups, py::object prefix) {
                return ref.super(self).attr("add_usage")(usage, actions, groups, prefix);
            },
            defaults)
        .method("_format_action", "self, action", format_action)
        .method("_format_action_invocation", "self, action", format_action_invocation);
    cls.build();
}
