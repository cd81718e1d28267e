// The YAML fix and comment stages: they edit a loaded round-trip document
// in memory, setting suggested values and attaching a mark before each
// changed or doubtful key, and never touch the file. Also what the
// dispatcher asks of a YAML file before it edits it: no alias of a node that
// holds it, and every anchor kept when the file is written.
#include "interrupt.hpp"
#include "messages.hpp"
#include "patcher.hpp"
#include "safety.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

namespace kavro::migrate {
namespace {

// --- marks written into the files ------------------------------------------
constexpr const char* YAML_CHANGE_MARK = "* ABSTRACTION:TOKEN_CHANGE - ";
constexpr const char* YAML_ADDITION_MARK = "* ABSTRACTION:TOKEN_ADDITION - ";
constexpr const char* YAML_CHECK_MARK = "* ABSTRACTION:TOKEN_CHECK - Please ensure ";
constexpr int YAML_INDENT_STEP = 2;

// --- log texts --------------------------------------------------------------
constexpr const char* LOG_APPLYING_FIX = "Applying fix";
constexpr const char* LOG_APPLYING_COMMENT = "Applying comment";
constexpr const char* LOG_UNPARSABLE = "Could not parse line: ";

// --- a YAML path that the document lacks ------------------------------------
constexpr const char* UNRESOLVED_PATH = "the path {!r} does not resolve: {} holds no key {!r}";
constexpr const char* DOCUMENT_NAME = "the document";
constexpr const char* MISSING_ENTRY = "the list at {!r} holds no entry {!r}";

// --- edits that the file could not keep -------------------------------------
constexpr const char* SHARED_ANCHOR_PATH =
    "the path {!r} runs through anchor {!r}, which other places share; edit it by hand";
constexpr const char* SHARED_NODE_PATH = "the path {!r} runs through a node that other places share; edit it by hand";
constexpr const char* FLOW_ROOT_PATH =
    "the path {!r} lies in a flow mapping that no key in block style holds, so no mark can stand above it; "
    "edit it by hand";
constexpr const char* RECURSIVE_ALIAS =
    "the alias at {!r} refers to anchor {!r}, which holds it, and would be lost when the file is written; "
    "edit it by hand";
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
// of that key in a file indented by two columns per level, and the mappings
// that the walk passed to get there, from the document down, each with the
// key under which it holds the next one.
struct YamlPlace {
    py::object mapping;
    int indent = 0;
    std::vector<std::pair<py::object, py::object>> passed;
};

// The place of the last key of the dotted `path`. `keys` are the components
// of the path before its last key. At each mapping the longest run of the
// components that names one of its keys is taken; a mapping that holds none
// of them ends the walk with an error, so that no value is ever set on a
// mapping outside the document. A value on the path that is no mapping fails
// at its lookup.
YamlPlace walk_yaml_path(const py::object& obj, const py::object& path, const py::list& keys) {
    YamlPlace place{obj, 0, {}};
    for (std::size_t index = 0; index < keys.size();) {
        py::object lookup = place.mapping.attr("get");  // fails first on a value that is no mapping
        std::size_t length = longest_key_run(place.mapping, keys, index);
        if (length == 0) {
            raise_unresolved_path(path, keys, index);
        }
        py::object component = joined_components(keys, index, index + length);
        place.passed.emplace_back(place.mapping, component);
        place.mapping = lookup(component);
        place.indent += YAML_INDENT_STEP;
        index += length;
    }
    return place;
}

// Whether a mapping or list is written in flow style (`{...}`, `[...]`). A
// node made in memory, or a plain dictionary or list, counts as block style.
bool in_flow_style(const py::handle& node) {
    py::object format = attribute_or_none(node, "fa");
    return !format.is_none() && kavro::truthy(format.attr("flow_style")());
}

// Whether a mapping is written in flow style (`{os: orkane, platform: ap}`).
bool is_flow_mapping(const py::handle& mapping) {
    return PyDict_Check(mapping.ptr()) && in_flow_style(mapping);
}

[[noreturn]] void raise_for_path(const char* form, const py::object& path) {
    py::str text = py::str(form).format(path);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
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

// Goes through the mappings and lists of a document: `meet(node)` is called
// at each place that refers to one (where it stands, every alias of its
// anchor, every merge of it, `<<: *base`), and the node is gone through when
// `meet` says so. Keys and scalars are not visited.
template <typename Meet>
void walk_containers(const py::object& root, Meet&& meet) {
    std::vector<py::object> pending{root};
    while (!pending.empty()) {
        py::object node = std::move(pending.back());
        pending.pop_back();
        const bool mapping = PyDict_Check(node.ptr());
        if ((!mapping && !PyList_Check(node.ptr())) || !meet(node)) {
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
}

// How many places of the document refer to each of its mappings and lists.
// An alias gives the very same object at each place, so a node met a second
// time is counted and not gone through again. A merging mapping also holds
// the merged keys' values, which thereby count twice too: an edit under such
// a key would go into the merged mapping. No edit changes a key or a scalar
// in place.
std::map<PyObject*, int> count_references(const py::object& root) {
    std::map<PyObject*, int> counts;
    walk_containers(root, [&counts](const py::object& node) { return ++counts[node.ptr()] == 1; });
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
// the list (a group's platforms): a list the mapping has only through a
// merge comes after the merged mapping, whose anchor is the one a refusal
// names. A review mark of a merged key could only stand in the merged
// mapping. Empty when the path does not resolve or meets a value that is no
// mapping: the stage itself reports that.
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
            if (py::object holder = merged_holder(node, key); !holder.is_none()) {
                trail.push_back(holder);
            }
            trail.push_back(value);
        }
    }
    return trail;
}

// The anchor of a node as the library keeps it, or none: a node that an
// alias refers to has one; a node made in memory and put at two places may
// have none.
py::object node_anchor(const py::handle& node) {
    py::object anchor_of = attribute_or_none(node, "yaml_anchor");
    return anchor_of.is_none() ? py::object(py::none()) : anchor_of();
}

// The name of a node's anchor, or none.
py::object anchor_name(const py::handle& node) {
    py::object anchor = node_anchor(node);
    return anchor.is_none() ? py::object(py::none()) : py::object(anchor.attr("value"));
}

[[noreturn]] void raise_shared_path(const py::object& path, const py::object& node) {
    py::object name = anchor_name(node);
    if (name.is_none()) {
        raise_for_path(SHARED_NODE_PATH, path);
    }
    py::str text = py::str(SHARED_ANCHOR_PATH).format(path, name);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// The value that a fix line replaces: the key's value in the mapping at
// the end of `trail`, or the named entry of the list there (a group's
// platforms); none when there is none.
py::object replaced_value(const std::vector<py::object>& trail, const py::object& key, const py::object& match) {
    const py::object& last = trail.back();
    if (PyDict_Check(last.ptr())) {
        return last.attr("get")(key);
    }
    py::object token = match.attr("group")("token");
    for (py::handle entry : last) {
        if (token.equal(entry)) {
            return py::reinterpret_borrow<py::object>(entry);
        }
    }
    return py::none();
}

// Whether a scalar stands at more than one place of the document: an
// anchored value (`platform: &p q7400`) and its aliases (`platform: *p`) are
// one object. Setting one place would take the anchor from the others or
// hand them the new value, and the library would write the comment of one
// place at another.
bool shared_scalar(const py::object& root, const py::object& value) {
    if (value.is_none() || PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || anchor_name(value).is_none()) {
        return false;
    }
    int places = 0;
    std::unordered_set<PyObject*> seen;  // a node that an alias names again holds the same values
    walk_containers(root, [&](const py::object& node) {
        if (!seen.insert(node.ptr()).second) {
            return false;
        }
        const bool mapping = PyDict_Check(node.ptr());
        for (py::handle item : mapping ? py::object(node.attr("values")()) : node) {
            places += item.is(value) ? 1 : 0;
        }
        return places < 2;
    });
    return places > 1;
}

}  // namespace

// Refuses, before anything is edited, the lines whose edit the written file
// could not keep as meant:
// - an edit that would go into or through a node that other places of the
//   document also refer to (an anchored node that an alias or a merge names
//   elsewhere): a value set or a mark attached there would show at each of
//   those places, in another device or in shared defaults; the record names
//   the path and the anchor;
// - a fix line whose value is a scalar that other places share (an anchored
//   value, `platform: &p q7400`, and its aliases, `platform: *p`): the set
//   would either take the anchor from the others or hand them the new
//   value; the record names the path and the anchor;
// - a review line in a document that is one flow mapping as a whole: its
//   mark would have no key in block style to stand above. A fix line there
//   is refused by the fix stage, and only when it changes a value.
// Fix lines are looked at when `fix_lines` is set, review lines when
// `review_lines` is.
void refuse_unsafe_yaml_edits(const py::object& obj, const py::object& msg_lines, bool fix_lines,
                              bool review_lines) {
    py::object fix_pattern = yaml_fix_pattern();
    py::object review_pattern = yaml_review_pattern();
    std::optional<std::map<PyObject*, int>> references;
    std::optional<bool> flow_root;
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
        if (!flow_root) {
            flow_root = is_flow_mapping(obj);
        }
        // A review line always attaches a mark; whether a fix line changes
        // anything is known only once the fix stage has handled every line,
        // which refuses it then (StageMarks).
        if (*flow_root && !fix_line) {
            raise_for_path(FLOW_ROOT_PATH, path);
        }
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
        if (fix_line) {
            // a line that sets the value the key holds changes nothing
            py::object value = replaced_value(trail, key, match);
            py::object target = match.attr("group")("new");
            if (target.is_none()) {
                target = match.attr("group")("token");
            }
            if (value.not_equal(target) && shared_scalar(obj, value)) {
                raise_shared_path(path, value);
            }
        }
    }
}

// The loader reads an alias of a node that holds it (`r1: &r1` with
// `self: *r1` inside) as null, and writing the document back would put an
// empty value in its place; a merge of such a node fails to load. So a file
// whose composed nodes hold such an alias is refused, naming where the alias
// stands and its anchor. Keys are not gone through.
void refuse_recursive_aliases(const py::object& root) {
    if (root.is_none()) {
        return;
    }
    struct Frame {
        py::object node;
        py::object component;  // under which the node stands; none for the root
        std::vector<std::pair<py::object, py::object>> children;
        std::size_t next = 0;
    };
    auto children_of = [](const py::object& node) {
        std::vector<std::pair<py::object, py::object>> children;
        py::object kind = node.attr("id");
        if (kind.equal(py::str("mapping"))) {
            for (py::handle pair : node.attr("value")) {
                py::object key_node = pair[py::int_(0)];
                py::object component = py::object(key_node.attr("id")).equal(py::str("scalar"))
                                           ? py::object(key_node.attr("value"))
                                           : py::object(py::str("?"));
                children.emplace_back(component, pair[py::int_(1)]);
            }
        } else if (kind.equal(py::str("sequence"))) {
            long long index = 0;
            for (py::handle item : node.attr("value")) {
                children.emplace_back(py::str(std::to_string(index++)), py::reinterpret_borrow<py::object>(item));
            }
        }
        return children;
    };
    std::unordered_set<PyObject*> open;
    std::unordered_set<PyObject*> done;
    std::vector<Frame> stack;
    stack.push_back(Frame{root, py::none(), children_of(root)});
    open.insert(root.ptr());
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.children.size()) {
            open.erase(frame.node.ptr());
            done.insert(frame.node.ptr());
            stack.pop_back();
            continue;
        }
        auto [component, child] = frame.children[frame.next++];
        if (open.count(child.ptr()) != 0) {
            py::list components;
            for (std::size_t level = 1; level < stack.size(); ++level) {
                components.append(stack[level].component);
            }
            components.append(component);
            py::object where = py::str(".").attr("join")(components);
            py::str text = py::str(RECURSIVE_ALIAS).format(where, child.attr("anchor"));
            PyErr_SetObject(PyExc_ValueError, text.ptr());
            throw py::error_already_set();
        }
        if (done.count(child.ptr()) != 0) {
            continue;
        }
        open.insert(child.ptr());
        std::vector<std::pair<py::object, py::object>> grandchildren = children_of(child);
        stack.push_back(Frame{child, component, std::move(grandchildren)});
    }
}

