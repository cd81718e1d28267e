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

bool is_one_of(const py::object& value, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (value.equal(py::str(name))) {
            return true;
        }
    }
    return false;
}

py::dict fixed_tokens(const char* os, const char* platform, const char* model) {
    py::dict tokens;
    tokens["os"] = os;
    tokens["platform"] = platform;
    tokens["model"] = model;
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
    tokens["os"] = py::list(all_os);
    tokens["platform"] = candidates;
    tokens["model"] = low;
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
    py::object low = token_val.attr("lower")();
    py::dict tokens;

    if (G["KNOWN_OS"].contains(low)) {
        tokens["os"] = low;
        return tokens;
    }
    if (G["KNOWN_PLATFORMS"].contains(low)) {
        tokens["platform"] = low;
        return tokens;
    }
    // A product identifier is looked up exactly as written.
    py::object pid_tokens = G["PID_TOKENS"];
    if (pid_tokens.contains(token_val)) {
        py::object entry = pid_tokens[token_val];
        tokens["os"] = entry[py::int_(2)];
        tokens["platform"] = entry[py::int_(1)];
        tokens["model"] = entry[py::int_(0)];
        tokens["pid"] = token_val;
        return tokens;
    }
    if (is_one_of(low, ACCESS_POINT_NAMES)) {
        return fixed_tokens(ACCESS_POINT_OS, ACCESS_POINT_PLATFORM, ACCESS_POINT_MODEL);
    }
    for (const VariantRule& rule : VARIANT_RULES) {
        if (is_one_of(low, rule.names)) {
            tokens = fixed_tokens(VARIANT_OS, VARIANT_PLATFORM, VARIANT_MODEL);
            tokens["submodel"] = rule.submodel;
            return tokens;
        }
    }
    py::object model_tokens = G["MODEL_TOKENS"];
    if (model_tokens.contains(low)) {
        return model_tokens_for(low, model_tokens[low]);
    }
    py::object platform_tokens = G["PLATFORM_TOKENS"];
    if (platform_tokens.contains(low)) {
        tokens["os"] = py::list(platform_tokens[low]);
        tokens["platform"] = low;
        return tokens;
    }
    tokens["unknown"] = token_val;
    return tokens;
}

py::object resolve(const py::handle& value) {
    return G["compute_tokens"](value);
}

bool has_token(const py::object& tokens, const char* kind) {
    return tokens.contains(kind);
}

bool platform_differs(const py::object& tokens, const py::handle& value) {
    py::object platform = tokens[TOKEN_PLATFORM];
    return is_candidate_list(platform) || platform.not_equal(value);
}

}  // namespace kavro::migrate
