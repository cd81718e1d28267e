// The patcher: applies the suggestion lines of one message to its file.
//
// The fix and comment stages edit a Python file's lines or a loaded YAML
// document in memory and never touch the file. The dispatcher owns the file:
// it reads it, runs the stages the user asked for, and only then writes the
// complete new text, through a temporary file that replaces the original in
// one step, so that a failure never leaves a user's file truncated.
#include "interrupt.hpp"
#include "messages.hpp"
#include "safety.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace kavro::migrate {
namespace {

// The leading blanks of a file line (compiled on every call, like the
// patterns of the suggestion lines).
constexpr const char* SPACE_CAPTURE = R"(^(?P<space>\s*))";

// --- marks written into the files ------------------------------------------
constexpr const char* PY_CHANGE_MARK = "# * ABSTRACTION:TOKEN_CHANGE - ";
constexpr const char* PY_CHECK_MARK = "# * ABSTRACTION:TOKEN_CHECK - ";
constexpr const char* YAML_CHANGE_MARK = "* ABSTRACTION:TOKEN_CHANGE - ";
constexpr const char* YAML_ADDITION_MARK = "* ABSTRACTION:TOKEN_ADDITION - ";
constexpr const char* YAML_CHECK_MARK = "* ABSTRACTION:TOKEN_CHECK - Please ensure ";
constexpr const char* MARK_TAG = "* ABSTRACTION";  // common to every mark
constexpr const char* PY_MARK_TAG = "# * ABSTRACTION";  // how every Python mark begins
constexpr int YAML_INDENT_STEP = 2;

// --- log texts --------------------------------------------------------------
constexpr const char* LOG_APPLYING_FIX = "Applying fix";
constexpr const char* LOG_APPLYING_COMMENT = "Applying comment";
constexpr const char* LOG_UNPARSABLE = "Could not parse line: ";
constexpr const char* LOG_DUPLICATE_KEYS = "` contains duplicate keys";

// --- a YAML path that the document lacks ------------------------------------
constexpr const char* UNRESOLVED_PATH = "the path {!r} does not resolve: {} holds no key {!r}";
constexpr const char* DOCUMENT_NAME = "the document";

// --- a YAML path through a node that other places share ---------------------
constexpr const char* SHARED_ANCHOR_PATH =
    "the path {!r} runs through anchor {!r}, which other places share; edit it by hand";
constexpr const char* SHARED_NODE_PATH = "the path {!r} runs through a node that other places share; edit it by hand";
// Where a round-trip mapping keeps the mappings that it merges with `<<`.
constexpr const char* MERGE_ATTRIBUTE = "_yaml_merge";

// --- success and failure entries --------------------------------------------
constexpr const char* OUTCOME_FIXES_APPLIED = "  - FIXES_APPLIED\n";
constexpr const char* OUTCOME_FIXES_ADDED = "  - FIXES_ADDED\n";
constexpr const char* OUTCOME_COMMENTS_ADDED = "  - COMMENTS_ADDED\n";
constexpr const char* OUTCOME_DUPLICATE_KEYS = "  - LOADING_FAILURE - duplicate keys\n";

// A word character (a letter, digit or underscore of any script, as the
// interpreter's \w tells them): one right before a declaration call makes it
// part of a longer name.
constexpr const char* WORD_CHARACTER = R"(\w)";

// Characters that would end or change the string literal that a replaced
// value lands in.
constexpr const char* LITERAL_BREAKERS = "'\"\\";

// ============================================================================
// Small Python helpers
// ============================================================================

py::object space_capture_pattern() {
    return G["re"].attr("compile")(SPACE_CAPTURE);
}

[[noreturn]] void raise_index_error() {
    throw py::index_error("list index out of range");
}

// A line number of a suggestion line as a whole number; one too large for any
// list is reported as lying past its end.
long long parse_line_number(const py::object& digits) {
    py::object number = kavro::builtin("int")(digits);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0) {
        raise_index_error();
    }
    return value;
}

// A new list with the items of `items` (`list(items)`; pybind11's own list
// conversion would hand back a list unchanged, not a copy).
py::object copy_list(const py::object& items) {
    return kavro::builtin("list")(items);
}

// Python's `a, b = result`.
py::tuple unpack_pair(const py::object& result) {
    auto [first, second] = kavro::unpack<2>(result);
    return py::make_tuple(first, second);
}

// ============================================================================
// Python stages
// ============================================================================

// Comment lines that a stage inserts are of this text type, so that a later
// stage on the same lines can tell them from the lines of the file and still
// find a line by its number in the file as the check read it.
py::handle inserted_line_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict ns;
            ns["__module__"] = G.name();
            ns["__qualname__"] = "InsertedLine";
            ns["__doc__"] = "A comment line inserted by a patch stage.";
            ns["__slots__"] = py::tuple();
            py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
            return type("InsertedLine", py::make_tuple(kavro::builtin("str")), ns);
        })
        .get_stored();
}

bool is_inserted_line(const py::handle& item) {
    return py::isinstance(item, inserted_line_type());
}

bool holds_inserted_lines(const py::object& file_lines) {
    for (py::handle item : file_lines) {
        if (is_inserted_line(item)) {
            return true;
        }
    }
    return false;
}

// The file lines that a stage edits. Inserting into a long list moves every
// item below the new one, and a stage inserts up to one line per suggestion,
// each mostly further down the file than the one before: so the items down to
// the last insertion are gathered in a list of their own, the rest stay where
// they are in the caller's list, and the caller's list gets the gathered items
// back in one step when the stage ends, however it ends (`edit_then_put_back`).
// A sequence of another type than list is edited directly.
class EditedLines {
public:
    explicit EditedLines(const py::object& file_lines) : lines_(file_lines) {
        if (PyList_CheckExact(file_lines.ptr())) {
            head_.emplace();
        }
    }

