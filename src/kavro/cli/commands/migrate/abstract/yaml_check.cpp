// The YAML check.
//
// The check examines one testbed-style YAML file, resolves the platform
// values listed for groups and set for devices into the new device tokens and
// puts at most one text on its queue: a header line with the file's path,
// then one suggestion per line, or the load-failure message. It runs on a
// worker thread under the per-file guard, so it keeps all its state in locals
// and only reads the module's tables.
#include "messages.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kavro::migrate {
namespace {

// Documents it reads and the default OS of a device without one.
constexpr const char* GROUPS_KEY = "groups";
constexpr const char* PLATFORMS_KEY = "platforms";
constexpr const char* DEVICES_KEY = "devices";
constexpr const char* OS_KEY = "os";
constexpr const char* PLATFORM_KEY = "platform";
constexpr const char* MODEL_KEY = "model";
constexpr const char* UNKNOWN_OS = "unknown_os";

bool is_mapping(const py::handle& value) {
    return PyDict_Check(value.ptr());
}

bool is_list(const py::handle& value) {
    return PyList_Check(value.ptr());
}

// The framework loader first; when it fails, PyYAML's safe loader from the
// start of the file, since the framework loader may have consumed part or all
// of the stream before failing. Nothing when the fallback fails as well.
std::optional<py::object> load_with_fallback(const py::object& stream) {
    try {
        return kavro::attr(G["Loader"](), "load")(stream);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
    }
    try {
        stream.attr("seek")(0);
        py::object yaml = G["yaml"];
        return yaml.attr("load")(stream, "Loader"_a = yaml.attr("SafeLoader"));
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
    }
    return std::nullopt;
}

// The loaded document, or nothing when the file cannot be opened or loaded.
std::optional<py::object> load_yaml_document(const py::object& file_path) {
    try {
        return kavro::with_text_file(file_path, load_with_fallback);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        return std::nullopt;
    }
}

// `mapping.get(key, default)`, for an entry that may be absent.
py::object entry_of(const py::object& mapping, const char* key, const py::object& fallback) {
    if (!PyDict_CheckExact(mapping.ptr())) {
        return mapping.attr("get")(key, fallback);  // a mapping type may have a `get` of its own
    }
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), kavro::interned(key));
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return fallback;
    }
    return py::reinterpret_borrow<py::object>(found);
}

// A group's platforms are resolved as they stand: there is no OS to filter
// candidates by.
void check_group_platform(const std::string& group, const py::handle& value, std::vector<std::string>& problems) {
    py::object tokens = resolve(value);
    std::string prefix = group_platforms_prefix(group);
    if (has_token(tokens, TOKEN_PLATFORM)) {
        if (platform_differs(tokens, value)) {
            problems.push_back(prefix + kavro::str(value) + ARROW + platform_text(tokens[TOKEN_PLATFORM]));
        }
    } else if (has_token(tokens, TOKEN_UNKNOWN)) {
        problems.push_back(prefix + quoted_review(kavro::str(value), "platform"));
    }
}

void walk_groups(const py::object& document, std::vector<std::string>& problems) {
    py::object groups = entry_of(document, GROUPS_KEY, py::dict());
    if (!is_mapping(groups)) {
        return;
    }
    // The mapping's own items, in its own order (a mapping type such as an
    // ordered one may keep an order of its own).
    for (py::handle item : groups.attr("items")()) {
        auto [name, entry] = kavro::unpack<2>(item);
        std::string group = kavro::str(name);
        if (!is_mapping(entry)) {
            throw py::type_error("group " + group + " is not a mapping");
        }
        py::object platforms = entry_of(entry, PLATFORMS_KEY, py::list());
        if (!is_list(platforms)) {
            continue;
        }
        for (const py::handle& value : platforms) {
            check_group_platform(group, value, problems);
        }
    }
}