// The library writes an anchor of a mapping or list only when an alias or a
// merge refers to it; one that nothing refers to (yet) is the user's and is
// kept.
void keep_unused_anchors(const py::object& document) {
    std::unordered_set<PyObject*> seen;
    walk_containers(document, [&seen](const py::object& node) {
        if (!seen.insert(node.ptr()).second) {
            return false;
        }
        py::object anchor = node_anchor(node);
        if (!anchor.is_none() && !kavro::truthy(anchor.attr("always_dump"))) {
            node.attr("yaml_set_anchor")(anchor.attr("value"), "always_dump"_a = true);
        }
        return true;
    });
}

namespace {

// --- the lines that follow a mapping's last entry ------------------------------
//
// The library keeps the blank lines and comments that follow the text of a
// block mapping (a section header, a `# rack 2` above the next device, a mark
// above the next key) with the entry written last, down to the innermost
// one: in the comment slot after that entry's value, after its end-of-line
// comment, and, after an alias in a list, with the end of that list. A key
// added to the mapping is written after them, so they are handed on to
// whichever entry the mapping writes last after an edit, and stay directly
// above what they introduce.

// Where the library keeps the comment after one entry's value: slot 2 of a
// mapping key's comment entry, slot 0 of a list item's.
struct EntrySlot {
    py::object node;
    py::object key;  // the key, or the index of a list item
    std::size_t index = 0;
};

// Where the lines after the text of a block mapping are kept: the slot of
// its innermost last entry, then the end comments of the mappings and lists
// below the mapping that hold that entry, innermost first.
struct TrailingPlace {
    EntrySlot slot;
    std::vector<py::object> holders;  // innermost first
};

constexpr std::size_t MAPPING_VALUE_SLOT = 2;
constexpr std::size_t LIST_ITEM_SLOT = 0;
constexpr std::size_t COMMENT_SLOTS = 4;
// Where a round-trip node keeps its comment table.
constexpr const char* COMMENT_ATTRIBUTE = "_yaml_comment";

// The key that a block mapping's text writes last; none when the mapping has
// no entry of its own, or when its merge (`<<: *base`) is written after its
// own entries: the library keeps what follows a merge with the next key.
std::optional<py::object> last_written_key(const py::object& mapping) {
    py::object own_items = attribute_or_none(mapping, "non_merged_items");
    if (own_items.is_none()) {
        return std::nullopt;
    }
    py::object last;
    std::size_t own = 0;
    for (py::handle item : own_items()) {
        last = item[py::int_(0)];
        ++own;
    }
    if (own == 0) {
        return std::nullopt;
    }
    if (!merge_sources(mapping).empty()) {
        // the merge stands at this place among the own entries (the first one
        // in older releases, which keep no place)
        py::object place = attribute_or_none(attribute_or_none(mapping, MERGE_ATTRIBUTE), "merge_pos");
        if (!place.is_none() && place.cast<std::size_t>() >= own) {
            return std::nullopt;
        }
    }
    return last;
}

// Where the loader keeps a node's lines and columns (`lc`); none for a value
// that keeps none (a plain text).
py::object recorded_positions(const py::handle& node) {
    return attribute_or_none(node, "lc");
}

// The line on which the loader found a node; none for one it did not load.
std::optional<long long> node_line(const py::object& node) {
    py::object recorded = recorded_positions(node);
    py::object line = recorded.is_none() ? py::object(py::none()) : attribute_or_none(recorded, "line");
    return PyLong_Check(line.ptr()) ? std::optional<long long>(line.cast<long long>()) : std::nullopt;
}

// The line and column at which the loader found each key of a mapping, or
// each list item's node, by key or index (what `lc.key(key)` reads); none
// for a node that it did not load.
py::object entry_positions(const py::object& node) {
    py::object recorded = recorded_positions(node);
    py::object positions = recorded.is_none() ? py::object(py::none()) : attribute_or_none(recorded, "data");
    return PyDict_Check(positions.ptr()) ? positions : py::object(py::none());
}

// The line and column at which the loader found a key of a mapping, or the
// start of a list item's node; none for one it did not load.
py::object entry_position(const py::object& node, const py::object& key) {
    py::object positions = entry_positions(node);
    return positions.is_none() ? positions : py::object(positions.attr("get")(key));
}

// Whether the text of `value`, the value of the entry of `slot`, is written
// there. An alias (`links: *uplinks`) is written as its name alone; the
// node's text stands where its anchor is, further up, and the lines after an
// alias are kept with the next key or with the end of the list that holds
// it. A key's value whose node the loader found before the key is such an
// alias; a list item's position is its node's, so an anchored item counts
// as an alias.
bool written_at(const EntrySlot& slot, const py::object& value) {
    if (PyList_Check(slot.node.ptr())) {
        return anchor_name(value).is_none();
    }
    std::optional<long long> line = node_line(value);
    py::object key_position = entry_position(slot.node, slot.key);
    return !line || key_position.is_none() || *line >= py::object(key_position[py::int_(0)]).cast<long long>();
}

// The place that holds what follows the text of the block mapping
// `mapping`: the slot of its last written entry, or, when that entry's value
// is a block mapping or block list written there, of the value's last
// written entry, and so on down. None for a mapping in flow style, whose
// following lines come after its closing brace and so after any key added
// to it, and when a merge is written last.
std::optional<TrailingPlace> trailing_place(const py::object& mapping) {
    if (!PyDict_Check(mapping.ptr()) || in_flow_style(mapping)) {
        return std::nullopt;
    }
    std::optional<py::object> key = last_written_key(mapping);
    if (!key) {
        return std::nullopt;
    }
    TrailingPlace place{EntrySlot{mapping, *key, MAPPING_VALUE_SLOT}, {}};
    for (;;) {
        EntrySlot& slot = place.slot;
        py::object value = slot.node[slot.key];
        if (!written_at(slot, value) || in_flow_style(value)) {
            break;
        }
        if (PyDict_Check(value.ptr())) {
            key = last_written_key(value);
            if (!key) {
                return std::nullopt;
            }
            slot = EntrySlot{value, *key, MAPPING_VALUE_SLOT};
        } else if (PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) > 0) {
            slot = EntrySlot{value, py::int_(PyList_GET_SIZE(value.ptr()) - 1), LIST_ITEM_SLOT};
        } else {
            break;
        }
        place.holders.insert(place.holders.begin(), value);
    }
    return place;
}