    long long size() const {
        if (!head_) {
            return static_cast<long long>(py::len(lines_));
        }
        return static_cast<long long>(PyList_GET_SIZE(head_->ptr()) + PyList_GET_SIZE(lines_.ptr()) - rest_);
    }

    py::object at(long long index) const {
        if (!head_) {
            return lines_[py::int_(index)];
        }
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list_at(index).ptr(), position_at(index)));
    }

    void set(long long index, const py::object& item) {
        if (!head_) {
            lines_[py::int_(index)] = item;
            return;
        }
        PyList_SetItem(list_at(index).ptr(), position_at(index), item.inc_ref().ptr());
    }

    void insert(long long index, const py::object& item) {
        if (!head_) {
            lines_.attr("insert")(index, item);
            return;
        }
        const auto gathered = static_cast<long long>(PyList_GET_SIZE(head_->ptr()));
        if (index < gathered) {
            check(PyList_Insert(head_->ptr(), static_cast<Py_ssize_t>(index), item.ptr()));
            return;
        }
        // Gathers the items above the new one, as far as there are any.
        for (long long moved = gathered; moved < index && rest_ < PyList_GET_SIZE(lines_.ptr()); ++moved) {
            check(PyList_Append(head_->ptr(), PyList_GET_ITEM(lines_.ptr(), rest_)));
            ++rest_;
        }
        check(PyList_Append(head_->ptr(), item.ptr()));
    }

    // The caller's list with the gathered items in place of those they stand
    // for.
    void put_back() {
        if (!head_ || (rest_ == 0 && PyList_GET_SIZE(head_->ptr()) == 0)) {
            return;
        }
        check(PyList_SetSlice(lines_.ptr(), 0, rest_, head_->ptr()));
        head_.emplace();
        rest_ = 0;
    }

private:
    static void check(int status) {
        if (status != 0) {
            throw py::error_already_set();
        }
    }

    // The list that holds the item at `index`, which must exist.
    const py::object& list_at(long long index) const {
        if (index < 0 || index >= size()) {
            raise_index_error();
        }
        return index < PyList_GET_SIZE(head_->ptr()) ? *head_ : lines_;
    }

    Py_ssize_t position_at(long long index) const {
        const Py_ssize_t gathered = PyList_GET_SIZE(head_->ptr());
        return index < gathered ? static_cast<Py_ssize_t>(index) : rest_ + static_cast<Py_ssize_t>(index) - gathered;
    }

    py::object lines_;              // the caller's list: its items from `rest_` on follow the gathered ones
    std::optional<py::list> head_;  // the items gathered so far (none for another type than list)
    Py_ssize_t rest_ = 0;
};

// Runs `edit` on `lines` and puts the edits back into the caller's list on
// every way out: edits made before a failure stay, as they would on a list
// edited directly.
template <typename Edit>
void edit_then_put_back(EditedLines& lines, Edit&& edit) {
    try {
        edit();
    } catch (...) {
        try {
            lines.put_back();
        } catch (py::error_already_set& put_back_error) {
            // The first failure is the one to report; an interrupt still
            // passes on.
            if (!kavro::is_ordinary_error(put_back_error)) {
                throw;
            }
        }
        throw;
    }
    lines.put_back();
}

// The list index of line `line_no` of the file as it was read, after
// `running_offset` inserted lines; a sum too large for any list lies past its
// end.
long long target_index(long long line_no, long long running_offset) {
    long long index = 0;
    if (__builtin_add_overflow(line_no - 1, running_offset, &index)) {
        raise_index_error();
    }
    return index;
}

// The index of an item that must exist.
long long checked_index(const EditedLines& file_lines, long long index) {
    if (index < 0 || index >= file_lines.size()) {
        raise_index_error();
    }
    return index;
}

// Finds the index of a line of the file as it was read, passing over the
// comment lines that the stages have inserted. The lines of a message come in
// file order, so each search goes on from the line found last (a line above
// it starts over from the top), and the stage tells of each insertion.
class ReadLines {
public:
    explicit ReadLines(const EditedLines& file_lines) : file_lines_(file_lines) {}

    long long index_of(long long line_no) {
        if (line_no < 1) {
            raise_index_error();
        }
        if (line_no < line_no_) {
            line_no_ = 0;
            index_ = -1;
        }
        const long long size = file_lines_.size();
        for (long long index = index_ + 1; line_no_ < line_no; ++index) {
            if (index >= size) {
                raise_index_error();
            }
            if (!is_inserted_line(file_lines_.at(index))) {
                ++line_no_;
                index_ = index;
            }
        }
        return index_;
    }

    // An item was inserted at `index`.
    void inserted(long long index) {
        if (index <= index_) {
            ++index_;
        }
    }

private:
    const EditedLines& file_lines_;
    long long line_no_ = 0;  // the line found last, 0 before the first search
    long long index_ = -1;   // its index
};

// Whether a line holds a mark (left by an earlier run or inserted now).
bool is_mark_line(const py::object& text) {
    return py::bool_(text.attr("lstrip")().attr("startswith")(PY_MARK_TAG));
}

