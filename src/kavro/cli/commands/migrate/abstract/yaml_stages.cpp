// The YAML fix and comment stages: they edit a loaded round-trip document
// in memory, setting suggested values and attaching a mark before each
// changed or doubtful key, and never touch the file.
#include "interrupt.hpp"
#include "messages.hpp"
#include "patcher.hpp"

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace kavro::migrate {
namespace {

// --- marks written into the files ------------------------------------------
constexpr const char* YAML_CHANGE_MARK = "* ABSTRACTION:TOKEN_CHANGE - ";
constexpr const char* YAML_ADDITION_MARK = "* ABSTRACTION:TOKEN_ADDITION - ";
constexpr const char* YAML_CHECK_MARK = "* ABSTRACTION:TOKEN_CHECK - Please ensure ";
constexpr const char* MARK_TAG = "* ABSTRACTION";  // common to every mark
constexpr int YAML_INDENT_STEP = 2;

// --- log texts --------------------------------------------------------------
constexpr const char* LOG_APPLYING_FIX = "Applying fix";
constexpr const char* LOG_APPLYING_COMMENT = "Applying comment";
constexpr const char* LOG_UNPARSABLE = "Could not parse line: ";

// --- a YAML path that the document lacks ------------------------------------
constexpr const char* UNRESOLVED_PATH = "the path {!r} does not resolve: {} holds no key {!r}";
constexpr const char* DOCUMENT_NAME = "the document";

// --- a YAML path through a node that other places share ---------------------
constexpr const char* SHARED_ANCHOR_PATH =
    "the path {!r} runs through anchor {!r}, which other places share; edit it by hand";
constexpr const char* SHARED_NODE_PATH = "the path {!r} runs through a node that other places share; edit it by hand";
// Where a round-trip mapping keeps the mappings that it merges with `<<`.
constexpr const char* MERGE_ATTRIBUTE = "_yaml_merge";

// The components of `keys` from `first` up to, not including, `end`, joined
// by ".".
py::object joined_components(const py::list& keys, std::size_t first, std::size_t end) {
    py::slice run(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(end), 1);
    return py::str(".").attr("join")(keys[run]);
}

// The number of components of `keys`, from `first` on, whose run joined by
// "." is the longest that names a key of `mapping`, or 0 when not even the
// component alone does. A device named after its host name,
// "r1.lab.example.com", is split into four components by the dotted path, and
// a device "r1" may stand beside it: the longer key is the one the path means,
// whichever of the two comes first in the file.
std::size_t longest_key_run(const py::object& mapping, const py::list& keys, std::size_t first) {
    for (std::size_t end = keys.size(); end > first; --end) {
        if (contains(mapping, joined_components(keys, first, end))) {
            return end - first;
        }
    }
    return 0;
}

// A path whose walk comes to a mapping that lacks the next key fails before
// anything is set or marked. The record names that key and the mapping that
// lacks it, by the components that led there (the document itself at the
// top).
[[noreturn]] void raise_unresolved_path(const py::object& path, const py::list& keys, std::size_t walked) {
    py::object holder = walked == 0 ? py::str(DOCUMENT_NAME) : py::repr(joined_components(keys, 0, walked));
    py::str text = py::str(UNRESOLVED_PATH).format(path, holder, keys[walked]);
    PyErr_SetObject(PyExc_LookupError, text.ptr());
    throw py::error_already_set();
}

// Where the edit of one line goes: the mapping that holds the key, the column
// of that key in a file indented by two columns per level, and the mapping
// above it with the key under which it holds that mapping (none when the key
// is one of the document's own).
struct YamlPlace {
    py::object mapping;
    int indent = 0;
    py::object parent;
    py::object parent_key;
};

// The place of the last key of the dotted `path`. `keys` are the components
// of the path before its last key. At each mapping the longest run of the
// components that names one of its keys is taken; a mapping that holds none
// of them ends the walk with an error, so that no value is ever set on a
// mapping outside the document. A value on the path that is no mapping fails
// at its lookup.
YamlPlace walk_yaml_path(const py::object& obj, const py::object& path, const py::list& keys) {
    YamlPlace place{obj, 0, py::none(), py::none()};
    for (std::size_t index = 0; index < keys.size();) {
        py::object lookup = place.mapping.attr("get");  // fails first on a value that is no mapping
        std::size_t length = longest_key_run(place.mapping, keys, index);
        if (length == 0) {
            raise_unresolved_path(path, keys, index);
        }
        py::object component = joined_components(keys, index, index + length);
        place.parent = place.mapping;
        place.parent_key = component;
        place.mapping = lookup(component);
        place.indent += YAML_INDENT_STEP;
        index += length;
    }
    return place;
}

// --- edits through shared nodes ----------------------------------------------

// The mappings that a round-trip mapping merges with `<<`, as the library
// keeps them: each entry is the merged mapping, or in older releases a pair
// of its position and the mapping. Read where the library keeps them, since
// asking through its property would give the mapping an empty list of merges.
std::vector<py::object> merge_sources(const py::handle& mapping) {
    std::vector<py::object> sources;
    py::object merged = attribute_or_none(mapping, MERGE_ATTRIBUTE);
    if (merged.is_none()) {
        return sources;
    }
    for (py::handle entry : merged) {
        if (PyTuple_Check(entry.ptr())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            sources.push_back(pair[pair.size() - 1]);
        } else {
            sources.push_back(py::reinterpret_borrow<py::object>(entry));
        }
    }
    return sources;
}

// How many places of the document refer to each of its mappings and lists:
// the place where it stands, every alias of its anchor and every merge of it
// (`<<: *base`). An alias gives the very same object at each place, so a node
// met a second time is counted and not gone through again. A merging
// mapping also holds the merged keys' values, which thereby count twice too:
// an edit under such a key would go into the merged mapping. Keys and
// scalars are not counted; no edit changes them in place.
std::map<PyObject*, int> count_references(const py::object& root) {
    std::map<PyObject*, int> counts;
    std::vector<py::object> pending{root};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        const bool mapping = PyDict_Check(node.ptr());
        if (!mapping && !PyList_Check(node.ptr())) {
            continue;
        }
        if (++counts[node.ptr()] > 1) {
            continue;
        }
        if (mapping) {
            for (py::handle value : node.attr("values")()) {
                pending.push_back(py::reinterpret_borrow<py::object>(value));
            }
            for (py::object& source : merge_sources(node)) {
                pending.push_back(std::move(source));
            }
        } else {
            for (py::handle item : node) {
                pending.push_back(py::reinterpret_borrow<py::object>(item));
            }
        }
    }
    return counts;
}

// The mapping from which `mapping` has `key` when it has the key only
// through a merge, none otherwise: the value, and the line a mark would go
// above, are that mapping's. The first merged mapping that holds the key is
// the one whose value counts.
py::object merged_holder(const py::object& mapping, const py::object& key) {
    std::vector<py::object> sources = merge_sources(mapping);
    if (sources.empty()) {
        return py::none();
    }
    for (py::handle item : mapping.attr("non_merged_items")()) {
        if (key.equal(py::object(item[py::int_(0)]))) {
            return py::none();
        }
    }
    for (const py::object& source : sources) {
        if (contains(source, key)) {
            return source;
        }
    }
    return py::none();
}

// The nodes that the edit of one line goes into or through, in the order of
// its path: each mapping that the walk passes, the one that holds the key
// last; before a mapping reached by a key that its holder has only through a
// merge, the merged mapping that holds it. At the last key a fix sets the
// value in the holding mapping itself, but replaces a list's entry within
// the list (a group's platforms), while a review mark of a merged key could
// only stand in the merged mapping. Empty when the path does not resolve or
// meets a value that is no mapping: the stage itself reports that.
std::vector<py::object> edit_trail(const py::object& obj, const py::list& keys, const py::object& key,
                                   const py::object& match, bool fix_line) {
    std::vector<py::object> trail{obj};
    py::object node = obj;
    for (std::size_t index = 0; index < keys.size();) {
        if (!PyDict_Check(node.ptr())) {
            return {};
        }
        std::size_t length = longest_key_run(node, keys, index);
        if (length == 0) {
            return {};
        }
        py::object component = joined_components(keys, index, index + length);
        if (py::object holder = merged_holder(node, component); !holder.is_none()) {
            trail.push_back(holder);
        }
        node = node.attr("get")(component);
        trail.push_back(node);
        index += length;
    }
    if (!PyDict_Check(node.ptr())) {
        return {};
    }
    if (!fix_line) {
        if (py::object holder = merged_holder(node, key); !holder.is_none()) {
            trail.push_back(holder);
        }
    } else if (!match.attr("group")("new").is_none()) {
        py::object value = node.attr("get")(key);
        if (PyList_Check(value.ptr())) {
            trail.push_back(value);
        }
    }
    return trail;
}

[[noreturn]] void raise_shared_path(const py::object& path, const py::object& node) {
    // A node that an alias refers to has an anchor; one made in memory and
    // put at two places may have none.
    py::object anchor_of = attribute_or_none(node, "yaml_anchor");
    py::object anchor = anchor_of.is_none() ? py::object(py::none()) : anchor_of();
    py::object name = anchor.is_none() ? py::object(py::none()) : py::object(anchor.attr("value"));
    py::object text = name.is_none() ? py::str(SHARED_NODE_PATH).format(path)
                                     : py::str(SHARED_ANCHOR_PATH).format(path, name);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

}  // namespace

// Refuses, before anything is edited, the lines whose edit would go into or
// through a node that other places of the document also refer to (an
// anchored node that an alias or a merge names elsewhere): a value set or a
// mark attached there would show at each of those places, in another device
// or in shared defaults. Fix lines are looked at when `fix_lines` is set,
// review lines when `review_lines` is; the record names the path and the
// anchor.
void refuse_edits_of_shared_nodes(const py::object& obj, const py::object& msg_lines, bool fix_lines,
                                  bool review_lines) {
    py::object fix_pattern = yaml_fix_pattern();
    py::object review_pattern = yaml_review_pattern();
    std::optional<std::map<PyObject*, int>> references;
    for (py::handle line : msg_lines) {
        py::object strp_line = line.attr("strip")();
        py::object match = fix_lines ? fix_pattern.attr("match")(strp_line) : py::none();
        const bool fix_line = !match.is_none();
        if (!fix_line && review_lines) {
            match = review_pattern.attr("match")(strp_line);
        }
        if (match.is_none()) {
            continue;
        }
        py::object path = match.attr("group")("path");
        py::list keys = path.attr("split")(".");
        py::object key = keys.attr("pop")();
        std::vector<py::object> trail = edit_trail(obj, keys, key, match, fix_line);
        if (trail.empty()) {
            continue;
        }
        if (!references) {
            references = count_references(obj);
        }
        for (const py::object& node : trail) {
            auto found = references->find(node.ptr());
            if (found != references->end() && found->second > 1) {
                raise_shared_path(path, node);
            }
        }
    }
}

namespace {

// --- marks --------------------------------------------------------------------

bool is_mark(const py::handle& comment) {
    return comment.attr("value").contains(py::str(MARK_TAG));
}

// Runs a look through a mapping's comments. An attribute error (a mapping
// without comments, a slot that holds several comments) ends it as if nothing
// had been found.
template <typename Look>
bool found_in_comments(Look&& look) {
    try {
        return look();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_AttributeError)) {
            throw;
        }
    }
    return false;
}