// The comment table of a node, or none.
py::object comment_table(const py::handle& node) {
    return attribute_or_none(node, COMMENT_ATTRIBUTE);
}

// The comment lines that a mapping or list keeps after its text (its
// comment table's `end`), as a new list.
py::list end_comments(const py::handle& node) {
    py::list tokens;
    py::object table = comment_table(node);
    py::object end = table.is_none() ? py::object(py::none()) : py::object(table.attr("end"));
    if (PyList_Check(end.ptr())) {
        for (py::handle token : end) {
            if (!attribute_or_none(token, "value").is_none()) {
                tokens.append(token);
            }
        }
    }
    return tokens;
}

// The comment token in a slot, or none.
py::object slot_token(const EntrySlot& slot) {
    py::object table = comment_table(slot.node);
    if (table.is_none()) {
        return py::none();
    }
    py::object entry = table.attr("items").attr("get")(slot.key);
    if (!PyList_Check(entry.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(entry.ptr())) <= slot.index) {
        return py::none();
    }
    py::object token = entry[py::int_(slot.index)];
    return attribute_or_none(token, "value").is_none() ? py::object(py::none()) : token;
}

void set_slot_token(const EntrySlot& slot, const py::object& token) {
    py::list empty_entry;
    for (std::size_t index = 0; index < COMMENT_SLOTS; ++index) {
        empty_entry.append(py::none());
    }
    py::object entry = slot.node.attr("ca").attr("items").attr("setdefault")(slot.key, empty_entry);
    entry[py::int_(slot.index)] = token;
}

