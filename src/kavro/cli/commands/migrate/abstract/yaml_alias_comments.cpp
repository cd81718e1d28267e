// The comments at the end of the line of an alias, a merge or a mapping's
// or list's anchor (`- *up   # the uplink`, `<<: *base   # merge defaults`,
// `base: &base   # shared defaults`). The YAML library writes no comment
// after an alias, and keeps a comment after an anchor with the collection's
// first entry: when it writes the document back, each such comment goes to a
// line of its own below, where it reads as the note of the next entry, also
// where nothing was edited. So each is taken out of the library's comment
// table when the file is loaded, and written back at the end of the line of
// the same content (found by the mapping keys and list positions that lead
// to it) when the document is dumped; after an edit of that content, at the
// end of the line of its new value.
#include "interrupt.hpp"
#include "patcher.hpp"
#include "safety.hpp"
#include "yaml_places.hpp"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kavro::migrate {
namespace {

// A comment that ends the line of an alias or an anchor: the place of that
// content, where the comment began (line and column from 0), its text.
struct LineEndComment {
    std::string place;
    long long line = 0;
    long long column = 0;
    py::object text;  // from its `#` to the end of its line, trailing blanks dropped
    // How often the old text holds that text, for a comment that the library
    // kept in no comment table (after an alias that another alias follows
    // in a list, it drops it when it loads the file); 0 for one it kept.
    Py_ssize_t dropped_count = 0;
};

// The comments kept for the documents loaded by the dispatcher, for the
// length of its call. Used under the interpreter lock only; never destroyed,
// so that no interpreter object outlives the interpreter in it.
std::map<PyObject*, std::vector<LineEndComment>>& kept_comments() {
    static auto* kept = new std::map<PyObject*, std::vector<LineEndComment>>();
    return *kept;
}

// The comments of `text` that follow an alias, an anchor or a tag on its
// line.
std::vector<LineEndComment> line_end_comments(const py::object& text) {
    std::vector<LineEndComment> found;
    TextCharacters characters(text);
    PlaceTracker places;
    py::list tokens = scan_yaml_tokens(text);
    const std::size_t count = tokens.size();
    for (std::size_t index = 0; index < count; ++index) {
        py::handle token = tokens[index];
        places.advance(token);
        // a tag ends the line of a mapping or list that it names, as an anchor does
        if (!is_token(token, "AliasToken") && !is_token(token, "AnchorToken") && !is_token(token, "TagToken")) {
            continue;
        }
        const Py_ssize_t end = mark_of(token, "end_mark", "index");
        const Py_ssize_t line_end = characters.line_end(end, characters.length());
        const Py_ssize_t next = index + 1 < count ? mark_of(tokens[index + 1], "start_mark", "index") : characters.length();
        const Py_ssize_t hash = characters.skip_blanks(end, line_end);
        if (hash >= line_end || hash >= next || characters.at(hash) != '#') {
            continue;
        }
        found.push_back(LineEndComment{places.place(), mark_of(token, "end_mark", "line"),
                                       mark_of(token, "end_mark", "column") + (hash - end),
                                       characters.slice(hash, line_end).attr("rstrip")()});
    }
    return found;
}

// Takes the comments `wanted` out of the comment tables of a document: the
// library keeps each in a comment token that begins where the comment does,
// at times in two tables (a mapping's and the entry's that holds it), and a
// token may go on with the lines after the comment, which stay. Returns the
// comments that were found and taken.
class TokenTaker {
public:
    explicit TokenTaker(const std::vector<LineEndComment>& wanted) : wanted_(wanted), taken_(wanted.size()) {}