// Whether any key of the mapping carries a mark kept from an earlier run.
bool holds_abstraction_mark(const py::object& mapping) {
    return found_in_comments([&] {
        py::object items = mapping.attr("_yaml_comment").attr("items");
        for (py::handle slots : items.attr("values")()) {
            for (py::handle slot : slots) {
                if (kavro::truthy(slot) && is_mark(slot)) {
                    return true;
                }
            }
        }
        return false;
    });
}

// Whether the parent holds a mark kept from an earlier run with the key under
// which it holds this mapping. A file loaded again keeps the comments above a
// mapping's first key there, as a list, not with the mapping: without this
// look each run would add the first key's mark once more. Only that one key's
// entry counts; the parent's other keys hold the marks of its other mappings
// (each device has its own).
bool parent_holds_abstraction_mark(const YamlPlace& place) {
    if (place.parent.is_none()) {
        return false;
    }
    return found_in_comments([&] {
        py::object slots = place.parent.attr("_yaml_comment").attr("items").attr("get")(place.parent_key);
        if (slots.is_none()) {
            return false;
        }
        for (py::handle slot : slots) {
            if (!kavro::truthy(slot)) {
                continue;
            }
            if (!PyList_Check(slot.ptr())) {
                if (is_mark(slot)) {
                    return true;
                }
                continue;
            }
            for (py::handle comment : slot) {
                if (kavro::truthy(comment) && is_mark(comment)) {
                    return true;
                }
            }
        }
        return false;
    });
}

