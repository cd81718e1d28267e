// Device-token tables and token resolution.
//
// The device-token file lists every known product identifier (pid) with its
// operating system, platform and model. `read_tokens` loads it once per
// process into four lookup tables; `compute_tokens` turns one old-style value
// (a directory name, a YAML value, a platform string in a script) into a map
// of the new tokens, using the tables and a few built-in rules for values the
// file does not cover.
#include "abstract.hpp"

#include <initializer_list>

namespace kavro::migrate {
namespace {

// Columns of a row of the device-token file.
constexpr int PID_COLUMN = 0;
constexpr int OS_COLUMN = 1;
constexpr int PLATFORM_COLUMN = 2;
constexpr int MODEL_COLUMN = 3;

// Built-in rules: access-point names resolve to one fixed model, and the two
// variants of the q7400 to that model with their submodel.
constexpr std::initializer_list<const char*> ACCESS_POINT_NAMES = {"pardel", "ap", "hxw_ap"};
constexpr const char* ACCESS_POINT_OS = "orkane";
constexpr const char* ACCESS_POINT_PLATFORM = "kes7k";
constexpr const char* ACCESS_POINT_MODEL = "q7200ap";

struct VariantRule {
    std::initializer_list<const char*> names;
    const char* submodel;
};
constexpr const char* VARIANT_OS = "orkane";
constexpr const char* VARIANT_PLATFORM = "kes7k";
constexpr const char* VARIANT_MODEL = "q7400";
constexpr VariantRule VARIANT_RULES[] = {
    {{"q7400_cl", "q7400cl"}, "q7400cl"},
    {{"q7400_l", "q7400l"}, "q7400l"},
};

// `row[index]` with the interpreter's indexing, so that a short row fails
// with its usual IndexError at the first field that is missing.
py::object field(const py::handle& row, int index) {
    return row.attr("__getitem__")(index);
}

// `mapping.setdefault(key, default)`.
py::object setdefault(const py::handle& mapping, const py::handle& key, const py::object& empty) {
    return mapping.attr("setdefault")(key, empty);
}

// The four table updates of one row, in this order. The fields are taken as
// each update needs them, so a short row leaves behind exactly what the
// updates before its first missing field made.
void add_row(const py::handle& row, const py::handle& hierarchy, const py::handle& platform_tokens,
             const py::handle& model_tokens, const py::handle& pid_tokens) {
    // os -> platform -> model -> pids, every pid in file order.
    py::object os_entry = setdefault(hierarchy, field(row, OS_COLUMN), py::dict());
    py::object platform_entry = setdefault(os_entry, field(row, PLATFORM_COLUMN), py::dict());
    py::object pids = setdefault(platform_entry, field(row, MODEL_COLUMN), py::list());
    pids.attr("append")(field(row, PID_COLUMN));

    // platform -> operating systems.
    setdefault(platform_tokens, field(row, PLATFORM_COLUMN), py::set()).attr("add")(field(row, OS_COLUMN));

    // model -> platform -> operating systems.
    py::object model_entry = setdefault(model_tokens, field(row, MODEL_COLUMN), py::dict());
    setdefault(model_entry, field(row, PLATFORM_COLUMN), py::set()).attr("add")(field(row, OS_COLUMN));

    // pid -> [model, platform, os]; a later row of the same pid replaces it.
    py::list entry;
    entry.append(field(row, MODEL_COLUMN));
    entry.append(field(row, PLATFORM_COLUMN));
    entry.append(field(row, OS_COLUMN));
    pid_tokens[field(row, PID_COLUMN)] = entry;
}

// `tokens[kind] = value`, the kind (and a constant value) as interned text.
void set_token(const py::dict& tokens, const char* kind, const py::handle& value) {
    if (PyDict_SetItem(tokens.ptr(), kavro::interned(kind), value.ptr()) != 0) {
        throw py::error_already_set();
    }
}

void set_token(const py::dict& tokens, const char* kind, const char* value) {
    set_token(tokens, kind, py::handle(kavro::interned(value)));
}

bool is_one_of(const py::object& value, std::initializer_list<const char*> names) {
    // Text compares equal to text character by character; anything else
    // (a `lower` that returned another type) gets its own comparison.
    const bool is_text = PyUnicode_CheckExact(value.ptr());
    for (const char* name : names) {
        if (is_text ? PyUnicode_CompareWithASCIIString(value.ptr(), name) == 0 : value.equal(py::str(name))) {
            return true;
        }
    }
    return false;
}

py::dict fixed_tokens(const char* os, const char* platform, const char* model) {
    py::dict tokens;
    set_token(tokens, "os", os);
    set_token(tokens, "platform", platform);
    set_token(tokens, "model", model);
    return tokens;
}

// A model listed in the file: every operating system of any of its platforms,
// and its platforms in the order the file first names them.
py::dict model_tokens_for(const py::object& low, const py::handle& platforms) {
    py::set all_os;
    py::list candidates;
    for (auto platform : platforms) {
        candidates.append(platform);
        all_os.attr("update")(platforms[platform]);
    }
    py::dict tokens;
    set_token(tokens, "os", kavro::new_list(all_os));
    set_token(tokens, "platform", candidates);
    set_token(tokens, "model", low);
    return tokens;
}

}  // namespace

py::object read_tokens() {
    py::object pid_tokens = G["PID_TOKENS"];
    py::object hierarchy = G["TOKEN_HIERARCHY"];
    if (py::bool_(pid_tokens) && py::bool_(hierarchy)) {
        return pid_tokens;
    }
    py::object platform_tokens = G["PLATFORM_TOKENS"];
    py::object model_tokens = G["MODEL_TOKENS"];

    // The header is consumed whatever it says; every further row is read by
    // the interpreter's csv reader in its default dialect.
    kavro::with_text_file(G["PID_TOKENS_FILE"], [&](const py::object& stream) {
        stream.attr("readline")();
        for (auto row : G["csv"].attr("reader")(stream)) {
            add_row(row, hierarchy, platform_tokens, model_tokens, pid_tokens);
        }
        return 0;
    });
    return pid_tokens;
}

py::object compute_tokens(const py::object& token_val) {
    py::object low = kavro::attr(token_val, "lower")();
    py::dict tokens;
    py::module_ module = G.module();

    if (contains(kavro::attr(module, "KNOWN_OS"), low)) {
        set_token(tokens, "os", low);
        return tokens;
    }
    if (contains(kavro::attr(module, "KNOWN_PLATFORMS"), low)) {
        set_token(tokens, "platform", low);
        return tokens;
    }
    // A product identifier is looked up exactly as written.
    py::object pid_tokens = kavro::attr(module, "PID_TOKENS");
    if (contains(pid_tokens, token_val)) {
        py::object entry = pid_tokens[token_val];
        set_token(tokens, "os", entry[py::int_(2)]);
        set_token(tokens, "platform", entry[py::int_(1)]);
        set_token(tokens, "model", entry[py::int_(0)]);
        set_token(tokens, "pid", token_val);
        return tokens;
    }
    if (is_one_of(low, ACCESS_POINT_NAMES)) {
        return fixed_tokens(ACCESS_POINT_OS, ACCESS_POINT_PLATFORM, ACCESS_POINT_MODEL);
    }
    for (const VariantRule& rule : VARIANT_RULES) {
        if (is_one_of(low, rule.names)) {
            tokens = fixed_tokens(VARIANT_OS, VARIANT_PLATFORM, VARIANT_MODEL);
            set_token(tokens, "submodel", rule.submodel);
            return tokens;
        }
    }
    py::object model_tokens = kavro::attr(module, "MODEL_TOKENS");
    if (contains(model_tokens, low)) {
        return model_tokens_for(low, model_tokens[low]);
    }
    py::object platform_tokens = kavro::attr(module, "PLATFORM_TOKENS");
    if (contains(platform_tokens, low)) {
        set_token(tokens, "os", kavro::new_list(platform_tokens[low]));
        set_token(tokens, "platform", low);
        return tokens;
    }
    set_token(tokens, "unknown", token_val);
    return tokens;
}

py::object resolve(const py::handle& value) {
    return G["compute_tokens"](value);
}

bool contains(const py::handle& container, const py::handle& key) {
    // The interpreter's own `in`, straight through the container's type.
    const int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

bool has_token(const py::object& tokens, const char* kind) {
    if (PyDict_CheckExact(tokens.ptr())) {
        PyObject* value = PyDict_GetItemWithError(tokens.ptr(), kavro::interned(kind));
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return value != nullptr;
    }
    return tokens.contains(kind);
}

bool platform_differs(const py::object& tokens, const py::handle& value) {
    py::object platform = tokens[TOKEN_PLATFORM];
    return is_candidate_list(platform) || platform.not_equal(value);
}

}  // namespace kavro::migrate
