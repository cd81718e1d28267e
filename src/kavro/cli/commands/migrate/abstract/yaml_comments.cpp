// The comments of a YAML file, and the guard that no edit loses or moves
// one: the YAML library drops some comments when it writes a document back
// (one inside a flow collection written over several lines, one before the
// document's start), also where no stage edited anything near them, and an
// edit of a value that several places share could carry one elsewhere.
//
// Comments are found as the YAML scanner sees the text: a comment lies
// between two of its tokens (or after the header of a block scalar), so a
// `#` inside a quoted or block scalar, or inside a plain one (`a#b`), is no
// comment.
#include "interrupt.hpp"
#include "patcher.hpp"
#include "safety.hpp"
#include "yaml_places.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kavro::migrate {

// The tokens of `text`: the fast scanner of PyYAML where it is built, and the
// round-trip library's own scanner for a text that it reads and PyYAML does
// not (a next-line character inside a value, say), since the file was loaded
// by that library.
py::object scan_yaml_tokens(const py::object& text) {
    py::object pyyaml = G["yaml"];
    py::object fast = attribute_or_none(pyyaml, "CSafeLoader");
    try {
        return py::list(pyyaml.attr("scan")(text, "Loader"_a = fast.is_none() ? pyyaml.attr("SafeLoader") : fast));
    } catch (py::error_already_set& error) {
        if (!error.matches(pyyaml.attr("YAMLError"))) {
            throw;
        }
    }
    return py::list(G["YAML"]("typ"_a = "safe", "pure"_a = true).attr("scan")(text));
}

namespace {

constexpr const char* LOST_COMMENT =
    "the comment {!r} on line {} would be lost when the file is written; edit it by hand";
constexpr const char* MOVED_COMMENT =
    "the comment {!r} on line {} would move when the file is written; edit it by hand";

// A comment and the content it belongs to. A place names content by the
// mapping keys and list positions that lead to it from its document, so
// that it survives what the library changes when it writes a file
// (indentation, long values folded, list items moved to another column),
// what an edit changes (a value set, a key or a mark added) and what it
// does not.
struct Comment {
    py::str text;  // from its `#` to the end of its line, trailing blanks dropped
    std::size_t line;  // from 1
    bool own_line;  // nothing but blanks (or a list item's `-`) before it on its line
    std::string before;  // the place of the content before it: the end of its line's content
    std::string after;  // of a comment on a line of its own, the place of the content after it
};

// Walks a text's characters, the comments found in it and the line each
// stands on; positions only ever move forward.
class CommentReader : public TextCharacters {
public:
    explicit CommentReader(const py::object& text) : TextCharacters(text) {}

    // Takes the comment that begins at `index`, which ends the content at
    // `place` when it stands on the line of that content; returns where it
    // ends. A comment on a line of its own waits for the place of the
    // content after it (`follow`).
    Py_ssize_t take(Py_ssize_t index, Py_ssize_t end, const std::string& place) {
        for (; counted_ < index; ++counted_) {
            line_ += at(counted_) == '\n' ? 1 : 0;
        }
        const Py_ssize_t stop = line_end(index, end);
        py::str found = slice(index, stop);
        // A comment after nothing but list indicators (`- # first`) is the
        // note of the item below it: the library writes it above the item.
        Py_ssize_t first = index;
        while (first > 0 && (at(first - 1) == ' ' || at(first - 1) == '\t' || at(first - 1) == '-')) {
            --first;
        }
        const bool own_line = first == 0 || at(first - 1) == '\n' || at(first - 1) == '\r';
        comments_.push_back(Comment{py::str(found.attr("rstrip")()), line_, own_line, place, {}});
        if (own_line) {
            waiting_.push_back(comments_.size() - 1);
        }
        return stop;
    }

    // Whether comments on lines of their own wait for the content after them.
    bool waiting() const { return !waiting_.empty(); }

    // The content after the comments on lines of their own taken so far
    // stands at `place`.
    void follow(const std::string& place) {
        for (std::size_t waiting : waiting_) {
            comments_[waiting].after = place;
        }
        waiting_.clear();
    }

    // The comments in the stretch [begin, end) between two tokens, where
    // there is nothing else but blanks and line ends.
    void take_between(Py_ssize_t begin, Py_ssize_t end, const PlaceTracker& places) {
        for (Py_ssize_t index = begin; index < end; ++index) {
            if (at(index) == '#') {
                index = take(index, end, places.place());
            }
        }
    }