void attach_yaml_mark(const YamlPlace& place, const py::object& key, const py::object& mark) {
    if (holds_abstraction_mark(place.mapping) || parent_holds_abstraction_mark(place)) {
        return;
    }
    place.mapping.attr("yaml_set_comment_before_after_key")(key, "before"_a = mark, "indent"_a = place.indent);
}

// The index of the first entry of `entries` equal to `token`, or -1.
long long index_of_entry(const py::object& entries, const py::object& token) {
    long long index = 0;
    for (py::handle entry : entries) {
        if (py::reinterpret_borrow<py::object>(entry).equal(token)) {
            return index;
        }
        ++index;
    }
    return -1;
}

// One matched suggestion line of a YAML stage.
struct YamlLine {
    py::object line;  // as it stands in msg_lines
    py::object match;
    py::object key;
    YamlPlace place;  // of `key`
};

using YamlAction = std::function<void(const YamlLine&, const py::object& msg_lines)>;

// The line loop that both YAML stages share: each line that the stage's own
// pattern matches is handed to `action` with the place of its key; lines of
// the other stage are left for it; any other line is logged. A line whose
// edit would go through a shared node stops the stage before any edit.
py::object for_each_yaml_line(const py::object& obj, const py::object& msg_lines, const char* log_text,
                              bool fix_stage, const YamlAction& action,
                              StageRecords records = StageRecords::logged) {
    const bool logged = records == StageRecords::logged;
    py::object logger = G["logger"];
    if (logged) {
        logger.attr("debug")(log_text);
    }
    refuse_edits_of_shared_nodes(obj, msg_lines, fix_stage, !fix_stage);
    py::object replace_pattern = yaml_fix_pattern();
    py::object comment_pattern = yaml_review_pattern();
    py::object own_pattern = fix_stage ? replace_pattern : comment_pattern;
    py::object other_pattern = fix_stage ? comment_pattern : replace_pattern;

    for (py::handle line : copy_list(msg_lines)) {
        py::object strp_line = line.attr("strip")();
        py::object match = own_pattern.attr("match")(strp_line);
        if (match.is_none()) {
            if (logged && other_pattern.attr("match")(strp_line).is_none()) {
                logger.attr("warning")(py::str(LOG_UNPARSABLE) + strp_line);
            }
            continue;
        }
        py::object path = match.attr("group")("path");
        py::list keys = path.attr("split")(".");
        py::object key = keys.attr("pop")();
        YamlPlace place = walk_yaml_path(obj, path, keys);
        action(YamlLine{py::reinterpret_borrow<py::object>(line), match, key, std::move(place)}, msg_lines);
    }
    return obj;
}