// The stack of marks directly above an item. Several marks stack above one
// line, or above the first line of a statement, in message order; each is
// found wherever it stands in the stack, so that a run repeated on the file
// adds no second copy of any. The texts of the stack looked at last are kept,
// so that a line or statement that gets many marks has its stack read once,
// not once per mark; the stage tells of every edit, and one above the stack
// has it read again.
class MarkStack {
public:
    explicit MarkStack(const EditedLines& file_lines) : file_lines_(file_lines) {}

    // Whether `comment` stands in the stack above the item at `index`.
    bool holds(long long index, const py::object& comment) {
        if (index != below_) {
            read(index);
        }
        return texts_.contains(comment);
    }

    // `comment` was inserted at `index`.
    void inserted(long long index, const py::object& comment) {
        if (index == below_) {
            texts_.add(comment);
            ++below_;
        } else if (index < below_) {
            below_ = NONE;
        }
    }

    // The item at `index` was replaced.
    void replaced(long long index) {
        if (index < below_) {
            below_ = NONE;
        }
    }

private:
    static constexpr long long NONE = -1;

    // The texts from the item above `index` up to the first that is no mark,
    // that one included.
    void read(long long index) {
        texts_ = py::set();
        for (long long above = index - 1; above >= 0; --above) {
            py::object item = file_lines_.at(above);
            // A mark on the first line stands behind the file's byte-order
            // mark.
            py::object text = above == 0 ? without_bom(item) : item;
            texts_.add(text);
            if (!is_inserted_line(item) && !is_mark_line(text)) {
                break;
            }
        }
        below_ = index;
    }

    const EditedLines& file_lines_;
    long long below_ = NONE;  // the item that the stack read last stands above
    py::set texts_;
};

// After an insertion at `index`: a byte-order mark that began the file moves
// from the line now second to the new first line, so that it stays the
// file's first character. Each of the two lines stays an inserted line or a
// line of the file, and a mark on the first line reads as before.
void keep_bom_first(EditedLines& file_lines, long long index) {
    if (index != 0 || file_lines.size() < 2) {
        return;
    }
    py::object second = file_lines.at(1);
    if (!starts_with_bom(second)) {
        return;
    }
    py::object rest = without_bom(second);
    file_lines.set(1, is_inserted_line(second) ? inserted_line_type()(rest) : rest);
    file_lines.set(0, inserted_line_type()(kavro::text(BYTE_ORDER_MARK) + file_lines.at(0)));
}

// Puts `indentation + mark_body + "\n"` directly above the item at `index`,
// indented like it, unless that very comment line already stands there (left
// by an earlier run or by an identical suggestion). Returns whether a line was
// inserted.
bool insert_comment_above(EditedLines& file_lines, MarkStack& stack, long long index, const py::object& mark_body,
                          const py::object& space_capture) {
    py::object item = file_lines.at(index);
    py::object indentation = space_capture.attr("match")(item).attr("group")("space");
    py::object comment = indentation + mark_body + py::str("\n");
    if (stack.holds(index, comment)) {
        return false;
    }
    file_lines.insert(index, inserted_line_type()(comment));
    stack.inserted(index, comment);
    keep_bom_first(file_lines, index);
    return true;
}

// The expression tree of `text`, or None when the text is no Python
// expression.
py::object parse_expression(const py::object& text) {
    try {
        return py::module_::import("ast").attr("parse")(text, "mode"_a = "eval");
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError)) {
            return py::none();
        }
        throw;
    }
}

bool is_call_expression(const py::object& text) {
    // A call holds an opening bracket: text without one needs no parsing.
    if (PyUnicode_Check(text.ptr()) &&
        PyUnicode_FindChar(text.ptr(), '(', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) == -1) {
        return false;
    }
    py::object tree = parse_expression(text);
    return !tree.is_none() && py::isinstance(tree.attr("body"), py::module_::import("ast").attr("Call"));
}

bool holds_literal_breaker(const py::handle& text) {
    py::str value = text.cast<py::str>();
    for (const char* c = LITERAL_BREAKERS; *c != '\0'; ++c) {
        if (value.contains(py::str(std::string(1, *c)))) {
            return true;
        }
    }
    return false;
}

// A call written in place of a call must parse, and each text value in it must
// stand plainly in single quotes, holding no quotation mark or backslash.
bool call_replacement_is_valid(const py::object& replace) {
    py::object tree = parse_expression(replace);
    if (tree.is_none()) {
        return false;
    }
    py::module_ ast = py::module_::import("ast");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, ast.attr("Constant")) || !py::isinstance<py::str>(node.attr("value"))) {
            continue;
        }
        py::object value = node.attr("value");
        py::object source = ast.attr("get_source_segment")(replace, node);
        if (holds_literal_breaker(value) || !source.equal(py::str("'") + value + py::str("'"))) {
            return false;
        }
    }
    return true;
}

// Whether writing `replace` in place of `find` keeps the line valid Python.
// A declaration call is replaced by another call, which must itself be valid
// (a keyword such as "<unknown_4>" is not); any other text is a value inside
// a string literal, which must not hold a character that ends or alters it.
bool replacement_is_valid_python(const py::object& find, const py::object& replace) {
    if (is_call_expression(find)) {
        return call_replacement_is_valid(replace);
    }
    return !holds_literal_breaker(replace);
}

// A text put together from pieces of a file line and replacements.
class SplicedLine {
public:
    explicit SplicedLine(const py::object& item) : item_(item) {}

    // The item's text from where the last replacement ended up to `start`,
    // then `replacement`; the item's text up to `end` is left out.
    void replace(Py_ssize_t start, Py_ssize_t end, const py::object& replacement) {
        pieces_.append(item_[py::slice(done_, start, 1)]);
        pieces_.append(replacement);
        done_ = end;
    }

