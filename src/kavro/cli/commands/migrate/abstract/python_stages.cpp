// The Python fix and comment stages: they edit a Python file's lines in
// memory, replacing the text that a check found and putting a mark line
// directly above each changed or doubtful line, and never touch the file.
#include "interrupt.hpp"
#include "messages.hpp"
#include "patcher.hpp"
#include "safety.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::migrate {
namespace {

// The leading blanks of a file line (compiled on every call, like the
// patterns of the suggestion lines).
constexpr const char* SPACE_CAPTURE = R"(^(?P<space>\s*))";

// --- marks written into the files ------------------------------------------
constexpr const char* PY_CHANGE_MARK = "# * ABSTRACTION:TOKEN_CHANGE - ";
constexpr const char* PY_CHECK_MARK = "# * ABSTRACTION:TOKEN_CHECK - ";
constexpr const char* PY_MARK_TAG = "# * ABSTRACTION";  // how every Python mark begins

// The failure entry's outcome line for a suggested change that the fix
// stage could not make: the reason, then the suggestion as the check wrote it.
constexpr const char* UNAPPLIED = "  - FIX_NOT_APPLIED - ";
constexpr const char* UNAPPLIED_CANDIDATES = "several candidates are offered, choose one and edit the line by hand";
constexpr const char* UNAPPLIED_UNREAD = "the suggestion is in no form the fix can apply, edit the line by hand";
constexpr const char* UNAPPLIED_INVALID = "the new text would not be valid Python, edit the line by hand";
constexpr const char* UNAPPLIED_NOT_FOUND = "the line does not hold the old text";

// Characters that would end or change the string literal that a replaced
// value lands in.
constexpr const char* LITERAL_BREAKERS = "'\"\\";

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

// The comment line of `mark_body` above the item at `index`, indented like it.
py::object comment_line(const EditedLines& file_lines, long long index, const py::object& mark_body,
                        const py::object& space_capture) {
    py::object indentation = space_capture.attr("match")(file_lines.at(index)).attr("group")("space");
    return indentation + mark_body + py::str("\n");
}

// Puts `indentation + mark_body + "\n"` directly above the item at `index`,
// indented like it, unless that very comment line already stands there (left
// by an earlier run or by an identical suggestion). Returns whether a line was
// inserted.
bool insert_comment_above(EditedLines& file_lines, MarkStack& stack, long long index, const py::object& mark_body,
                          const py::object& space_capture) {
    py::object comment = comment_line(file_lines, index, mark_body, space_capture);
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
// it (never one inside a longer name), whose text is the old call.
py::object replace_found_declaration(const py::object& item, const py::object& find, const py::object& replace) {
    SplicedLine line(item);
    for (py::handle match : declaration_calls(item)) {
        if (!match.attr("group")().equal(find)) {
            continue;
        }
        line.replace(match_start(match), match.attr("end")().cast<Py_ssize_t>(), replace);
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
// Hands `handle` each message line about the examined file, stripped, in
// message order. The lines from a new file's header on belong to a file that
// the run does not create, never to this one.
template <typename Handle>
void for_each_own_line(const py::object& msg_lines, Handle&& handle) {
    for (py::handle line : msg_lines) {
        if (is_new_file_header(line)) {
            break;
        }
        handle(line.attr("strip")());
    }
}

// Hands `handle` the match of each of those lines that `pattern` matches.
template <typename Handle>
void for_each_stage_line(const py::object& msg_lines, const py::object& pattern, Handle&& handle) {
    for_each_own_line(msg_lines, [&](const py::object& stripped) {
        py::object match = pattern.attr("match")(stripped);
        if (!match.is_none()) {
            handle(match);
        }
    });
}

thread_local UnappliedFixes* live_unapplied_fixes = nullptr;

}  // namespace

UnappliedFixes::UnappliedFixes() : outer_(live_unapplied_fixes) {
    live_unapplied_fixes = this;
}

UnappliedFixes::~UnappliedFixes() {
    live_unapplied_fixes = outer_;
}

void UnappliedFixes::note(const char* reason, const py::object& suggestion) {
    if (live_unapplied_fixes == nullptr) {
        return;
    }
    py::list& lines = live_unapplied_fixes->lines_;
    py::object line = py::str(UNAPPLIED) + py::str(reason) + py::str(": ") + suggestion + py::str("\n");
    if (!lines.contains(line)) {
        lines.append(line);
    }
}

// A line that suggests a change in a form that no fix line has is a change
// the stage cannot make.
void UnappliedFixes::note_other(OtherLine kind, const py::object& suggestion) {
    switch (kind) {
    case OtherLine::candidates:
        note(UNAPPLIED_CANDIDATES, suggestion);
        break;
    case OtherLine::unread:
        note(UNAPPLIED_UNREAD, suggestion);
        break;
    case OtherLine::no_change:
        break;
    }
}

py::tuple apply_python_fixes(const py::object& file_lines, const py::object& msg_lines, long long offset) {
    py::object space_capture = space_capture_pattern();
    const PythonFixReader reader;
    EditedLines lines(file_lines);
    MarkPlaces places(lines);
    MarkStack stack(lines);
    long long running_offset = offset;
    // The line numbers and old texts of the fixes made.
    py::set made;

    edit_then_put_back(lines, [&] {
        for_each_own_line(msg_lines, [&](const py::object& stripped) {
            std::optional<PythonFix> fix = reader.fix(stripped);
            if (!fix) {
                UnappliedFixes::note_other(reader.other(stripped), stripped);
                return;
            }
            long long line_no = parse_line_number(fix->line_no);
            const py::object& find = fix->find;
            const py::object& replace = fix->replace;
            long long index = checked_index(lines, target_index(line_no, running_offset));

            // A fix to the same text (a model whose only platform bears its
            // name) would only add a mark, and one more on every re-run.
            if (find.equal(replace)) {
                return;
            }
            // An earlier fix line has replaced this text on this line
            // already: nothing of it is left to change.
            py::tuple fix_of_line = py::make_tuple(line_no, find);
            if (made.contains(fix_of_line)) {
                return;
            }
            // A replacement that would leave the file unable to load is
            // passed over entirely: the line keeps its text and gets no
            // mark, so the next run reports it again.
            if (!replacement_is_valid_python(find, replace)) {
                UnappliedFixes::note(UNAPPLIED_INVALID, stripped);
                return;
            }
            py::object mark_body = py::str(PY_CHANGE_MARK) + find + py::str(" -> ") + replace;
            py::object item = lines.at(index);
            py::object fixed = replace_found_name(item, find, replace);
            // A fix that finds nothing on its line changes nothing there: it
            // leaves no mark, and alone it counts as no fix. It was made
            // before when its mark already stands above the line.
            if (fixed.is(item)) {
                const long long anchor = places.anchor(line_no, index);
                if (!stack.holds(anchor, comment_line(lines, anchor, mark_body, space_capture))) {
                    UnappliedFixes::note(UNAPPLIED_NOT_FOUND, stripped);
                }
                return;
            }
            made.add(fix_of_line);
            lines.set(index, fixed);
            places.replaced(index);
            stack.replaced(index);

            const long long anchor = places.anchor(line_no, index);
            if (insert_comment_above(lines, stack, anchor, mark_body, space_capture)) {
                places.inserted(anchor);
                ++running_offset;
            }
        });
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
        for_each_stage_line(msg_lines, ensure_pattern, [&](const py::object& match) {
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
        });
    });
    return py::make_tuple(file_lines, running_offset);
}

}  // namespace kavro::migrate
