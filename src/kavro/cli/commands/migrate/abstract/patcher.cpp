// The patcher: applies the suggestion lines of one message to its file.
//
// The fix and comment stages edit a Python file's lines or a loaded YAML
// document in memory and never touch the file. The dispatcher owns the file:
// it reads it, runs the stages the user asked for, and only then writes the
// complete new text, through a temporary file that replaces the original in
// one step, so that a failure never leaves a user's file truncated; a text
// that the file already holds is not written at all. The stages and that
// writing live in files of their own (patcher.hpp).
#include "interrupt.hpp"
#include "messages.hpp"
#include "patcher.hpp"
#include "safety.hpp"

#include <memory>
#include <optional>

namespace kavro::migrate {
namespace {

// --- log texts --------------------------------------------------------------
constexpr const char* LOG_DUPLICATE_KEYS = "` contains duplicate keys";

// --- success and failure entries --------------------------------------------
constexpr const char* OUTCOME_FIXES_APPLIED = "  - FIXES_APPLIED\n";
constexpr const char* OUTCOME_FIXES_ADDED = "  - FIXES_ADDED\n";
constexpr const char* OUTCOME_COMMENTS_ADDED = "  - COMMENTS_ADDED\n";
constexpr const char* OUTCOME_DUPLICATE_KEYS = "  - LOADING_FAILURE - duplicate keys\n";
constexpr const char* OUTCOME_NOT_LOADED = "  - LOADING_FAILURE - could not load yaml file\n";

// Python's `a, b = result`.
py::tuple unpack_pair(const py::object& result) {
    auto [first, second] = kavro::unpack<2>(result);
    return py::make_tuple(first, second);
}

// Whether a text stream read with universal newlines has met no line end
// but LF (its `newlines`), so that the text it gave is the file's exact
// content.
bool read_exactly(const py::object& stream) {
    py::object seen = stream.attr("newlines");
    return seen.is_none() || seen.equal(py::str("\n"));
}

// Writes `new_text` unless it is the text that was read (`old_text`, with
// universal line ends): stages that changed nothing leave the file as it
// was, its identity, times and line ends included. A changed file whose
// lines ended otherwise than with LF is written with LF line ends. Returns
// whether the file was written.
bool write_if_changed(const py::object& filepath, const py::object& old_text, const py::object& new_text) {
    if (new_text.equal(old_text)) {
        return false;
    }
    replace_file_text(filepath, new_text);
    return true;
}

// The round-trip document of a YAML file, from one opening of the file,
// which is closed whether or not loading succeeds; with the file's text and
// whether it begins with a byte-order mark (the dump must keep it). A file
// that holds an alias of a node that holds it is refused; every anchor of
// the document is kept when it is written.
struct LoadedDocument {
    py::object document;
    py::object text;
    bool exact;  // the file's content is exactly `text`
    bool bom;
    std::shared_ptr<AliasLineComments> line_end_comments;
};

LoadedDocument load_yaml_document(const py::object& yaml, const py::object& filepath) {
    return kavro::with_text_file(filepath, [&yaml](const py::object& stream) {
        py::object text = stream.attr("read")();
        const bool exact = read_exactly(stream);
        // The nodes and the document are read from the stream, not from the
        // text, so that an error names the file.
        const bool anchors = text.contains(py::str("&"));
        if (anchors) {
            stream.attr("seek")(0);
            refuse_recursive_aliases(yaml.attr("compose")(stream));
        }
        stream.attr("seek")(0);
        py::object document = yaml.attr("load")(stream);
        if (anchors) {
            keep_unused_anchors(document);
        }
        return LoadedDocument{document, text, exact, starts_with_bom(text),
                              std::make_shared<AliasLineComments>(document, text)};
    });
}

}  // namespace

py::object dump_yaml_document(const py::object& yaml, const py::object& document) {
    py::object buffer = py::module_::import("io").attr("StringIO")();
    yaml.attr("dump")(document, buffer);
    return with_alias_line_comments(document, buffer.attr("getvalue")());
}

py::object editing_yaml() {
    py::object yaml = G["YAML"]();
    yaml.attr("preserve_quotes") = true;
    // A round-trip document keeps only one of two repeated keys, so writing
    // it back would silently drop the other entry: such a file is reported
    // as holding duplicate keys and left as it is.
    yaml.attr("allow_duplicate_keys") = false;
    return yaml;
}

namespace {

// The dump, beginning with a byte-order mark when the file did.
py::object dump_keeping_bom(const py::object& yaml, const py::object& document, bool bom) {
    py::object text = dump_yaml_document(yaml, document);
    return bom && !starts_with_bom(text) ? py::object(kavro::text(BYTE_ORDER_MARK) + text) : text;
}

// The YAML stages as the class defines them, kept when the class is built
// (references held for the life of the process).
PyObject* own_yaml_fix_stage = nullptr;
PyObject* own_yaml_comment_stage = nullptr;

// Whether a bound stage method is the class's own, not one that was put in
// its place.
bool is_own_stage(const py::object& bound, PyObject* own) {
    py::object function = attribute_or_none(bound, "__func__");
    return own != nullptr && function.ptr() == own;
}

struct Entries {
    py::object success;
    py::object failure;

