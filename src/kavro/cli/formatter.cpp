// The help formatter of the framework's command line: argparse's own
// formatter, laid out for 100 columns with a fixed help column, a "Usage:"
// line of its own, an option's argument named once, and no line for an
// entry whose invocation text is empty. Everything else is the base's.
#include "kavro.hpp"

#include <algorithm>
#include <cstdlib>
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

// `"%*s" % (count, "")`: a negative count pads just as far.
std::string blanks(long count) {
    return std::string(static_cast<std::size_t>(std::labs(count)), ' ');
}

long as_long(const py::handle& value) {
    return py::cast<long>(value);
}

// "%*s%s\n": a text on a line of its own after `indent` blanks.
py::str line(long indent, const py::handle& text) {
    return kavro::text(blanks(indent) + kavro::str(text) + "\n");
}

// "%*s%-*s  ": the invocation text padded to `width`, then the two blanks
// before the first help line that follows on the same line.
py::str shared_header(long indent, long width, const py::handle& invocation) {
    long padding = std::labs(width) - static_cast<long>(py::len(invocation));
    std::string header = blanks(indent) + kavro::str(invocation);
    if (padding > 0) {
        header += blanks(padding);
    }
    return kavro::text(header + "  ");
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
    const long current_indent = as_long(self.attr("_current_indent"));
    const long help_position =
        std::min(as_long(self.attr("_action_max_length")) + HELP_GAP, as_long(self.attr("_max_help_position")));
    const long help_width = std::max(as_long(self.attr("_width")) - help_position, LEAST_HELP_WIDTH);
    const long action_width = help_position - current_indent - HELP_GAP;
    py::object action_header = self.attr("_format_action_invocation")(action);
    long indent_first = 0;
    const bool has_help = kavro::truthy(action.attr("help"));

    py::list parts;
    bool header_shares_line = false;
    if (kavro::truthy(action_header)) {
        if (!has_help) {
            parts.append(line(current_indent, action_header));
        } else if (static_cast<long>(py::len(action_header)) <= action_width) {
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

PYBIND11_MODULE(formatter, m) {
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