    void take_from(const py::object& document) {
        std::unordered_set<PyObject*> seen;
        std::vector<py::object> pending{document};
        while (!pending.empty()) {
            py::object node = std::move(pending.back());
            pending.pop_back();
            const bool mapping = PyDict_Check(node.ptr());
            if ((!mapping && !PyList_Check(node.ptr())) || !seen.insert(node.ptr()).second) {
                continue;
            }
            py::object table = attribute_or_none(node, "_yaml_comment");
            if (!table.is_none()) {
                take_from_table(table);
            }
            for (py::handle child : mapping ? py::object(node.attr("values")()) : node) {
                pending.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
    }

    // The comments wanted, each that no table held with how often `text`
    // holds it.
    std::vector<LineEndComment> comments(const py::object& text) const {
        std::vector<LineEndComment> comments = wanted_;
        for (std::size_t index = 0; index < comments.size(); ++index) {
            if (!taken_[index]) {
                comments[index].dropped_count = text.attr("count")(comments[index].text).cast<Py_ssize_t>();
            }
        }
        return comments;
    }

private:
    void take_from_table(const py::object& table) {
        py::object slots = attribute_or_none(table, "comment");
        if (PyList_Check(slots.ptr())) {
            take_from_slots(slots);
        }
        py::object end = attribute_or_none(table, "end");
        if (PyList_Check(end.ptr())) {
            take_from_list(end);
        }
        py::object items = attribute_or_none(table, "items");
        if (PyDict_Check(items.ptr())) {
            for (py::handle slots : items.attr("values")()) {
                if (PyList_Check(slots.ptr())) {
                    take_from_slots(py::reinterpret_borrow<py::object>(slots));
                }
            }
        }
    }

    // A list of slots, each a token, a list of tokens or none; a token that
    // keeps nothing leaves its slot empty, or its list. A list that no token
    // is left in leaves its slot empty too: the library takes an empty list
    // of comments above a node for one that it wrote, and would write the
    // node on the line before.
    void take_from_slots(const py::object& slots) {
        for (Py_ssize_t index = PyList_GET_SIZE(slots.ptr()); index-- > 0;) {
            py::object slot = slots[py::int_(index)];
            if (PyList_Check(slot.ptr())) {
                // the same list may stand in several slots
                if (take_from_list(slot)) {
                    emptied_lists_.insert(slot.ptr());
                    lists_.push_back(slot);
                }
                if (PyList_GET_SIZE(slot.ptr()) == 0 && emptied_lists_.count(slot.ptr()) != 0) {
                    slots[py::int_(index)] = py::none();
                }
            } else if (!keeps_something(slot)) {
                slots[py::int_(index)] = py::none();
            }
        }
    }

    // A list of tokens; a token that keeps nothing leaves it. Returns
    // whether one did.
    bool take_from_list(const py::object& tokens) {
        bool taken = false;
        for (Py_ssize_t index = PyList_GET_SIZE(tokens.ptr()); index-- > 0;) {
            if (!keeps_something(tokens[py::int_(index)])) {
                tokens.attr("pop")(index);
                taken = true;
            }
        }
        return taken;
    }

    // Takes a wanted comment out of `token`; whether the token holds anything
    // after that.
    bool keeps_something(const py::object& token) {
        if (!is_token(token, "CommentToken")) {
            return true;
        }
        if (auto done = emptied_.find(token.ptr()); done != emptied_.end()) {
            return !done->second;
        }
        py::object value = token.attr("value");
        if (!PyUnicode_Check(value.ptr())) {
            return true;
        }
        py::object start = token.attr("start_mark");
        const long long line = start.attr("line").cast<long long>();
        const long long column = start.attr("column").cast<long long>();
        for (std::size_t index = 0; index < wanted_.size(); ++index) {
            const LineEndComment& comment = wanted_[index];
            if (taken_[index] || comment.line != line || comment.column != column ||
                !kavro::truthy(value.attr("startswith")(comment.text))) {
                continue;
            }
            taken_[index] = true;
            // the lines after the comment's own stay in the token
            py::object rest = value.attr("partition")("\n")[py::int_(2)];
            const bool empty = py::len(rest) == 0;
            if (!empty) {
                token.attr("value") = rest;
            }
            emptied_[token.ptr()] = empty;
            holders_.push_back(token);
            return !empty;
        }
        return true;
    }

    const std::vector<LineEndComment>& wanted_;
    std::vector<bool> taken_;
    std::unordered_map<PyObject*, bool> emptied_;
    std::vector<py::object> holders_;  // keeps the tokens of `emptied_` alive
    std::unordered_set<PyObject*> emptied_lists_;  // lists that lost a token
    std::vector<py::object> lists_;  // keeps them alive
};

}  // namespace

AliasLineComments::AliasLineComments(const py::object& document, const py::object& text) : document_(document) {
    // Only a text with a comment and an alias, an anchor or a tag can hold one.
    if (!text.contains(py::str("#")) ||
        (!text.contains(py::str("*")) && !text.contains(py::str("&")) && !text.contains(py::str("!")))) {
        return;
    }
    std::vector<LineEndComment> wanted = line_end_comments(without_bom(text));
    if (wanted.empty()) {
        return;
    }
    TokenTaker taker(wanted);
    taker.take_from(document);
    kept_comments()[document.ptr()] = taker.comments(text);
    registered_ = true;
}

AliasLineComments::~AliasLineComments() {
    if (registered_) {
        kept_comments().erase(document_.ptr());
    }
}

py::object with_alias_line_comments(const py::object& document, const py::object& text) {
    auto kept = kept_comments().find(document.ptr());
    if (kept == kept_comments().end()) {
        return text;
    }
    std::map<std::string, const LineEndComment*> by_place;
    for (const LineEndComment& comment : kept->second) {
        // one that the library dropped is written back unless the dump holds
        // it as often as the old text (it kept it somewhere after all)
        if (comment.dropped_count == 0 ||
            text.attr("count")(comment.text).cast<Py_ssize_t>() < comment.dropped_count) {
            by_place.emplace(comment.place, &comment);
        }
    }
    // Each goes after the first token of its content's place that ends a line.
    std::map<Py_ssize_t, std::string> insertions;
    TextCharacters characters(text);
    PlaceTracker places;
    for (py::handle token : scan_yaml_tokens(text)) {
        places.advance(token);
        if (by_place.empty()) {
            break;
        }
        auto found = by_place.find(places.place());
        if (found == by_place.end()) {
            continue;
        }
        const Py_ssize_t end = mark_of(token, "end_mark", "index");
        const Py_ssize_t line_end = characters.line_end(end, characters.length());
        if (end == 0 || characters.skip_blanks(end, line_end) != line_end) {
            continue;
        }
        // at the comment's own column, as the library writes an end-of-line
        // comment, or one blank after a longer line
        const long long column = mark_of(token, "end_mark", "column");
        const long long blanks = std::max(1LL, found->second->column - column);
        insertions[end] = std::string(static_cast<std::size_t>(blanks), ' ') + kavro::str(found->second->text);
        by_place.erase(found);
    }
    if (insertions.empty()) {
        return text;
    }
    py::list parts;
    Py_ssize_t done = 0;
    for (const auto& [at, comment] : insertions) {
        parts.append(characters.slice(done, characters.skip_blanks(at, characters.line_end(at, characters.length()))));
        parts.append(py::str(comment));
        done = characters.line_end(at, characters.length());
    }
    parts.append(characters.slice(done, characters.length()));
    return py::str("").attr("join")(parts);
}

}  // namespace kavro::migrate