    std::vector<Comment> comments() && { return std::move(comments_); }

private:
    Py_ssize_t counted_ = 0;
    std::size_t line_ = 1;
    std::vector<Comment> comments_;
    std::vector<std::size_t> waiting_;  // comments on lines of their own that wait for content
};

// The comments of a YAML text, in order, each with the places of the
// content around it. A byte-order mark is not given to the scanner, which
// would count it in one scanner and not in the other.
std::vector<Comment> yaml_comments(const py::object& text) {
    py::object scanned = without_bom(text);
    CommentReader reader(scanned);
    PlaceTracker places;
    Py_ssize_t done = 0;
    for (py::handle token : scan_yaml_tokens(scanned)) {
        const Py_ssize_t start = mark_of(token, "start_mark", "index");
        const Py_ssize_t end = mark_of(token, "end_mark", "index");
        if (start > done) {
            reader.take_between(done, start, places);
        }
        const bool content = places.advance(token);
        // A block scalar's header line (`|`, `>`, indicators) may end in a comment.
        py::object style = content ? attribute_or_none(token, "style") : py::object(py::none());
        if (!style.is_none() && (style.equal(py::str("|")) || style.equal(py::str(">")))) {
            const Py_ssize_t header_end = reader.line_end(start, end);
            for (Py_ssize_t index = start; index < header_end; ++index) {
                if (reader.at(index) == '#') {
                    reader.take(index, header_end, places.place());
                    break;
                }
            }
        }
        if (content && reader.waiting()) {
            reader.follow(places.place());
        }
        done = std::max(done, end);
    }
    reader.take_between(done, reader.length(), places);
    return std::move(reader).comments();
}

// The comments of a new text by what they are and where they stand, each
// taken at most once.
class CommentIndex {
public:
    explicit CommentIndex(std::vector<Comment> comments) : comments_(std::move(comments)), taken_(comments_.size()) {
        for (std::size_t index = 0; index < comments_.size(); ++index) {
            const Comment& comment = comments_[index];
            if (comment.own_line) {
                above_[key(comment, comment.after)].push_back(index);
                below_[key(comment, comment.before)].push_back(index);
            } else {
                ending_[key(comment, comment.before)].push_back(index);
            }
        }
    }

    // Takes the comment of the new text that stands where `old` stood: at
    // the end of the same content's line, or on a line of its own above the
    // same content; a comment on a line of its own may also have kept the
    // content above it (a commented-out entry stays with the entries before
    // it when a key is added after them).
    bool take_first_pass(const Comment& old) {
        return old.own_line ? take(above_, key(old, old.after)) : take(ending_, key(old, old.before));
    }
    bool take_second_pass(const Comment& old) { return old.own_line && take(below_, key(old, old.before)); }

    // Whether a comment of the same text is left over, so that the old one
    // moved rather than went.
    bool left_with_text(const Comment& old) const {
        for (std::size_t index = 0; index < comments_.size(); ++index) {
            if (!taken_[index] && comments_[index].text.equal(old.text)) {
                return true;
            }
        }
        return false;
    }

private:
    using Keyed = std::unordered_map<std::string, std::vector<std::size_t>>;

    static std::string key(const Comment& comment, const std::string& place) {
        return kavro::str(comment.text) + (comment.own_line ? "\x1e" "o" : "\x1e" "e") + place;
    }

    bool take(Keyed& keyed, const std::string& wanted) {
        auto found = keyed.find(wanted);
        if (found == keyed.end()) {
            return false;
        }
        for (std::size_t index : found->second) {
            if (!taken_[index]) {
                taken_[index] = true;
                return true;
            }
        }
        return false;
    }

    std::vector<Comment> comments_;
    std::vector<bool> taken_;
    Keyed ending_, above_, below_;
};

}  // namespace

std::optional<py::str> lost_comment(const py::object& old_text, const py::object& new_text) {
    // Most files hold no comment at all: nothing to scan.
    if (!old_text.contains(py::str("#"))) {
        return std::nullopt;
    }
    std::vector<Comment> old_comments = yaml_comments(old_text);
    if (old_comments.empty()) {
        return std::nullopt;
    }
    // Each comment of the old text takes one equal comment of the new text
    // that stands where it stood; the new text may hold more (the marks the
    // run adds).
    CommentIndex kept(yaml_comments(new_text));
    std::vector<const Comment*> unplaced;
    for (const Comment& comment : old_comments) {
        if (!kept.take_first_pass(comment)) {
            unplaced.push_back(&comment);
        }
    }
    for (const Comment* comment : unplaced) {
        if (!kept.take_second_pass(*comment)) {
            const char* form = kept.left_with_text(*comment) ? MOVED_COMMENT : LOST_COMMENT;
            return py::str(form).format(comment->text, comment->line);
        }
    }
    return std::nullopt;
}

}  // namespace kavro::migrate