    // The whole new text; the item itself when nothing was replaced.
    py::object text() {
        if (pieces_.empty()) {
            return item_;
        }
        pieces_.append(item_[py::slice(done_, PY_SSIZE_T_MAX, 1)]);
        return py::str("").attr("join")(pieces_);
    }

private:
    py::object item_;
    py::list pieces_;
    Py_ssize_t done_ = 0;
};

Py_ssize_t match_start(const py::handle& match, const char* group = nullptr) {
    return (group ? match.attr("start")(group) : match.attr("start")()).cast<Py_ssize_t>();
}

bool is_declaration_fix(const py::object& find) {
    return !G["PYTHON_ABSTRACT_MATCH"].attr("fullmatch")(find).is_none();
}

// A platform fix: the old name is replaced inside each name that the check
// compares or assigns (the platform pattern's name group), where that name is
// quoted and, stripped of its quotation marks as the check strips them, is
// the old name. The quotation marks stay; every other text of the line,
// other values that hold the same name included, keeps its text.
py::object replace_found_platform(const py::object& item, const py::object& find, const py::object& replace) {
    SplicedLine line(item);
    const Py_ssize_t name_length = py::len(find);
    for (py::handle match : G["PYTHON_PLATFORM_MATCH"].attr("finditer")(item)) {
        py::object name = match.attr("group")(PLATFORM_NAME_GROUP);
        if (!begins_with_quote(kavro::str(name)) || !name.attr("strip")(QUOTE_CHARACTERS).equal(find)) {
            continue;
        }
        const Py_ssize_t quotes = py::len(name) - py::len(name.attr("lstrip")(QUOTE_CHARACTERS));
        const Py_ssize_t name_start = match_start(match, PLATFORM_NAME_GROUP) + quotes;
        line.replace(name_start, name_start + name_length, replace);
    }
    return line.text();
}

// A declaration fix: each declaration call of the line, as the check finds
// it, whose text is the old call, unless a word character right before it
// makes it part of a longer name (`redeclare_token(__name__)`).
py::object replace_found_declaration(const py::object& item, const py::object& find, const py::object& replace) {
    SplicedLine line(item);
    py::object word_character = G["re"].attr("compile")(WORD_CHARACTER);
    for (py::handle match : G["PYTHON_ABSTRACT_MATCH"].attr("finditer")(item)) {
        const Py_ssize_t start = match_start(match);
        if (!match.attr("group")().equal(find) ||
            (start > 0 && !word_character.attr("match")(item, start - 1).is_none())) {
            continue;
        }
        line.replace(start, match.attr("end")().cast<Py_ssize_t>(), replace);
    }
    return line.text();
}

// `item` with `find` replaced by `replace` only inside what the check itself
// found on the line: the line as it was when nothing of it was found.
py::object replace_found_name(const py::object& item, const py::object& find, const py::object& replace) {
    if (is_declaration_fix(find)) {
        return replace_found_declaration(item, find, replace);
    }
    return replace_found_platform(item, find, replace);
}

// The lines as the file held them, without the comment lines inserted since.
py::object read_text(const EditedLines& file_lines) {
    py::list read;
    for (long long index = 0; index < file_lines.size(); ++index) {
        py::object item = file_lines.at(index);
        if (!is_inserted_line(item)) {
            read.append(item);
        }
    }
    return py::str("").attr("join")(read);
}

// Which lines of a text may be ones above which no comment line can stand,
// found in one pass over the text: only a line below one that ends in a
// backslash continuation, or one with a triple quote both before it and in or
// after it (inside a string that spans lines), can be. Any other line needs
// no tokenizing of the text. Lines are counted at each "\n".
class ContinuationHints {
public:
    explicit ContinuationHints(const py::object& text) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            unreadable_ = true;
            return;
        }
        const std::string_view all(data, static_cast<std::size_t>(size));
        for (std::size_t end = all.find('\n'); end != std::string_view::npos; end = all.find('\n', end + 1)) {
            const std::string_view line_and_above = all.substr(0, end + 1);
            line_starts_.push_back(end + 1);
            after_backslash_.push_back(line_and_above.ends_with("\\\n") || line_and_above.ends_with("\\\r\n"));
        }
        for (const std::string_view quote : TRIPLE_QUOTES) {
            const std::size_t first = all.find(quote);
            if (first == std::string_view::npos) {
                continue;
            }
            holds_triple_quote_ = true;
            first_triple_end_ = std::min(first_triple_end_, first + quote.size());
            last_triple_start_ = std::max(last_triple_start_, all.rfind(quote));
        }
    }

    bool may_be_continued(long long line_no) const {
        if (line_no < 2) {
            return false;
        }
        // Text without a UTF-8 form, or a line past the last: the tokenizer
        // decides.
        if (unreadable_ || static_cast<std::size_t>(line_no - 1) > line_starts_.size()) {
            return true;
        }
        const auto above = static_cast<std::size_t>(line_no - 2);
        const std::size_t line_start = line_starts_[above];
        return after_backslash_[above] ||
               (holds_triple_quote_ && first_triple_end_ <= line_start && last_triple_start_ >= line_start);
    }

