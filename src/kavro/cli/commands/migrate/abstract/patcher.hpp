// The patcher's parts, each in a file named after what it holds: the Python
// stages (python_stages.cpp), the YAML stages (yaml_stages.cpp), the comments
// of a YAML file (yaml_comments.cpp), the writing of a whole file
// (file_writing.cpp); the dispatcher that reads a file, runs
// the stages and writes the result lives in patcher.cpp.
#pragma once

#include "abstract.hpp"
#include "messages.hpp"

#include <optional>

namespace kavro::migrate {

// A new list with the items of `items` (`list(items)`; pybind11's own list
// conversion would hand back a list unchanged, not a copy).
inline py::object copy_list(const py::object& items) {
    return kavro::builtin("list")(items);
}

// --- Python stages (python_stages.cpp) -----------------------------------------

// Edit a Python file's lines in place; each returns (file_lines, offset).
py::tuple apply_python_fixes(const py::object& file_lines, const py::object& msg_lines, long long offset);
py::tuple apply_python_comments(const py::object& file_lines, const py::object& msg_lines, long long offset);

// While it lives, the Python fix stage adds to it, for each change of the
// examined file that the check reported and the stage could not make, an
// outcome line of the file's failure entry; the dispatcher keeps one around
// the fix stage that it calls. Each outcome line is kept once, in message
// order. A suggestion that changes nothing, or whose old text an earlier fix
// line for the same line already replaced, is no such change.
class UnappliedFixes {
public:
    UnappliedFixes();
    ~UnappliedFixes();
    UnappliedFixes(const UnappliedFixes&) = delete;
    UnappliedFixes& operator=(const UnappliedFixes&) = delete;

    const py::list& outcome_lines() const { return lines_; }

    // Notes a suggestion line (stripped) that was not applied, and why, in the
    // record that lives now, if any.
    static void note(const char* reason, const py::object& suggestion);

    // Notes a line that no fix pattern reads, when it suggests a change (in
    // a form the stages cannot apply), with the reason its kind gives.
    static void note_other(OtherLine kind, const py::object& suggestion);

private:
    UnappliedFixes* outer_;
    py::list lines_;
};

// --- YAML stages (yaml_stages.cpp) ---------------------------------------------

// How the fix stage logs a line that neither stage reads: it warns about
// it, or, when the comment stage follows on the same lines, leaves that to
// the comment stage, so that each such line is warned about once.
enum class StageRecords { logged, comment_stage_follows };

// Edit a loaded round-trip document in place and return it. `changed`, when
// given, is set to whether the stage changed the document: set a value the
// key did not hold, added a key, replaced a list entry or attached a mark.
py::object apply_yaml_fix(const py::object& obj, const py::object& msg_lines,
                          StageRecords records = StageRecords::logged, bool* changed = nullptr);
py::object apply_yaml_comment(const py::object& obj, const py::object& msg_lines, bool* changed = nullptr);

// Raises before anything is edited when a line's edit the written file could
// not keep as meant: an edit into or through a node that other places of the
// document also refer to, or a review line in a document that is one flow
// mapping as a whole (the fix stage refuses a fix line there when it changes
// a value); fix lines are looked at when `fix_lines` is set, review lines
// when `review_lines` is.
void refuse_unsafe_yaml_edits(const py::object& obj, const py::object& msg_lines, bool fix_lines,
                              bool review_lines);

// Raises when the composed nodes of a file (`compose`, none for an empty
// file) hold an alias of a node that holds it, which the loader reads as
// null: writing the document back would lose it.
void refuse_recursive_aliases(const py::object& root);

// Has the library write every anchor of the document's mappings and lists,
// also one that nothing refers to.
void keep_unused_anchors(const py::object& document);

// While it lives, the YAML stages called on `document` know the text of the
// file it was loaded from: a mark already stands above a key when the comment
// lines directly above the key's line show it. It also hands the marks that
// one stage attached on to the next stage on the same document.
class YamlFileText {
public:
    YamlFileText(const py::object& document, const py::object& text);
    ~YamlFileText();
    YamlFileText(const YamlFileText&) = delete;
    YamlFileText& operator=(const YamlFileText&) = delete;

private:
    py::object document_;
};

// --- the comments of a YAML file (yaml_comments.cpp) --------------------------

// When a comment of `old_text`, as the YAML scanner finds comments, does not
// stand in `new_text` (the text that would be written in its place) where it
// stood: at the end of the line of the same content, or on a line of its own
// above the same content (or below the same, where a key was added after
// it), the failure text that names the comment and its line, as lost or as
// moved (an equal comment stands elsewhere); nothing otherwise. Content is
// named by the keys and list positions that lead to it. The new text may
// hold more comments than the old (the marks a run adds).
std::optional<py::str> lost_comment(const py::object& old_text, const py::object& new_text);

// --- comments at the end of an alias's or an anchor's line (yaml_alias_comments.cpp)

// While it lives, each comment that ends the line of an alias, a merge or an
// anchor of a mapping or list in the text that `document` was loaded from
// (`- *up   # the uplink`) is out of the library's comment table, which would
// write it on a line of its own, and `with_alias_line_comments` puts it back
// at the end of the line of the same content.
class AliasLineComments {
public:
    AliasLineComments(const py::object& document, const py::object& text);
    ~AliasLineComments();
    AliasLineComments(const AliasLineComments&) = delete;
    AliasLineComments& operator=(const AliasLineComments&) = delete;

private:
    py::object document_;
    bool registered_ = false;
};

// The dump `text` of `document` with those comments at the end of their lines.
py::object with_alias_line_comments(const py::object& document, const py::object& text);

// --- the dispatcher's YAML object (patcher.cpp) ------------------------------

// A round-trip YAML object set up for editing a file.
py::object editing_yaml();

// The dump of a document, as a whole text, before anything is written.
py::object dump_yaml_document(const py::object& yaml, const py::object& document);

// --- writing a whole file (file_writing.cpp) ----------------------------------

// Writes `text` as the new content of `path`, replacing the file in one step.
void replace_file_text(const py::object& path, const py::object& text);

}  // namespace kavro::migrate