// The value of the entry of a slot; none when the entry is gone.
py::object entry_value(const EntrySlot& slot) {
    if (PyDict_Check(slot.node.ptr())) {
        return slot.node.attr("get")(slot.key);
    }
    const auto index = slot.key.cast<py::ssize_t>();
    return index < PyList_GET_SIZE(slot.node.ptr()) ? py::object(slot.node[slot.key]) : py::object(py::none());
}

// How much of a slot's comment belongs to the line of the entry's value
// itself: its end-of-line comment, or the bare line end, up to the first
// line end; nothing after a block text (`|`, `>`), whose text ends with its
// own line end.
std::size_t own_line_length(const EntrySlot& slot, std::string_view comment) {
    py::object style = attribute_or_none(entry_value(slot), "style");
    if (PyUnicode_Check(style.ptr())) {
        const std::string written = kavro::str(style);
        if (written == "|" || written == ">") {
            return 0;
        }
    }
    const std::size_t line_end = comment.find('\n');
    return line_end == std::string_view::npos ? comment.size() : line_end + 1;
}

// The column at which the loader found the keys of `mapping`; none for a
// mapping that it did not load.
std::optional<std::size_t> key_column(const py::object& mapping) {
    py::object positions = entry_positions(mapping);
    if (positions.is_none()) {
        return std::nullopt;
    }
    for (py::handle position : positions.attr("values")()) {
        return position[py::int_(1)].cast<std::size_t>();
    }
    return std::nullopt;
}

// How much of the lines that follow an entry stays with it: the comments
// indented deeper than `column`, the keys of the mapping being edited, that
// come first (a commented-out entry of a nested mapping belongs to that
// mapping), with the blank lines between them. All of it stays when no
// line is indented at `column` or less.
std::size_t nested_lines_length(std::string_view lines, std::optional<std::size_t> column) {
    if (!column) {
        return 0;
    }
    std::size_t kept = 0;
    for (std::size_t start = 0; start < lines.size();) {
        std::size_t end = lines.find('\n', start);
        end = end == std::string_view::npos ? lines.size() : end + 1;
        std::string_view line = lines.substr(start, end - start);
        const std::size_t indent = line.find_first_not_of(" \t");
        if (indent != std::string_view::npos && line[indent] != '\n' && line[indent] != '\r') {
            if (indent <= *column) {
                return kept;
            }
            kept = end;
        }
        start = end;
    }
    return kept;
}

