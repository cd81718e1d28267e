// Where content stands in a YAML text, as its tokens tell it: shared by the
// comment check (yaml_comments.cpp), which finds each comment of the old text
// again beside the same content, and by the comments kept at the end of an
// alias's or an anchor's line (yaml_alias_comments.cpp).
#pragma once

#include "abstract.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kavro::migrate {

// The tokens of a YAML text, as a list.
py::object scan_yaml_tokens(const py::object& text);

// Whether `token` is of the scanner's token class `kind` (both scanners name
// their classes alike).
inline bool is_token(const py::handle& token, std::string_view kind) {
    return Py_TYPE(token.ptr())->tp_name == kind;
}

// A field ("index", "line", "column") of a token's `start_mark` or `end_mark`.
inline long long mark_of(const py::handle& token, const char* mark, const char* field) {
    return token.attr(mark).attr(field).cast<long long>();
}

// The characters of a text, read in place.
class TextCharacters {
public:
    explicit TextCharacters(const py::object& text)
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

    // The first character from `index` on, up to `end`, that is no blank.
    Py_ssize_t skip_blanks(Py_ssize_t index, Py_ssize_t end) const {
        while (index < end && (at(index) == ' ' || at(index) == '\t')) {
            ++index;
        }
        return index;
    }

    // The characters from `begin` up to `end`, as a new text.
    py::str slice(Py_ssize_t begin, Py_ssize_t end) const {
        py::str part = py::reinterpret_steal<py::str>(PyUnicode_Substring(text_.ptr(), begin, end));
        if (!part) {
            throw py::error_already_set();
        }
        return part;
    }

private:
    py::object text_;
    int kind_;
    const void* data_;
    Py_ssize_t length_;
};

// Follows the tokens of a text and tells the place that they have reached:
// the document, then for each mapping the key being read and for each list
// the position of its item. Both scanners name their token classes alike.
class PlaceTracker {
public:
    // Takes the next token; returns whether it is content (a scalar or an
    // alias).
    bool advance(const py::handle& token) {
        const std::string_view kind = Py_TYPE(token.ptr())->tp_name;
        if (kind == "ScalarToken" || kind == "AliasToken") {
            if (!levels_.empty() && levels_.back().mapping && levels_.back().key_next) {
                levels_.back().key = (kind == "AliasToken" ? "*" : "") + kavro::str(token.attr("value"));
                levels_.back().key_next = false;
            }
            content_ = true;
            return true;
        }
        if (kind == "KeyToken") {
            end_indentless_list();
            if (!levels_.empty() && levels_.back().mapping) {
                levels_.back().key = "?";  // a key that is no scalar
                levels_.back().key_next = true;
            }
        } else if (kind == "BlockMappingStartToken" || kind == "FlowMappingStartToken") {
            levels_.push_back(mapping_level());
        } else if (kind == "BlockSequenceStartToken") {
            levels_.push_back(list_level(false, -1));
        } else if (kind == "FlowSequenceStartToken") {
            levels_.push_back(list_level(false, 0));
        } else if (kind == "BlockEntryToken") {
            if (!levels_.empty() && !levels_.back().mapping) {
                ++levels_.back().index;
            } else {
                // a list written at its key's own column has no start of its own
                levels_.push_back(list_level(true, 0));
            }
        } else if (kind == "FlowEntryToken") {
            if (!levels_.empty() && !levels_.back().mapping) {
                ++levels_.back().index;
            }
        } else if (kind == "BlockEndToken") {
            end_indentless_list();
            if (!levels_.empty()) {
                levels_.pop_back();
            }
        } else if (kind == "FlowMappingEndToken" || kind == "FlowSequenceEndToken") {
            if (!levels_.empty()) {
                levels_.pop_back();
            }
        } else if (kind == "DocumentStartToken") {
            // the `---` that opens the first document is not always written back
            if (content_) {
                levels_.clear();
                ++document_;
                content_ = false;
            }
            return false;
        }
        content_ = content_ || (kind != "StreamStartToken" && kind != "DirectiveToken" && kind != "DocumentEndToken");
        return false;
    }

    std::string place() const {
        std::string text = std::to_string(document_);
        for (const Level& level : levels_) {
            text += level.mapping ? "\x1f" "k" + level.key : "\x1f" "i" + std::to_string(level.index);
        }
        return text;
    }

private:
    struct Level {
        bool mapping = false;
        bool indentless = false;
        long long index = 0;
        std::string key;
        bool key_next = false;
    };

    static Level mapping_level() {
        Level level;
        level.mapping = true;
        return level;
    }

    static Level list_level(bool indentless, long long index) {
        Level level;
        level.indentless = indentless;
        level.index = index;
        return level;
    }

    void end_indentless_list() {
        if (!levels_.empty() && levels_.back().indentless) {
            levels_.pop_back();
        }
    }

    std::vector<Level> levels_;
    long long document_ = 0;
    bool content_ = false;  // the document holds content
};

}  // namespace kavro::migrate