private:
    static constexpr std::string_view TRIPLE_QUOTES[] = {R"(""")", "'''"};

    bool unreadable_ = false;
    std::vector<std::size_t> line_starts_;  // of lines 2, 3, ...
    std::vector<bool> after_backslash_;     // whether the line above ends in one, for lines 2, 3, ...
    bool holds_triple_quote_ = false;
    std::size_t first_triple_end_ = std::string_view::npos;  // where the first triple quote ends
    std::size_t last_triple_start_ = 0;                      // where the last one begins
};

// Where a mark goes. A comment line cannot stand between a line and the line
// that a backslash continues, nor inside a string that spans lines: there the
// mark goes above the first line of the statement. The statements are worked
// out at most once per stage, from the lines as they stand when the first
// mark is placed, and only when a mark lands on a line that may be such a
// line (which lines may be is found once per stage too). The first line of a
// statement is found by going up from the marked line; a later line of the
// statement goes up only as far as the line marked before it, so that a
// statement with many marks is gone over once. The stage tells of every edit.
class MarkPlaces {
public:
    explicit MarkPlaces(const EditedLines& file_lines) : file_lines_(file_lines) {}

    // The index of the item that the mark for line `line_no`, found at
    // `index`, stands directly above.
    long long anchor(long long line_no, long long index) {
        if (!text_) {
            text_ = read_text(file_lines_);
        }
        if (!starts_) {
            if (!hints_) {
                hints_.emplace(*text_);
            }
            if (!hints_->may_be_continued(line_no)) {
                return index;
            }
            starts_ = statement_starts(*text_);
        }
        auto found = starts_->find(line_no);
        if (found == starts_->end()) {
            return index;
        }
        return first_line_above(index, line_no - found->second);
    }

    // An item was inserted at `index`.
    void inserted(long long index) {
        if (!last_ || index > last_->from) {
            return;
        }
        if (index <= last_->first) {
            ++last_->first;
        }
        ++last_->from;
    }

    // The item at `index` was replaced.
    void replaced(long long index) {
        if (last_ && index < last_->from) {
            last_.reset();
        }
    }

private:
    // The index of the line of the file `lines_up` lines above the item at
    // `index`, passing over inserted lines; 0 when the list begins before.
    long long first_line_above(long long index, long long lines_up) {
        if (last_ && index >= last_->from && lines_up > 0) {
            long long read_lines = last_->lines_up;
            for (long long between = last_->from; between < index; ++between) {
                if (!is_inserted_line(file_lines_.at(between))) {
                    ++read_lines;
                }
            }
            if (read_lines == lines_up) {
                last_ = Walk{index, lines_up, last_->first};
                return last_->first;
            }
        }
        long long anchor = index;
        long long left = lines_up;
        while (left > 0 && anchor > 0) {
            --anchor;
            if (!is_inserted_line(file_lines_.at(anchor))) {
                --left;
            }
        }
        if (left == 0 && lines_up > 0) {
            last_ = Walk{index, lines_up, anchor};
        }
        return anchor;
    }

    // A way up that ended on a line of the file: from the item at `from` past
    // `lines_up` lines of the file, the last of them at `first`.
    struct Walk {
        long long from;
        long long lines_up;
        long long first;
    };

    const EditedLines& file_lines_;
    std::optional<py::object> text_;
    std::optional<ContinuationHints> hints_;
    std::optional<StatementStarts> starts_;
    std::optional<Walk> last_;
};

py::tuple apply_python_fixes(const py::object& file_lines, const py::object& msg_lines, long long offset) {
    py::object space_capture = space_capture_pattern();
    py::object find_replace = python_fix_pattern();
    EditedLines lines(file_lines);
    MarkPlaces places(lines);
    MarkStack stack(lines);
    long long running_offset = offset;

    edit_then_put_back(lines, [&] {
        for (py::handle line : msg_lines) {
            py::object match = find_replace.attr("match")(line.attr("strip")());
            if (match.is_none()) {
                continue;
            }
            long long line_no = parse_line_number(match.attr("group")("line_no"));
            py::object find = match.attr("group")("find");
            py::object replace = match.attr("group")("replace");
            long long index = checked_index(lines, target_index(line_no, running_offset));

            // A fix to the same text (a model whose only platform bears its
            // name) would only add a mark, and one more on every re-run.
            if (find.equal(replace)) {
                continue;
            }
            // A replacement that would leave the file unable to load is
            // passed over entirely: the line keeps its text and gets no
            // mark, so the next run reports it again.
            if (!replacement_is_valid_python(find, replace)) {
                continue;
            }
            py::object item = lines.at(index);
            py::object fixed = replace_found_name(item, find, replace);
            if (!fixed.is(item)) {
                lines.set(index, fixed);
                places.replaced(index);
                stack.replaced(index);
            }

            py::object mark_body = py::str(PY_CHANGE_MARK) + find + py::str(" -> ") + replace;
            const long long anchor = places.anchor(line_no, index);
            if (insert_comment_above(lines, stack, anchor, mark_body, space_capture)) {
                places.inserted(anchor);
                ++running_offset;
            }
        }
    });
    return py::make_tuple(file_lines, running_offset);
}

// The given offset places the comments when the lines carry no comment line
// inserted by the fix stage; when they do, each line is found by counting the
// lines read from the file, so that a review comment stands directly above its
// line wherever the fix stage's comment lines lie.
py::tuple apply_python_comments(const py::object& file_lines, const py::object& msg_lines, long long offset) {
    py::object ensure_pattern = python_review_pattern();
    py::object space_capture = space_capture_pattern();
    const bool count_read_lines = holds_inserted_lines(file_lines);
    EditedLines lines(file_lines);
    ReadLines read_lines(lines);
    MarkPlaces places(lines);
    MarkStack stack(lines);
    long long running_offset = offset;

    edit_then_put_back(lines, [&] {
        for (py::handle line : msg_lines) {
            py::object match = ensure_pattern.attr("match")(line.attr("strip")());
            if (match.is_none()) {
                continue;
            }
            long long line_no = parse_line_number(match.attr("group")("line_no"));
            long long index = count_read_lines ? read_lines.index_of(line_no)
                                               : checked_index(lines, target_index(line_no, running_offset));
            py::object mark_body = py::str(PY_CHECK_MARK) + match.attr("group")("msg");
            const long long anchor = places.anchor(line_no, index);
            if (insert_comment_above(lines, stack, anchor, mark_body, space_capture)) {
                read_lines.inserted(anchor);
                places.inserted(anchor);
                ++running_offset;
            }
        }
    });
    return py::make_tuple(file_lines, running_offset);
}

// ============================================================================
// YAML stages
// ============================================================================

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

// A stage run again on a fresh document of the same file, with the same
// lines, logs nothing: its records were logged the first time.
enum class StageRecords { logged, quiet };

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

py::object apply_yaml_fix(const py::object& obj, const py::object& msg_lines,
                          StageRecords records = StageRecords::logged) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_FIX, true, apply_yaml_fix_line, records);
}

py::object apply_yaml_comment(const py::object& obj, const py::object& msg_lines) {
    return for_each_yaml_line(obj, msg_lines, LOG_APPLYING_COMMENT, false, apply_yaml_comment_line);
}

// ============================================================================
// Dispatcher
// ============================================================================

// Removes a leftover temporary file; a failure here must not hide the error
// that made it a leftover.
void remove_quietly(const py::object& path) {
    try {
        G["os"].attr("unlink")(path);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
    }
}

// Gives the file at `path` the owner and group of the file whose status is
// `original`, where they differ.
void keep_owner(const py::object& path, const py::object& original) {
    py::object os = G["os"];
    py::object made = os.attr("stat")(path);
    py::object uid = original.attr("st_uid");
    py::object gid = original.attr("st_gid");
    const bool same_uid = uid.equal(made.attr("st_uid"));
    const bool same_gid = gid.equal(made.attr("st_gid"));
    if (!same_uid || !same_gid) {
        os.attr("chown")(path, same_uid ? py::int_(-1) : uid, same_gid ? py::int_(-1) : gid);
    }
}

// Whether the file system that holds the open file `fd` itself writes a
// replacing file's data to disk before the rename that puts it in place
// commits: ext4 in its ordered or journalled data mode with its
// replace-via-rename handling (`auto_da_alloc`) on, both its defaults. There
// a power loss leaves the edited file with its old or its new text whether
// or not the new text was synced before the swap, which is all that the sync
// gives here. Anywhere else, or when in doubt, the text is synced.
bool file_system_orders_replace(int fd) {
#ifdef __linux__
    struct statfs file_system {};
    struct stat status {};
    if (::fstatfs(fd, &file_system) != 0 || file_system.f_type != EXT4_SUPER_MAGIC || ::fstat(fd, &status) != 0) {
        return false;
    }
    // Mount options do not change while a run edits files: one look per device.
    static std::mutex known_lock;
    static std::map<dev_t, bool> known;
    std::lock_guard<std::mutex> guard(known_lock);
    auto found = known.find(status.st_dev);
    if (found != known.end()) {
        return found->second;
    }
    const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
    bool orders = false;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [tags] - <type> <source> <super options>"
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        const std::size_t separator = line.find(" - ");
        if (numbers != device || separator == std::string::npos) {
            continue;
        }
        std::istringstream tail(line.substr(separator + 3));
        std::string type, source, options;
        tail >> type >> source >> options;
        orders = type == "ext4" && ("," + options + ",").find(",data=writeback,") == std::string::npos &&
                 ("," + options + ",").find(",noauto_da_alloc,") == std::string::npos;
        break;
    }
    known.emplace(status.st_dev, orders);
    return orders;
#else
    (void)fd;
    return false;
#endif
}

// Writes `text` as the new content of `path`, in the default encoding. The
// text goes to a temporary file beside the file, which then replaces it in
// one step, keeping its permission bits, owner and group (a file whose owner
// cannot be kept is not replaced). A failure leaves the file as it was, and
// an error names the user's file, never the temporary one. A folder that
// takes no new file, or a file with several hard links, has the (writable)
// file rewritten in place instead. A link is followed, so the file it points
// to is edited and the link stays.
void replace_file_text(const py::object& path, const py::object& text) {
    py::object os = G["os"];
    py::module_ errno_module = py::module_::import("errno");
    py::object target = real_path(path);

    // A file that could not be opened for writing is not replaced behind
    // the user's back either.
    if (!kavro::truthy(os.attr("access")(target, os.attr("W_OK")))) {
        py::object err = kavro::builtin("PermissionError")(errno_module.attr("EACCES"),
                                                    os.attr("strerror")(errno_module.attr("EACCES")), path);
        PyErr_SetObject(PyExc_PermissionError, err.ptr());
        throw py::error_already_set();
    }
    py::object original = os.attr("stat")(target);
    // A swap would leave the file's other hard links holding the old text.
    if (original.attr("st_nlink").cast<long long>() > 1) {
        rewrite_in_place(target, text);
        return;
    }
    py::object directory = os.attr("path").attr("dirname")(target);
    TempFile made;
    try {
        made = create_temp_beside(directory);
    } catch (py::error_already_set& error) {
        // Only a folder that refuses this user a new file is worked round;
        // any other failure (a full disk, too many open files) would as
        // likely cut a rewrite in place short, so the file stays as it was.
        if (!error.matches(PyExc_PermissionError)) {
            rethrow_naming_temp(error, path);
        }
        rewrite_in_place(target, text);
        return;
    }
    py::object fd = made.fd;
    py::object temp_path = made.path;
    try {
        // The stream leaves the descriptor open, which is closed here once.
        try {
            py::object stream = kavro::open_descriptor(fd, "w");
            try {
                stream.attr("write")(text);
                stream.attr("flush")();
                if (!file_system_orders_replace(fd.cast<int>())) {
                    os.attr("fsync")(fd);
                }
            } catch (...) {
                stream.attr("close")();
                throw;
            }
            stream.attr("close")();
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        os.attr("close")(fd);
        keep_owner(temp_path, original);
        os.attr("chmod")(temp_path, py::module_::import("stat").attr("S_IMODE")(original.attr("st_mode")));
        os.attr("replace")(temp_path, target);
    } catch (py::error_already_set& error) {
        remove_quietly(temp_path);
        rethrow_naming(error, temp_path, path);
    } catch (...) {
        remove_quietly(temp_path);
        throw;
    }
}

// The round-trip document of a YAML file, and whether the file begins with
// a byte-order mark (the dump must keep it), from one opening of the file,
// which is closed whether or not loading succeeds.
struct LoadedDocument {
    py::object document;
    bool bom;
};

LoadedDocument load_yaml_document(const py::object& yaml, const py::object& filepath) {
    return kavro::with_text_file(filepath, [&yaml](const py::object& stream) {
        const bool bom = starts_with_bom(stream.attr("read")(1));
        stream.attr("seek")(0);
        return LoadedDocument{yaml.attr("load")(stream), bom};
    });
}

// The dump of a document, as a whole text, before anything is written.
py::object dump_yaml_document(const py::object& yaml, const py::object& document) {
    py::object buffer = py::module_::import("io").attr("StringIO")();
    yaml.attr("dump")(document, buffer);
    return buffer.attr("getvalue")();
}

// The dump, beginning with a byte-order mark when the file did.
py::object dump_keeping_bom(const py::object& yaml, const py::object& document, bool bom) {
    py::object text = dump_yaml_document(yaml, document);
    return bom && !starts_with_bom(text) ? py::object(kavro::text(BYTE_ORDER_MARK) + text) : text;
}

// The YAML fix stage as the class defines it, kept when the class is built
// (a reference held for the life of the process).
PyObject* own_yaml_fix_stage = nullptr;

// Whether a bound stage method is the class's own, not one that was put in
// its place.
bool is_own_stage(const py::object& bound, PyObject* own) {
    py::object function = attribute_or_none(bound, "__func__");
    return own != nullptr && function.ptr() == own;
}

struct Entries {
    py::object success;
    py::object failure;
};

// A round-trip YAML object set up for editing a file.
py::object editing_yaml() {
    py::object yaml = G["YAML"]();
    yaml.attr("preserve_quotes") = true;
    // A round-trip document keeps only one of two repeated keys, so writing
    // it back would silently drop the other entry: such a file is reported
    // as holding duplicate keys and left as it is.
    yaml.attr("allow_duplicate_keys") = false;
    return yaml;
}

// Writes the file as the fix stage alone leaves it: the file loaded afresh,
// the fix stage run again on it with the lines it was given the first time.
// Used only when the comment stage has failed after the fix stage, so that
// the successful run needs a single dump.
void write_fix_stage_text(const py::object& self, const py::object& filepath, const py::object& fix_lines,
                          bool bom) {
    py::object yaml = editing_yaml();
    py::object obj = load_yaml_document(yaml, filepath).document;
    py::object fix_stage = self.attr("apply_yaml_fix");
    obj = is_own_stage(fix_stage, own_yaml_fix_stage) ? apply_yaml_fix(obj, fix_lines, StageRecords::quiet)
                                                      : fix_stage(obj, fix_lines);
    replace_file_text(filepath, dump_keeping_bom(yaml, obj, bom));
}

// Both stages edit the one loaded document, which is then written once. A
// comment stage that fails leaves the file with the fix stage's edits, as if
// the file had been written between the stages.
void patch_yaml_file(const py::object& self, const py::object& filepath, const py::object& msg_lines,
                     bool apply_fixes, bool apply_comments, Entries& entries) {
    py::object yaml = editing_yaml();
    py::object obj;
    bool bom = false;
    try {
        LoadedDocument loaded = load_yaml_document(yaml, filepath);
        obj = loaded.document;
        bom = loaded.bom;
    } catch (py::error_already_set& error) {
        if (!error.matches(G["DuplicateKeyError"])) {
            throw;
        }
        G["logger"].attr("error")(py::str("`") + filepath + py::str(LOG_DUPLICATE_KEYS));
        entries.failure = entries.failure + py::str(OUTCOME_DUPLICATE_KEYS);
        return;
    }
    // Checked for both stages before the first one edits: a refused review
    // line must not leave the fix stage's edits written.
    refuse_edits_of_shared_nodes(obj, msg_lines, apply_fixes, apply_comments);
    const bool both_stages = apply_fixes && apply_comments;
    // The fix stage removes the lines it handles; a second run of it needs
    // them all.
    py::object fix_lines = both_stages ? copy_list(msg_lines) : py::none();
    if (apply_fixes) {
        obj = self.attr("apply_yaml_fix")(obj, msg_lines);
    }
    if (apply_comments) {
        try {
            obj = self.attr("apply_yaml_comment")(obj, msg_lines);
        } catch (py::error_already_set& error) {
            // After an interrupt nothing more is written.
            if (both_stages && kavro::is_ordinary_error(error)) {
                write_fix_stage_text(self, filepath, fix_lines, bom);
            }
            throw;
        } catch (...) {
            if (both_stages) {
                write_fix_stage_text(self, filepath, fix_lines, bom);
            }
            throw;
        }
    }
    replace_file_text(filepath, dump_keeping_bom(yaml, obj, bom));
    if (apply_fixes) {
        entries.success = entries.success + py::str(OUTCOME_FIXES_APPLIED);
    }
    if (apply_comments) {
        entries.success = entries.success + py::str(OUTCOME_COMMENTS_ADDED);
    }
}

void patch_python_file(const py::object& self, const py::object& filepath, const py::object& msg_lines,
                       bool apply_fixes, bool apply_comments, Entries& entries) {
    py::object file_lines = kavro::read_lines(filepath);
    const py::object read_content = py::str("").attr("join")(file_lines);
    py::object offset = py::int_(0);

    if (apply_fixes) {
        py::object pre_lines = copy_list(file_lines);
        py::tuple result = unpack_pair(self.attr("apply_python_fixes")(file_lines, msg_lines));
        file_lines = result[0];
        offset = result[1];
        if (file_lines.not_equal(pre_lines)) {
            entries.success = entries.success + py::str(OUTCOME_FIXES_ADDED);
        }
    }
    if (apply_comments) {
        py::object pre_lines = copy_list(file_lines);
        py::tuple result = unpack_pair(self.attr("apply_python_comments")(file_lines, msg_lines, offset));
        file_lines = result[0];
        offset = result[1];
        if (file_lines.not_equal(pre_lines)) {
            entries.success = entries.success + py::str(OUTCOME_COMMENTS_ADDED);
        }
    }
    py::object file_content = py::str("").attr("join")(file_lines);
    // The last guard against what no placement rule foresaw: a file that
    // compiled is never written so that it no longer does.
    if (std::optional<py::object> breakage = compile_breakage(read_content, file_content, filepath)) {
        entries.success = filepath + py::str(HEADER_END);
        entries.failure = entries.failure + *breakage;
        return;
    }
    replace_file_text(filepath, file_content);
}

py::object apply_patches(const py::object& self, const py::object& patch_type, const py::object& msg,
                         const py::object& success_queue, const py::object& failer_queue) {
    if (!kavro::truthy(msg)) {
        throw py::index_error("a message names its file on its first line; this one has no line");
    }
    const bool apply_fixes = kavro::truthy(self.attr("apply_fixes_flag"));
    const bool apply_comments = kavro::truthy(self.attr("apply_comments_flag"));
    if (!apply_fixes && !apply_comments && PyUnicode_Check(msg.ptr())) {
        // Taking a text message apart has no effect of its own: without an
        // apply flag there is nothing to do with the parts.
        return py::none();
    }
    py::object filepath = message_file_path(msg);
    py::list msg_lines = message_parts(msg).second;

    const py::object empty_entry = filepath + py::str(HEADER_END);
    Entries entries{empty_entry, empty_entry};
    py::object file_types = G["FileTypes"];

    if (apply_fixes || apply_comments) {
        PatchRefusal refusal = check_patch_allowed(self, msg, filepath);
        if (refusal.failure_entry) {
            failer_queue.attr("put")(*refusal.failure_entry);
            return py::bool_(false);
        }
        if (refusal.already_patched) {
            return py::none();
        }
        sweep_leftovers(self, filepath);
    }

    if (patch_type.equal(file_types.attr("YAML")) && (apply_fixes || apply_comments)) {
        patch_yaml_file(self, filepath, msg_lines, apply_fixes, apply_comments, entries);
    }
    if (patch_type.equal(file_types.attr("PYTHON")) && (apply_fixes || apply_comments)) {
        patch_python_file(self, filepath, msg_lines, apply_fixes, apply_comments, entries);
    }

    if (entries.success.not_equal(empty_entry)) {
        success_queue.attr("put")(entries.success);
    }
    if (entries.failure.not_equal(empty_entry)) {
        failer_queue.attr("put")(entries.failure);
        return py::bool_(false);
    }
    if (apply_fixes || apply_comments) {
        return py::bool_(true);
    }
    return py::none();
}

}  // namespace

void register_patcher(kavro::ClassBuilder& cls) {
    py::object fix_stage = cls.function("apply_yaml_fix", "self, obj, msg_lines",
                                        [](const py::object&, const py::object& obj, const py::object& msg_lines) {
                                            return apply_yaml_fix(obj, msg_lines);
                                        });
    own_yaml_fix_stage = fix_stage.inc_ref().ptr();
    cls.attr("apply_yaml_fix", fix_stage);
    cls.method("apply_yaml_comment", "self, obj, msg_lines",
               [](const py::object&, const py::object& obj, const py::object& msg_lines) {
                   return apply_yaml_comment(obj, msg_lines);
               });
    cls.method("apply_python_comments", "self, file_lines, msg_lines, offset=0",
               [](const py::object&, const py::object& file_lines, const py::object& msg_lines, long long offset) {
                   return apply_python_comments(file_lines, msg_lines, offset);
               });
    cls.method("apply_python_fixes", "self, file_lines, msg_lines, offset=0",
               [](const py::object&, const py::object& file_lines, const py::object& msg_lines, long long offset) {
                   return apply_python_fixes(file_lines, msg_lines, offset);
               });
    cls.method("apply_patches", "self, patch_type, msg, success_queue, failer_queue", &apply_patches);
}

}  // namespace kavro::migrate