// One comment token that holds lines after an entry: `lines` is its text
// from where those lines begin, each line with its indentation (a comment
// that begins on a line of its own leaves that line's indentation to the
// token's column); `kept` is the part of the token before them.
struct TrailingToken {
    py::object token;
    std::string kept;
    std::size_t first_indent = 0;
    std::string lines;
};

TrailingToken trailing_token(const py::object& token, std::size_t own) {
    const std::string comment = kavro::str(token.attr("value"));
    const std::size_t first_indent =
        own == 0 && !comment.empty() && comment.front() != '\n'
            ? py::object(token.attr("start_mark").attr("column")).cast<std::size_t>()
            : 0;
    return TrailingToken{token, comment.substr(0, own), first_indent,
                         std::string(first_indent, ' ') + comment.substr(own)};
}

// The text that a token keeps when only the first `length` characters of its
// lines stay; empty when nothing of it stays.
std::string kept_text(const TrailingToken& part, std::size_t length) {
    return length == 0 ? part.kept : part.kept + part.lines.substr(part.first_indent, length - part.first_indent);
}

// The lines that follow an entry, taken out of where the library kept them:
// a token that held them (for its kind and position) and their text, each
// line with its indentation; none when there are none.
struct TrailingLines {
    py::object token;
    std::string text;
};

std::optional<TrailingLines> take_trailing_lines(const TrailingPlace& place, std::optional<std::size_t> column) {
    std::vector<TrailingToken> parts;
    std::optional<std::size_t> slot_part;
    py::object token = slot_token(place.slot);
    if (!token.is_none()) {
        const std::string comment = kavro::str(token.attr("value"));
        parts.push_back(trailing_token(token, own_line_length(place.slot, comment)));
        slot_part = 0;
    }
    std::vector<std::size_t> holder_parts;  // of each holder, the number of its first part
    for (const py::object& holder : place.holders) {
        holder_parts.push_back(parts.size());
        for (py::handle end_token : end_comments(holder)) {
            parts.push_back(trailing_token(py::reinterpret_borrow<py::object>(end_token), 0));
        }
    }
    std::string all;
    for (const TrailingToken& part : parts) {
        all += part.lines;
    }
    std::size_t stays = nested_lines_length(all, column);
    if (stays >= all.size()) {
        return std::nullopt;
    }
    TrailingLines taken{parts.front().token, all.substr(stays)};

    // each token keeps what of its lines stays
    std::vector<std::size_t> kept_lengths;
    for (const TrailingToken& part : parts) {
        kept_lengths.push_back(std::min(stays, part.lines.size()));
        stays -= kept_lengths.back();
    }
    if (slot_part) {
        const std::string kept = kept_text(parts[*slot_part], kept_lengths[*slot_part]);
        if (kept.empty()) {
            set_slot_token(place.slot, py::none());
        } else {
            // The token itself keeps the rest: a flow list shares it with the
            // slot that holds the list.
            parts[*slot_part].token.attr("value") = py::str(kept);
        }
    }
    for (std::size_t holder = 0; holder < place.holders.size(); ++holder) {
        const std::size_t first = holder_parts[holder];
        const std::size_t end = holder + 1 < holder_parts.size() ? holder_parts[holder + 1] : parts.size();
        if (first == end) {
            continue;
        }
        py::list kept_tokens;
        for (std::size_t index = first; index < end; ++index) {
            if (kept_lengths[index] == 0) {
                continue;
            }
            parts[index].token.attr("value") = py::str(kept_text(parts[index], kept_lengths[index]));
            kept_tokens.append(parts[index].token);
        }
        comment_table(place.holders[holder]).attr("end") = kept_tokens;
    }
    return taken;
}

// A new comment token of the kind of `like` that holds `text` on lines of
// its own: the first line's indentation is the token's column.
py::object own_lines_token(const py::object& like, const std::string& text) {
    const std::size_t indent = std::min(text.find_first_not_of(' '), text.size());
    py::object mark = py::module_::import("ruamel.yaml.error").attr("CommentMark")(indent);
    return like.attr("__class__")(py::str(text.substr(indent)), mark);
}

// Puts the lines after the text of the entry of `place`: into its slot, or,
// after an alias in a list, at the end of that list.
void give_trailing_lines(const TrailingPlace& place, const TrailingLines& lines) {
    const EntrySlot& slot = place.slot;
    py::object value = entry_value(slot);
    if (!place.holders.empty() && !written_at(slot, value)) {
        py::list end_tokens = end_comments(place.holders.front());
        end_tokens.append(own_lines_token(lines.token, lines.text));
        place.holders.front().attr("ca").attr("end") = end_tokens;
        return;
    }
    py::object token = slot_token(slot);
    if (!token.is_none()) {
        token.attr("value") = py::str(kavro::str(token.attr("value")) + lines.text);
    } else if (own_line_length(slot, "\n") != 0) {
        set_slot_token(slot, lines.token.attr("__class__")(py::str("\n" + lines.text), lines.token.attr("start_mark")));
    } else {
        // after a block text
        set_slot_token(slot, own_lines_token(lines.token, lines.text));
    }
}

// Makes an edit of `mapping` that may change which entry its text writes
// last (a key added, a key set that it had only through a merge, a key
// removed): the lines that followed the mapping's text before the edit
// follow it after the edit too.
template <typename Edit>
void edit_keeping_trailing_lines(const py::object& mapping, Edit&& edit) {
    std::optional<TrailingPlace> before = trailing_place(mapping);
    std::optional<TrailingLines> lines;
    if (before) {
        lines = take_trailing_lines(*before, key_column(mapping));
    }
    edit();
    if (!lines) {
        return;
    }
    std::optional<TrailingPlace> after = trailing_place(mapping);
    give_trailing_lines(after ? *after : *before, *lines);
}

