// The comments of a YAML file, and the guard that no edit loses one: the
// YAML library drops some comments when it writes a document back (one
// inside a flow collection written over several lines, one before the
// document's start), also where no stage edited anything near them.
//
// Comments are found as the YAML scanner sees the text: a comment lies
// between two of its tokens (or after the header of a block scalar), so a
// `#` inside a quoted or block scalar, or inside a plain one (`a#b`), is no
// comment.
#include "interrupt.hpp"
#include "patcher.hpp"
#include "safety.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::migrate {
namespace {

constexpr const char* LOST_COMMENT =
    "the comment {!r} on line {} would be lost when the file is written; edit it by hand";

struct Comment {
    py::str text;  // from its `#` to the end of its line, trailing blanks dropped
    std::size_t line;  // from 1
};

// The tokens of `text`: the fast scanner of PyYAML where it is built, and the
// round-trip library's own scanner for a text that it reads and PyYAML does
// not (a next-line character inside a value, say), since the file was loaded
// by that library.
py::object scan_tokens(const py::object& text) {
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

// Walks a text's characters, the comments found in it and the line each
// stands on; positions only ever move forward.
class CommentReader {
public:
    explicit CommentReader(const py::object& text)
        : text_(text),
          kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          length_(PyUnicode_GET_LENGTH(text.ptr())) {}

    Py_UCS4 at(Py_ssize_t index) const { return PyUnicode_READ(kind_, data_, index); }
    Py_ssize_t length() const { return length_; }

    // The end of the line that holds `index`, at most `end`.
    Py_ssize_t line_end(Py_ssize_t index, Py_ssize_t end) const {
        while (index < end && at(index) != '\n') {
            ++index;
        }
        return index;
    }

    // Takes the comment that begins at `index`; returns where it ends.
    Py_ssize_t take(Py_ssize_t index, Py_ssize_t end) {
        for (; counted_ < index; ++counted_) {
            line_ += at(counted_) == '\n' ? 1 : 0;
        }
        const Py_ssize_t stop = line_end(index, end);
        py::str found = py::reinterpret_steal<py::str>(PyUnicode_Substring(text_.ptr(), index, stop));
        if (!found) {
            throw py::error_already_set();
        }
        comments_.push_back(Comment{py::str(found.attr("rstrip")()), line_});
        return stop;
    }

    // The comments in the stretch [begin, end) between two tokens, where
    // there is nothing else but blanks and line ends.
    void take_between(Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t index = begin; index < end; ++index) {
            if (at(index) == '#') {
                index = take(index, end);
            }
        }
    }

    std::vector<Comment> comments() && { return std::move(comments_); }

private:
    py::object text_;
    int kind_;
    const void* data_;
    Py_ssize_t length_;
    Py_ssize_t counted_ = 0;
    std::size_t line_ = 1;
    std::vector<Comment> comments_;
};

Py_ssize_t mark_index(const py::handle& token, const char* mark) {
    return token.attr(mark).attr("index").cast<Py_ssize_t>();
}

// The comments of a YAML text, in order. A byte-order mark is not given to
// the scanner, which would count it in one scanner and not in the other.
std::vector<Comment> yaml_comments(const py::object& text) {
    py::object scanned = without_bom(text);
    CommentReader reader(scanned);
    Py_ssize_t done = 0;
    for (py::handle token : scan_tokens(scanned)) {
        const Py_ssize_t start = mark_index(token, "start_mark");
        const Py_ssize_t end = mark_index(token, "end_mark");
        if (start > done) {
            reader.take_between(done, start);
        }
        // A block scalar's header line (`|`, `>`, indicators) may end in a comment.
        py::object style = attribute_or_none(token, "style");
        if (!style.is_none() && (style.equal(py::str("|")) || style.equal(py::str(">")))) {
            const Py_ssize_t header_end = reader.line_end(start, end);
            for (Py_ssize_t index = start; index < header_end; ++index) {
                if (reader.at(index) == '#') {
                    reader.take(index, header_end);
                    break;
                }
            }
        }
        done = std::max(done, end);
    }
    reader.take_between(done, reader.length());
    return std::move(reader).comments();
}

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
    std::map<std::string, std::size_t> kept;
    for (const Comment& comment : yaml_comments(new_text)) {
        ++kept[kavro::str(comment.text)];
    }
    // Each comment of the old text takes one equal comment of the new text;
    // the new text may hold more (the marks the run adds).
    for (const Comment& comment : old_comments) {
        auto found = kept.find(kavro::str(comment.text));
        if (found == kept.end() || found->second == 0) {
            return py::str(LOST_COMMENT).format(comment.text, comment.line);
        }
        --found->second;
    }
    return std::nullopt;
}

}  // namespace kavro::migrate