    // The outcome lines of the suggested changes that a fix stage could not
    // make.
    void add_unapplied(const UnappliedFixes& unapplied) {
        for (py::handle outcome : unapplied.outcome_lines()) {
            failure = failure + outcome;
        }
    }
};

// Records that the file now has its new text, and the success entry it is
// to get (none when it has no outcome to name): made right after the file is
// replaced, with no Python code run in between (no interrupt can come), so
// that a run stopped before the entry is queued still logs the change.
void note_written(const py::object& self, const py::object& filepath, const Entries& entries) {
    const bool has_success = entries.success.not_equal(filepath + py::str(HEADER_END));
    note_file_replaced(self, has_success ? entries.success : py::object(py::none()));
}

// Runs one YAML stage on the document and tells whether it changed it. The
// class's own stage knows; a stage put in its place (a test's, say) counts
// as changing the document when the document's dump after it differs from
// the dump before it.
enum class YamlStage { fix, comment };

bool run_yaml_stage(const py::object& self, YamlStage which, const py::object& yaml, py::object& obj,
                    const py::object& msg_lines, StageRecords records = StageRecords::logged) {
    const bool fix = which == YamlStage::fix;
    py::object stage = self.attr(fix ? "apply_yaml_fix" : "apply_yaml_comment");
    if (is_own_stage(stage, fix ? own_yaml_fix_stage : own_yaml_comment_stage)) {
        bool changed = false;
        obj = fix ? apply_yaml_fix(obj, msg_lines, records, &changed) : apply_yaml_comment(obj, msg_lines, &changed);
        return changed;
    }
    py::object before = dump_yaml_document(yaml, obj);
    obj = stage(obj, msg_lines);
    return dump_yaml_document(yaml, obj).not_equal(before);
}

// The text that replaces the file's, unless the file holds it already: none
// then.
std::optional<py::object> new_yaml_text(const py::object& yaml, const py::object& document,
                                        const LoadedDocument& loaded) {
    py::object text = dump_keeping_bom(yaml, document, loaded.bom);
    if (loaded.exact && text.equal(loaded.text)) {
        return std::nullopt;
    }
    return text;
}

// Both stages edit the one loaded document, which is then written once, and
// only when a stage changed it: a document that no stage changed is left as
// the file holds it, however the library would lay it out. A file is written
// whole or not at all: when either stage fails, nothing of it is written.
// A suggested change that the fix stage cannot make is a failure of the
// file, beside the changes that it made.
void patch_yaml_file(const py::object& self, const py::object& filepath, const py::object& msg_lines,
                     bool apply_fixes, bool apply_comments, Entries& entries) {
    py::object yaml = editing_yaml();
    std::optional<LoadedDocument> loaded;
    try {
        loaded = load_yaml_document(yaml, filepath);
    } catch (py::error_already_set& error) {
        if (!error.matches(G["DuplicateKeyError"])) {
            throw;
        }
        G["logger"].attr("error")(py::str("`") + filepath + py::str(LOG_DUPLICATE_KEYS));
        entries.failure = entries.failure + py::str(OUTCOME_DUPLICATE_KEYS);
        return;
    }
    py::object obj = loaded->document;
    // The stages read the marks that already stand from the file's text.
    YamlFileText marks_of_file(obj, loaded->text);
    // Checked for both stages before the first one edits.
    refuse_unsafe_yaml_edits(obj, msg_lines, apply_fixes, apply_comments);
    bool fixed = false;
    bool marked = false;
    if (apply_fixes) {
        UnappliedFixes unapplied;
        fixed = run_yaml_stage(self, YamlStage::fix, yaml, obj, msg_lines,
                               apply_comments ? StageRecords::comment_stage_follows : StageRecords::logged);
        entries.add_unapplied(unapplied);
    }
    if (apply_comments) {
        marked = run_yaml_stage(self, YamlStage::comment, yaml, obj, msg_lines);
    }
    if (!fixed && !marked) {
        return;
    }
    std::optional<py::object> text = new_yaml_text(yaml, obj, *loaded);
    if (!text) {
        return;
    }
    // The library cannot write every comment back (one inside a flow
    // collection written over several lines, say): such a file is left for
    // the person to edit, its record naming the comment's line.
    if (std::optional<py::str> lost = lost_comment(loaded->text, *text)) {
        PyErr_SetObject(PyExc_ValueError, lost->ptr());
        throw py::error_already_set();
    }
    if (fixed) {
        entries.success = entries.success + py::str(OUTCOME_FIXES_APPLIED);
    }
    if (marked) {
        entries.success = entries.success + py::str(OUTCOME_COMMENTS_ADDED);
    }
    replace_file_text(filepath, *text);
    note_written(self, filepath, entries);
}

void patch_python_file(const py::object& self, const py::object& filepath, const py::object& msg_lines,
                       bool apply_fixes, bool apply_comments, Entries& entries) {
    py::object file_lines = kavro::with_text_file(
        filepath, [](const py::object& stream) { return py::object(py::list(stream.attr("readlines")())); });
    const py::object read_content = py::str("").attr("join")(file_lines);
    py::object offset = py::int_(0);

    if (apply_fixes) {
        py::object pre_lines = copy_list(file_lines);
        // A suggested change that the stage could not make is a failure of
        // the file, beside the changes that it made.
        UnappliedFixes unapplied;
        py::tuple result = unpack_pair(self.attr("apply_python_fixes")(file_lines, msg_lines));
        file_lines = result[0];
        offset = result[1];
        if (file_lines.not_equal(pre_lines)) {
            entries.success = entries.success + py::str(OUTCOME_FIXES_ADDED);
        }
        entries.add_unapplied(unapplied);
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
    if (write_if_changed(filepath, read_content, file_content)) {
        note_written(self, filepath, entries);
    }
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
        // The check could not read the file, so nothing of it was examined
        // and there is nothing to apply: the file is left as it is and named
        // among the failures, its message shown as without the options.
        if (patch_type.equal(file_types.attr("YAML")) && is_load_failure_message(msg)) {
            failer_queue.attr("put")(empty_entry + py::str(OUTCOME_NOT_LOADED));
            return py::bool_(false);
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
        note_entry_queued(self);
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
    py::object comment_stage = cls.function("apply_yaml_comment", "self, obj, msg_lines",
                                            [](const py::object&, const py::object& obj, const py::object& msg_lines) {
                                                return apply_yaml_comment(obj, msg_lines);
                                            });
    own_yaml_comment_stage = comment_stage.inc_ref().ptr();
    cls.attr("apply_yaml_comment", comment_stage);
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