// Sets `key` of a mapping of the document to `value`; a key that the mapping
// did not hold itself goes after its last entry and before the lines that
// follow that entry.
void set_yaml_key(const py::object& mapping, const py::object& key, const py::object& value) {
    // A key that the mapping holds itself keeps its place, and with a plain
    // value before and after, the lines kept with it stay where they are.
    const auto plain = [](const py::handle& node) { return !PyDict_Check(node.ptr()) && !PyList_Check(node.ptr()); };
    if (contains(mapping, key) && merged_holder(mapping, key).is_none() && plain(mapping[key]) && plain(value)) {
        mapping[key] = value;
        return;
    }
    edit_keeping_trailing_lines(mapping, [&] { mapping[key] = value; });
}

// Removes `key` from a mapping of the document; the lines that followed it
// as the last entry follow the entry now written last.
void remove_yaml_key(const py::object& mapping, const py::object& key) {
    edit_keeping_trailing_lines(mapping, [&] { mapping.attr("__delitem__")(key); });
}

// --- where a mark already stands ------------------------------------------------

// Where the mark of a key stands: above the key itself; for a key of a flow
// mapping, where the library keeps no comment, above the nearest key on its
// path that is written in block style, the one whose mapping holds the
// outermost flow mapping. `path` leads from the document to `mapping`. A
// document that is one flow mapping as a whole has no such key: no spot.
struct MarkSpot {
    py::object mapping;
    py::object key;
    int indent = 0;
    std::vector<py::object> path;
};

std::optional<MarkSpot> mark_spot(const YamlPlace& place, const py::object& key) {
    const auto& passed = place.passed;
    for (std::size_t level = 0; level <= passed.size(); ++level) {
        const py::object& mapping = level < passed.size() ? passed[level].first : place.mapping;
        if (!is_flow_mapping(mapping)) {
            continue;
        }
        if (level == 0) {
            return std::nullopt;
        }
        MarkSpot spot{passed[level - 1].first, passed[level - 1].second, YAML_INDENT_STEP * static_cast<int>(level - 1),
                      {}};
        for (std::size_t above = 0; above + 1 < level; ++above) {
            spot.path.push_back(passed[above].second);
        }
        return spot;
    }
    MarkSpot spot{place.mapping, key, place.indent, {}};
    for (const auto& step : passed) {
        spot.path.push_back(step.second);
    }
    return spot;
}

// The marks that stand above the keys of one document: those of the text it
// was loaded from, and those that the stages attached to it since.
struct MarkBook {
    py::object text;       // the text; none until a stand-in is made
    py::object positions;  // the document whose recorded key lines are lines of `text`
    std::optional<kavro::TextLines> lines;
    std::set<std::tuple<PyObject*, std::string, std::string>> attached;
};

// The books of the documents whose file's text the dispatcher gave, for the
// length of its call. Used under the interpreter lock only; never destroyed,
// so that no interpreter object outlives the interpreter in it.
std::map<PyObject*, std::shared_ptr<MarkBook>>& registered_books() {
    static auto* books = new std::map<PyObject*, std::shared_ptr<MarkBook>>();
    return *books;
}

// The book of `document`: the registered one, or, for a document that comes
// without its file's text (a stage called on a document loaded from a text
// or made in memory), a new one for this stage alone. The library records
// the line of each key in the text a document was loaded from, but not that
// text, so for such a document the text that stands in for its file is its
// own dump, as the dispatcher would write it, with the key lines of a
// document loaded back from that dump: a mark then counts as standing above
// a key exactly when it would stand there in the written file. The stand-in
// is made only when a mark is to be attached.
std::shared_ptr<MarkBook> book_of(const py::object& document) {
    auto found = registered_books().find(document.ptr());
    return found != registered_books().end() ? found->second : std::make_shared<MarkBook>();
}

const kavro::TextLines& book_lines(MarkBook& book, const py::object& document) {
    if (!book.text) {
        py::object yaml = editing_yaml();
        book.text = dump_yaml_document(yaml, document);
        book.positions = yaml.attr("load")(book.text);
    }
    if (!book.lines) {
        book.lines.emplace(py::str(book.text));
    }
    return *book.lines;
}