// A fix line changes or adds a value and marks it. A key that holds a list
// (a group's platforms) has the named entry replaced in place, keeping the
// other entries and their order; when no entry is named so, the line is
// left unapplied.
void apply_yaml_fix_line(const YamlLine& y, const py::object& msg_lines) {
    py::object token = y.match.attr("group")("token");
    py::object new_value = y.match.attr("group")("new");
    const py::object& mapping = y.place.mapping;

    if (new_value.is_none()) {
        msg_lines.attr("remove")(y.line);
        mapping[y.key] = token;
        attach_yaml_mark(y.place, y.key, py::str(YAML_ADDITION_MARK) + y.key + py::str(": ") + token);
        return;
    }
    py::object current = mapping.attr("get")(y.key);
    if (py::isinstance<py::list>(current)) {
        long long entry = index_of_entry(current, token);
        if (entry < 0) {
            return;
        }
        msg_lines.attr("remove")(y.line);
        current[py::int_(entry)] = new_value;
    } else {
        msg_lines.attr("remove")(y.line);
        mapping[y.key] = new_value;
    }
    attach_yaml_mark(y.place, y.key, py::str(YAML_CHANGE_MARK) + y.key + py::str(" -> ") + new_value);
}

// A review line changes no value and asks for a check before its key.
void apply_yaml_comment_line(const YamlLine& y, const py::object& msg_lines) {
    msg_lines.attr("remove")(y.line);
    py::object mark = py::str(YAML_CHECK_MARK) + y.match.attr("group")("token") + py::str(" is a valid ") +
                      y.match.attr("group")("platform") + py::str(" platform");
    attach_yaml_mark(y.place, y.key, mark);
}

}  // namespace

py::object apply_yaml_fix(const py::object& obj, const py::object& msg_lines, StageRecords records) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_FIX, true, apply_yaml_fix_line, records);
}

py::object apply_yaml_comment(const py::object& obj, const py::object& msg_lines) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_COMMENT, false, apply_yaml_comment_line);
}

}  // namespace kavro::migrate