// Candidate platforms of a model that the device's OS actually has; an OS
// without an entry in the hierarchy has none.
std::vector<std::string> candidates_for_os(const py::object& candidates, const py::object& os) {
    py::object platforms_of_os = kavro::attr(G["TOKEN_HIERARCHY"], "get")(os, py::dict());
    std::vector<std::string> kept;
    for (const py::handle& candidate : candidates) {
        if (contains(platforms_of_os, candidate)) {
            kept.push_back(kavro::str(candidate));
        }
    }
    return kept;
}

// The new platform of a device, its candidates filtered by the device's OS.
// When no candidate is left, the value is treated as unknown from here on, so
// only the review line follows.
py::object check_device_platform(const std::string& prefix, const py::object& value, const py::object& os,
                                 py::object tokens, std::vector<std::string>& problems) {
    if (!has_token(tokens, TOKEN_PLATFORM) || !platform_differs(tokens, value)) {
        return tokens;
    }
    py::object platform = tokens[TOKEN_PLATFORM];
    std::string new_platform =
        is_candidate_list(platform) ? candidates_text(candidates_for_os(platform, os)) : kavro::str(platform);
    if (!new_platform.empty()) {
        problems.push_back(prefix + "platform: " + kavro::str(value) + ARROW + new_platform);
        return tokens;
    }
    py::dict unknown;
    unknown[TOKEN_UNKNOWN] = value;
    return unknown;
}

// The device's model, submodel, pid and review lines: each is added for what
// the token map holds, independently of the others.
void check_device_tokens(const std::string& prefix, const py::object& device, const py::object& os,
                         const py::object& tokens, std::vector<std::string>& problems) {
    if (has_token(tokens, TOKEN_MODEL)) {
        py::object existing = entry_of(device, MODEL_KEY, py::none());
        std::string model = kavro::str(tokens[TOKEN_MODEL]);
        if (py::bool_(existing)) {
            problems.push_back(prefix + "model: " + kavro::str(existing) + ARROW + model);
        } else {
            problems.push_back(prefix + "model: " + model);
        }
    }
    if (has_token(tokens, TOKEN_SUBMODEL)) {
        problems.push_back(prefix + "model: " + kavro::str(tokens[TOKEN_SUBMODEL]));
    }
    if (has_token(tokens, TOKEN_PID)) {
        problems.push_back(prefix + "pid: " + kavro::str(tokens[TOKEN_PID]));
    }
    if (has_token(tokens, TOKEN_UNKNOWN)) {
        problems.push_back(prefix + "platform: " +
                           quoted_review(kavro::str(tokens[TOKEN_UNKNOWN]), kavro::str(os) + " platform"));
    }
}

void check_device(const std::string& name, const py::object& device, std::vector<std::string>& problems) {
    py::object os = entry_of(device, OS_KEY, py::str(UNKNOWN_OS));
    py::object value = entry_of(device, PLATFORM_KEY, py::none());
    if (!py::bool_(value)) {
        return;
    }
    std::string prefix = device_prefix(name);
    py::object tokens = check_device_platform(prefix, value, os, resolve(value), problems);
    check_device_tokens(prefix, device, os, tokens, problems);
}

void walk_devices(const py::object& document, std::vector<std::string>& problems) {
    py::object devices = entry_of(document, DEVICES_KEY, py::dict());
    if (!is_mapping(devices)) {
        return;
    }
    for (py::handle item : devices.attr("items")()) {
        auto [name, entry] = kavro::unpack<2>(item);
        if (is_mapping(entry)) {
            check_device(kavro::str(name), entry, problems);
        }
    }
}

py::object check_yaml(const py::object& /*self*/, const py::object& file_path, const py::object& msg_queue) {
    std::optional<py::object> loaded = load_yaml_document(file_path);
    if (!loaded) {
        kavro::attr(msg_queue, "put")(load_failure_message(file_path));
        return py::none();
    }
    py::object document = is_mapping(*loaded) ? *loaded : py::dict();

    std::vector<std::string> problems;
    walk_groups(document, problems);
    walk_devices(document, problems);
    put_suggestions(msg_queue, file_path, problems);
    return py::none();
}

}  // namespace

void register_yaml_check(kavro::ClassBuilder& cls) {
    add_guarded_check(cls, "check_yaml", &check_yaml);
}

}  // namespace kavro::migrate