// The line (from 0) on which the key of `spot` stands in the book's text;
// none for a key that the text does not hold (one added in memory).
std::optional<std::size_t> key_line(const MarkBook& book, const py::object& document, const MarkSpot& spot) {
    py::object mapping = spot.mapping;
    if (book.positions.ptr() != document.ptr()) {
        mapping = book.positions;
        for (const py::object& component : spot.path) {
            if (!PyDict_Check(mapping.ptr())) {
                return std::nullopt;
            }
            mapping = mapping.attr("get")(component);
        }
    }
    py::object position = entry_position(mapping, spot.key);
    if (position.is_none()) {
        return std::nullopt;
    }
    return position[py::int_(0)].cast<std::size_t>();
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view BLANKS = " \t\r\n";
    const std::size_t first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// Whether the comment lines directly above line `line` (from 0) hold `mark`;
// a blank line or any line that is no comment ends them.
bool mark_stands_above(const kavro::TextLines& lines, std::size_t line, std::string_view mark) {
    for (std::size_t index = std::min(line, lines.size()); index-- > 0;) {
        std::string_view text = lines.view(index);
        if (index == 0 && text.substr(0, std::string_view(BYTE_ORDER_MARK).size()) == BYTE_ORDER_MARK) {
            text.remove_prefix(std::string_view(BYTE_ORDER_MARK).size());
        }
        text = trimmed(text);
        if (text.empty() || text.front() != '#') {
            return false;
        }
        if (trimmed(text.substr(1)) == mark) {
            return true;
        }
    }
    return false;
}

using AttachedMark = std::tuple<PyObject*, std::string, std::string>;

// --- marks of one stage -------------------------------------------------------

// A mark that a stage will attach once all its lines are handled.
struct PendingMark {
    py::object holder;  // the mapping that holds the key the mark is about
    py::object key;
    bool rewrite;  // the mark of a value set for the key as a whole
    py::object text;
    std::optional<MarkSpot> spot;
    py::object line_path;  // the path as the line wrote it
    bool dropped = false;
};

// The value a key held before the stage first set it (none when it held
// none), and whether the mapping held it itself or only through a merge.
struct FirstValue {
    py::object holder;
    py::object key;
    py::object value;
    bool own = false;

    // Gives the key back the value it held before the stage.
    void restore() const {
        if (value && own) {
            set_yaml_key(holder, key, value);  // the value as the file wrote it, quotes included
        } else {
            remove_yaml_key(holder, key);  // a merged value comes through the merge again
        }
    }
};

// An entry of a list (a group's platforms) that the stage replaced.
struct ReplacedEntry {
    py::object list;
    long long index;
    py::object value;  // the entry before the stage
};

// The marks of one stage call, attached when its last line is handled, so
// that a key set twice keeps only the mark of the value it keeps, and a key
// whose value ends as it was keeps no mark. It also keeps what the stage
// changed, so that it can tell whether the stage changed the document.
class StageMarks {
public:
    explicit StageMarks(py::object document) : document_(std::move(document)) {}

    // Before an entry of a list is replaced.
    void before_entry_change(const py::object& list, long long index) {
        replaced_.push_back(ReplacedEntry{list, index, list[py::int_(index)]});
    }

    // Before a key's value is set as a whole: the value it holds, the first
    // time, when it holds one.
    void before_rewrite(const py::object& holder, const py::object& key) {
        for (const FirstValue& first : first_values_) {
            if (first.holder.is(holder) && first.key.equal(key)) {
                return;
            }
        }
        if (contains(holder, key)) {
            first_values_.push_back(FirstValue{holder, key, holder[key], merged_holder(holder, key).is_none()});
        } else {
            first_values_.push_back(FirstValue{holder, key, py::object()});
        }
    }

    void add(const YamlPlace& place, const py::object& key, const py::object& line_path, const py::object& text,
             bool rewrite) {
        if (rewrite) {
            drop_rewrites(place.mapping, key);
        }
        pending_.push_back(PendingMark{place.mapping, key, rewrite, text, mark_spot(place, key), line_path});
    }

    // Attaches the marks; returns whether the stage changed the document: a
    // value set that the key did not hold, a key added, an entry replaced or
    // a mark attached. In a document that is one flow mapping as a whole no
    // mark can stand, so a stage that would change it is refused with every
    // value as it was.
    bool attach() {
        bool changed = !replaced_.empty();
        for (const FirstValue& first : first_values_) {
            if (first.value && py::object(first.holder[first.key]).equal(first.value)) {
                first.restore();
                drop_rewrites(first.holder, first.key);
            } else {
                changed = true;
            }
        }
        for (const PendingMark& mark : pending_) {
            if (!mark.dropped && !mark.spot) {
                undo();
                raise_for_path(FLOW_ROOT_PATH, mark.line_path);
            }
        }
        std::shared_ptr<MarkBook> book;
        for (PendingMark& mark : pending_) {
            if (mark.dropped) {
                continue;
            }
            if (!book) {
                book = book_of(document_);
            }
            const MarkSpot& spot = *mark.spot;
            AttachedMark attached{spot.mapping.ptr(), kavro::str(spot.key), kavro::str(mark.text)};
            if (book->attached.count(attached) != 0 || stands_in_text(*book, spot, std::get<2>(attached))) {
                continue;
            }
            spot.mapping.attr("yaml_set_comment_before_after_key")(spot.key, "before"_a = mark.text,
                                                                   "indent"_a = spot.indent);
            book->attached.insert(std::move(attached));
            changed = true;
        }
        return changed;
    }

private:
    // Every value as it was before the stage, the latest edit undone first.
    void undo() {
        for (auto entry = replaced_.rbegin(); entry != replaced_.rend(); ++entry) {
            entry->list[py::int_(entry->index)] = entry->value;
        }
        for (auto first = first_values_.rbegin(); first != first_values_.rend(); ++first) {
            if (!first->value || py::object(first->holder[first->key]).not_equal(first->value)) {
                first->restore();
            }
        }
    }

    void drop_rewrites(const py::object& holder, const py::object& key) {
        for (PendingMark& mark : pending_) {
            if (mark.rewrite && mark.holder.is(holder) && mark.key.equal(key)) {
                mark.dropped = true;
            }
        }
    }

    bool stands_in_text(MarkBook& book, const MarkSpot& spot, const std::string& mark) {
        const kavro::TextLines& lines = book_lines(book, document_);
        std::optional<std::size_t> line = key_line(book, document_, spot);
        return line && mark_stands_above(lines, *line, mark);
    }

    py::object document_;
    std::vector<PendingMark> pending_;
    std::vector<FirstValue> first_values_;
    std::vector<ReplacedEntry> replaced_;
};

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
    py::object path;  // the dotted path as the line writes it
    py::object key;
    YamlPlace place;  // of `key`
};

using YamlAction = std::function<void(const YamlLine&, const py::object& msg_lines, StageMarks& marks)>;

// The line loop that both YAML stages share: each line that the stage's own
// pattern matches is handed to `action` with the place of its key; lines of
// the other stage are left for it; a change in another form is the fix
// stage's to record as not made; any other line is logged. A line whose
// edit the file could not keep stops the stage before any edit. The marks
// are attached once every line is handled; `changed`, when given, is set to
// whether the stage changed the document.
py::object for_each_yaml_line(const py::object& obj, const py::object& msg_lines, const char* log_text,
                              bool fix_stage, const YamlAction& action, StageRecords records, bool* changed) {
    // A line that neither stage reads is warned about once, by the last
    // stage that runs on the lines.
    const bool warn_unread = records == StageRecords::logged;
    py::object logger = G["logger"];
    logger.attr("debug")(log_text);
    refuse_unsafe_yaml_edits(obj, msg_lines, fix_stage, !fix_stage);
    py::object replace_pattern = yaml_fix_pattern();
    py::object comment_pattern = yaml_review_pattern();
    py::object own_pattern = fix_stage ? replace_pattern : comment_pattern;
    py::object other_pattern = fix_stage ? comment_pattern : replace_pattern;

    StageMarks marks(obj);
    std::optional<YamlOtherReader> other_reader;
    for (py::handle line : copy_list(msg_lines)) {
        py::object strp_line = line.attr("strip")();
        py::object match = own_pattern.attr("match")(strp_line);
        if (match.is_none()) {
            if (other_pattern.attr("match")(strp_line).is_none()) {
                if (!other_reader) {
                    other_reader.emplace();
                }
                // A change in a form no fix line has is the fix stage's to
                // record as not made; only a line that suggests no change
                // and that no stage reads is warned about.
                const OtherLine kind = other_reader->other(strp_line);
                if (kind != OtherLine::no_change) {
                    if (fix_stage) {
                        UnappliedFixes::note_other(kind, strp_line);
                    }
                } else if (warn_unread) {
                    logger.attr("warning")(py::str(LOG_UNPARSABLE) + strp_line);
                }
            }
            continue;
        }
        py::object path = match.attr("group")("path");
        py::list keys = path.attr("split")(".");
        py::object key = keys.attr("pop")();
        YamlPlace place = walk_yaml_path(obj, path, keys);
        action(YamlLine{py::reinterpret_borrow<py::object>(line), match, path, key, std::move(place)}, msg_lines,
               marks);
    }
    const bool stage_changed = marks.attach();
    if (changed != nullptr) {
        *changed = stage_changed;
    }
    return obj;
}

// A list that holds no entry named as a fix line says fails before the file
// is written, as a path that does not resolve does.
[[noreturn]] void raise_missing_entry(const py::object& path, const py::object& token) {
    py::str text = py::str(MISSING_ENTRY).format(path, token);
    PyErr_SetObject(PyExc_LookupError, text.ptr());
    throw py::error_already_set();
}

// A fix line changes or adds a value and marks it. A key that holds a list
// (a group's platforms) has the named entry replaced in place, keeping the
// other entries and their order; a list without such an entry fails. A line
// whose value the key already holds is handled without a change and without
// a mark.
void apply_yaml_fix_line(const YamlLine& y, const py::object& msg_lines, StageMarks& marks) {
    py::object token = y.match.attr("group")("token");
    py::object new_value = y.match.attr("group")("new");
    const py::object& mapping = y.place.mapping;

    if (new_value.is_none()) {
        msg_lines.attr("remove")(y.line);
        if (contains(mapping, y.key) && py::object(mapping[y.key]).equal(token)) {
            return;
        }
        marks.before_rewrite(mapping, y.key);
        set_yaml_key(mapping, y.key, token);
        marks.add(y.place, y.key, y.path, py::str(YAML_ADDITION_MARK) + y.key + py::str(": ") + token, true);
        return;
    }
    py::object mark = py::str(YAML_CHANGE_MARK) + y.key + py::str(" -> ") + new_value;
    py::object current = mapping.attr("get")(y.key);
    if (py::isinstance<py::list>(current)) {
        long long entry = index_of_entry(current, token);
        if (entry < 0) {
            raise_missing_entry(y.path, token);
        }
        msg_lines.attr("remove")(y.line);
        if (token.equal(new_value)) {
            return;
        }
        marks.before_entry_change(current, entry);
        current[py::int_(entry)] = new_value;
        marks.add(y.place, y.key, y.path, mark, false);
        return;
    }
    msg_lines.attr("remove")(y.line);
    if (contains(mapping, y.key) && current.equal(new_value)) {
        return;
    }
    marks.before_rewrite(mapping, y.key);
    set_yaml_key(mapping, y.key, new_value);
    marks.add(y.place, y.key, y.path, mark, true);
}

// A review line changes no value and asks for a check before its key.
void apply_yaml_comment_line(const YamlLine& y, const py::object& msg_lines, StageMarks& marks) {
    msg_lines.attr("remove")(y.line);
    py::object mark = py::str(YAML_CHECK_MARK) + y.match.attr("group")("token") + py::str(" is a valid ") +
                      y.match.attr("group")("platform") + py::str(" platform");
    marks.add(y.place, y.key, y.path, mark, false);
}

}  // namespace

YamlFileText::YamlFileText(const py::object& document, const py::object& text) : document_(document) {
    auto book = std::make_shared<MarkBook>();
    book->text = text;
    book->positions = document;
    registered_books()[document_.ptr()] = std::move(book);
}

YamlFileText::~YamlFileText() { registered_books().erase(document_.ptr()); }

py::object apply_yaml_fix(const py::object& obj, const py::object& msg_lines, StageRecords records, bool* changed) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_FIX, true, apply_yaml_fix_line, records, changed);
}

py::object apply_yaml_comment(const py::object& obj, const py::object& msg_lines, bool* changed) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_COMMENT, false, apply_yaml_comment_line,
                              StageRecords::logged, changed);
}

}  // namespace kavro::migrate
