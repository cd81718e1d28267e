// `kavro version update`: moves an installation of the kavro family to the
// latest or to a chosen version through pip: it lists what is installed,
// asks the available-version probe for the targets, asks for confirmation,
// then uninstalls and reinstalls the family. With package-index locations
// configured, the whole update is tried once per location after pip.conf
// has been pointed at it.
#include "end_requests.hpp"
#include "installer_processes.hpp"
#include "kavro.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* MODULE_NAME = "kavro.cli.commands.version.update";
constexpr kavro::ModuleGlobals G{MODULE_NAME};

// --- constants and texts ----------------------------------------------------

constexpr const char* BRISEL_VERSION_BRACKET_BUG = "19.7";
constexpr const char* ILLEGAL_CMD_CHARACTERS = "&;$";

constexpr const char* COMMAND_NAME = "update";
constexpr const char* COMMAND_WORDS = "version update";  // as typed, for the interrupt type's doc
constexpr const char* COMMAND_HELP = "update current Kavro installation to another version";
constexpr const char* COMMAND_DESCRIPTION =
    "\n    Upgrade or downgrade this Kavro installation (virtual environment) to a\n"
    "    different version.\n\nNote:\n"
    "    if the currently installed version is already the latest version, it\n"
    "    will be uninstalled, and re-installed again for 'safety'\n    ";
constexpr const char* KAVRO_DISTRO_NAME = "kavro";
constexpr const char* PIP_INSTALL_CMD = "pip3 install --disable-pip-version-check";
constexpr const char* PIP_UNINSTALL_CMD = "pip3 uninstall --yes";
constexpr const char* PIP_LIST_CMD = "pip3 list --disable-pip-version-check --format json";

constexpr const char* VERSION_HELP = "version of Kavro to update to\n(default: latest)";
constexpr const char* YES_HELP = "Do not prompt for yes/no confirmation";
constexpr const char* PRE_HELP = "Install pre-release and development versions";

constexpr const char* LATEST = "latest";
constexpr const char* VELK_PREFIX = "velk";
constexpr const char* CONTRIB_PACKAGE = "kavro.contrib";
constexpr const char* PIN_SEPARATOR = "==";
constexpr const char* LANTOR_PIN = "lantor==%s";

constexpr const char* VERSION_CUT_START =
    "You provided a version that may not be available for all packages.\nVersion ";
constexpr const char* VERSION_CUT_END = " will be used instead\n";
constexpr const char* CHECKING_ENVIRONMENT = "Checking your current environment...";
constexpr const char* INCONSISTENCIES = "Inconsistencies detected in this environment!";
constexpr const char* BOTH_FAMILIES = "Both velk (internal) and kavro (external) packages are present. ";
constexpr const char* TO_BE_REMOVED = "\n\nThe following packages will be removed:";
constexpr const char* FETCHING = "\nFetching package list... (it may take some time)";
constexpr const char* NOT_AVAILABLE = "Provided version does not exist or is not available: ";
constexpr const char* AVAILABLE_VERSIONS = "\nAvailable versions: ";
constexpr const char* LISTED_VERSIONS_SEPARATOR = ", ";
constexpr const char* NO_VERSIONS_LISTED = "none found";
constexpr const char* NO_LATEST_VERSION =
    "No version was found for any package in the package index; nothing was changed";
constexpr const char* UPDATED_WITH = "\n... and updated with:";
constexpr const char* LATEST_ROW = "latest ({})";
constexpr const char* CONFIRMATION = "Are you sure you want to continue";
constexpr const char* CONFIRMATION_DEFAULT = "no";
constexpr const char* BYE = "\nBye.";
constexpr const char* UNINSTALLING = "Uninstalling existing packages...";
constexpr const char* INSTALLING = "Installing new packages...";
constexpr const char* SKIPPED =
    "\nThe following packages do not have a matching version and were skipped:\n\n{}\n";
constexpr const char* SKIPPED_SEPARATOR = "\n  ";
constexpr const char* LISTING_FAILED = "Listing the installed packages failed: ";
constexpr const char* INSTALL_FAILED = "Installing the new packages failed: ";
constexpr const char* UNINSTALL_FAILED = "Uninstalling the installed packages failed: ";
constexpr const char* INTERRUPTED = "Interrupted while the installed packages were being changed";
constexpr const char* ADDED_BY_FAILED_INSTALL =
    "The failed install added packages that were not installed before: ";
constexpr const char* ADDED_NOT_LISTED = "What the failed install added could not be listed: ";
constexpr const char* PUTTING_BACK = "Putting back the removed packages at their former versions";
constexpr const char* PUT_BACK_FAILED = "Putting back the removed packages failed too: ";
constexpr const char* PUT_BACK_INTERRUPTED = "Putting back the removed packages was interrupted";
constexpr const char* PUT_BACK_BY_HAND = "\nTo put them back at their former versions, run:\n    ";
constexpr const char* DONE = "\nDone! Enjoy!";

// What a record of a failed pip3 command shows of pip's error output: its
// last lines, each indented below the record's first line. pip writes its
// reason and its hint last; twelve lines hold them, a dependency conflict
// with two causes included.
constexpr long INSTALLER_LINES = 12;
constexpr const char* INSTALLER_LINE_INDENT = "    ";

constexpr const char* TABLE_HEADER_NAME = "Package";
constexpr const char* TABLE_HEADER_VERSION = "Version";

constexpr const char* ILLEGAL_START = "Illegal character \"";
constexpr const char* ILLEGAL_MIDDLE = "\" in command \"";
constexpr const char* ILLEGAL_END = "\"";

constexpr const char* PIP_CONF = "pip.conf";
constexpr const char* USING_LOCATION = "Updating pip.conf to use ";
constexpr const char* PIP_CONF_NOT_RESTORED = "Could not put pip.conf back as it was: ";
constexpr const char* PIP_CONF_NOT_A_FILE = "pip.conf cannot be pointed at a package index: ";
// `index = <location>`; the look-behind keeps pip's `no-index` switch, which
// pip also reads as `no_index`, and any other setting whose name merely ends
// in "index" out of the rewrite.
constexpr const char* INDEX_PATTERN = R"((?<![\w-])(index\s+=\s+)(\S+))";
constexpr const char* INDEX_URL_PATTERN = R"((index-url\s+=\s+)(\S+)(/simple))";

// --- small helpers ----------------------------------------------------------

py::object logger() { return G["logger"]; }

void log(const char* level, const py::handle& message) { logger().attr(level)(message); }

[[noreturn]] void raise(PyObject* type, const py::str& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// The exit request that ends the process with status 0 after a stop.
[[noreturn]] void stop() {
    G["sys"].attr("exit")(0);
    throw std::logic_error("sys.exit returned");
}

py::object none_or(const py::object& mapping, const py::handle& key) {
    return mapping.attr("get")(key);
}

// One word for the shell: the text in single quotes, each single quote of it
// closed, escaped and reopened, so the shell hands the text on unchanged.
std::string shell_word(const py::handle& value) {
    std::string quoted = "'";
    for (char c : kavro::str(value)) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// A command line made of its start and one quoted word per value.
py::str command_line(const py::handle& start, const py::handle& values) {
    std::string line = kavro::str(start);
    for (py::handle value : values) {
        line += ' ';
        line += shell_word(value);
    }
    return kavro::text(line);
}

// --- installer commands -----------------------------------------------------

// Refuses a command line that holds one of ILLEGAL_CMD_CHARACTERS, tested in
// that text's order, so the first of them that occurs is the one named. The
// setting is iterated as it stands: a list of characters is as good as a text.
void check_command_line(const py::handle& cmd) {
    for (py::handle character : G["ILLEGAL_CMD_CHARACTERS"]) {
        if (PySequence_Contains(cmd.ptr(), character.ptr()) == 1) {
            raise(PyExc_ValueError, kavro::text(ILLEGAL_START + kavro::str(character) + ILLEGAL_MIDDLE +
                                                kavro::str(cmd) + ILLEGAL_END));
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
}

py::object execute_cmd(py::object /*self*/, py::object cmd, py::object venv, py::object env) {
    check_command_line(cmd);
    if (kavro::truthy(venv)) {
        // bash runs the line only if the activation worked, so a broken
        // environment never lets pip loose on the caller's own one.
        cmd = kavro::in_virtualenv(venv, cmd);
    }
    // However the runner ends its children, none that this command started
    // goes on after an interrupt or a failure.
    kavro::version::InstallerProcesses processes;
    return processes.run([&] { return G["utils"].attr("cmd")(cmd, "env"_a = env); });
}

py::object print_pkg_versions(py::object /*self*/, py::object pkgs) {
    py::list header;
    header.append(TABLE_HEADER_NAME);
    header.append(TABLE_HEADER_VERSION);
    // Every row is read before the first line is logged.
    py::list data;
    for (py::handle name : kavro::builtin("sorted")(pkgs)) {
        py::list row;
        row.append(name);
        row.append(pkgs[name]["version"]);
        data.append(row);
    }
    for (py::handle line : G["utils"].attr("format_table")(data, header)) {
        log("info", line);
    }
    return py::none();
}

// --- family membership ------------------------------------------------------

py::object is_kavro_package(py::object self, py::object pkg) {
    const char* lists[] = {"REQUIRED_PACKAGES", "OPTIONAL_PACKAGES", "EXTERNAL_PACKAGES"};
    for (const char* list : lists) {
        for (py::handle name : self.attr(list)) {
            if (pkg.equal(name)) {
                return py::bool_(true);
            }
        }
    }
    for (const char* list : lists) {
        for (py::handle name : self.attr(list)) {
            if (kavro::truthy(pkg.attr("startswith")(py::str(name) + py::str(".")))) {
                return py::bool_(true);
            }
        }
    }
    return py::none();
}

// --- the constructor --------------------------------------------------------

void add_options(const py::object& self) {
    py::object add_argument = self.attr("parser").attr("add_argument");
    add_argument("version", "help"_a = VERSION_HELP, "nargs"_a = "?", "default"_a = LATEST, "metavar"_a = "[VERSION]");
    add_argument("--yes", "dest"_a = "yes", "default"_a = false, "action"_a = "store_true", "help"_a = YES_HELP);
    add_argument("--pre", "dest"_a = "pre", "default"_a = false, "action"_a = "store_true", "help"_a = PRE_HELP);
}

// --- what the installer said -----------------------------------------------

// The text that a failed command wrote on its error output, as the runner's
// error carries it: its `stderr`. A runner that kept no error output apart
// (None there: the streams merged, or the error output not captured) leaves
// whatever there is in `output`; an empty `stderr` means pip said nothing
// there, and its ordinary output is no reason. None for an error that
// carries no such text.
py::object installer_error_text(const py::handle& error) {
    py::object getattr = kavro::builtin("getattr");
    py::object text = getattr(error, "stderr", py::none());
    if (text.is_none()) {
        text = getattr(error, "output", py::none());
    }
    if (py::isinstance<py::bytes>(text) || py::isinstance(text, kavro::builtin("bytearray"))) {
        return text.attr("decode")("utf-8", "replace");
    }
    return py::isinstance<py::str>(text) ? text : py::none();
}

// The last lines of what the installer wrote on its error output, each on a
// line of its own below the record's first line; blank lines at either end
// are left out. Empty when the error carries no such text, so that the
// record stays as it is. Reading the error never replaces it.
py::str installer_says(const py::error_already_set& error) {
    py::list shown;
    try {
        py::object text = installer_error_text(error.value());
        if (text.is_none()) {
            return py::str("");
        }
        py::list lines = text.attr("splitlines")();
        while (!lines.empty() && !kavro::truthy(lines[lines.size() - 1].attr("strip")())) {
            lines.attr("pop")();
        }
        py::ssize_t start = std::max<py::ssize_t>(0, static_cast<py::ssize_t>(lines.size()) - INSTALLER_LINES);
        for (py::ssize_t index = start; index < static_cast<py::ssize_t>(lines.size()); ++index) {
            py::object line = lines[index].attr("rstrip")();
            if (shown.empty() && !kavro::truthy(line)) {
                continue;
            }
            shown.append(kavro::truthy(line) ? py::str(INSTALLER_LINE_INDENT) + line : line);
        }
    } catch (py::error_already_set& unreadable) {
        if (!kavro::is_ordinary_error(unreadable)) {
            throw;
        }
        return py::str("");
    }
    if (shown.empty()) {
        return py::str("");
    }
    return py::str("\n") + py::str("\n").attr("join")(shown);
}

// The record of a failed installer command: what failed, the error, then
// what the installer said.
py::object failure_record(const char* what, const py::error_already_set& error) {
    return py::str(what) + py::str(error.value()) + installer_says(error);
}

// A command that fails before anything was changed (the first listing, an
// install with nothing removed before it) raises alone, and the host shows
// the error on one line, which holds no word of pip's. When pip said why, a
// record gives it first.
template <typename Command>
py::object telling_why(const char* what, Command command) {
    try {
        return command();
    } catch (py::error_already_set& error) {
        if (kavro::is_ordinary_error(error)) {
            py::str said = installer_says(error);
            if (kavro::truthy(said)) {
                log("error", py::str(what) + py::str(error.value()) + said);
            }
        }
        throw;
    }
}

// --- the run ----------------------------------------------------------------

// What the run found out before it changes anything.
struct Plan {
    py::dict listed;           // every installed package, listing objects
    py::dict installed;        // the installed family members, listing objects
    py::object available;      // the probe's version choice
    py::list requirements;     // the install line's texts
    py::list skipped;          // names left without a version
};

bool is_latest(const py::object& version) { return py::str(LATEST).equal(version); }

// A parsed version with a micro, pre-release, development or post-release
// part is cut to major.minor, since the other packages of the family are
// released by minor version only.
py::object cut_version(const py::object& version) {
    for (const char* part : {"micro", "pre", "dev", "post"}) {
        if (kavro::truthy(version.attr(part))) {
            std::string text = kavro::str(version.attr("major")) + "." + kavro::str(version.attr("minor"));
            py::object cut = G["Version"](text);
            log("warning", kavro::text(VERSION_CUT_START + kavro::str(cut) + VERSION_CUT_END));
            return cut;
        }
    }
    return version;
}

// The version argument: empty means latest; anything else but "latest" is
// parsed (a version parsed by an earlier attempt is taken as it is) and cut.
void normalise_version(const py::object& args) {
    if (!kavro::truthy(args.attr("version"))) {
        args.attr("version") = LATEST;
    }
    py::object version = args.attr("version");
    if (is_latest(version)) {
        return;
    }
    py::object parser = G["Version"];
    if (!py::isinstance(version, parser)) {
        version = parser(version);
    }
    args.attr("version") = cut_version(version);
}

py::object listing_environment(const py::object& self, const py::object& proxy) {
    py::object env = G["os"].attr("environ").attr("copy")();
    if (kavro::truthy(proxy)) {
        env.attr("update")(self.attr("PROXIES"));
    }
    return env;
}

// Every installed package, by name, as the installer lists it.
py::dict listed_packages(const py::object& self, const py::object& venv, const py::object& env) {
    py::object output = self.attr("_execute_cmd")("cmd"_a = PIP_LIST_CMD, "venv"_a = venv, "env"_a = env);
    py::dict all_pkgs;
    for (py::handle pkg : G["json"].attr("loads")(output)) {
        all_pkgs[pkg["name"]] = pkg;
    }
    return all_pkgs;
}

py::dict installed_family(const py::object& self, const py::dict& all_pkgs) {
    py::dict installed;
    for (auto item : all_pkgs) {
        if (kavro::truthy(self.attr("_is_kavro_package")(item.first))) {
            installed[item.first] = item.second;
        }
    }
    return installed;
}

void warn_about_inconsistencies(const py::dict& installed) {
    bool velk_installed = false;
    bool kavro_installed = false;
    for (auto item : installed) {
        py::object name = py::reinterpret_borrow<py::object>(item.first);
        velk_installed = velk_installed || kavro::truthy(name.attr("startswith")(VELK_PREFIX));
        kavro_installed = kavro_installed || (!name.equal(py::str(CONTRIB_PACKAGE)) &&
                                              kavro::truthy(name.attr("startswith")(KAVRO_DISTRO_NAME)));
    }
    if (velk_installed && kavro_installed) {
        log("warning", py::str(INCONSISTENCIES));
        log("warning", py::str(BOTH_FAMILIES));
    }
}

py::list packages_to_check(const py::object& self, const py::dict& installed, const py::object& venv) {
    // A list of its own: appending to the class's list would change the
    // family for every later run of the process.
    py::list names = kavro::new_list(self.attr("REQUIRED_PACKAGES"));
    for (py::handle name : self.attr("OPTIONAL_PACKAGES")) {
        if (kavro::truthy(venv) || installed.contains(name)) {
            names.append(name);
        }
    }
    if (!kavro::truthy(venv)) {
        log("info", py::str(FETCHING));
    }
    return names;
}

bool any_version(const py::object& available) {
    for (py::handle version : available.attr("values")()) {
        if (kavro::truthy(version)) {
            return true;
        }
    }
    return false;
}

// The requested version is not available: name what the index offers of the
// distribution itself, then stop before anything is changed.
[[noreturn]] void stop_not_available(const py::object& self, const py::object& args, const py::object& venv) {
    py::object distro = self.attr("KAVRO_DISTRO_NAME");
    py::list names;
    names.append(distro);
    py::object listing =
        self.attr("VERSCOUT_VERSIONS").attr("get_all_available_versions")(names, "pre"_a = args.attr("pre"),
                                                                          "venv"_a = venv);
    py::object versions = none_or(listing, distro);
    py::str listed = versions.is_none() ? py::str(NO_VERSIONS_LISTED)
                                        : py::str(LISTED_VERSIONS_SEPARATOR).attr("join")(versions);
    log("critical", py::str(NOT_AVAILABLE) + py::str(args.attr("version")) + py::str(AVAILABLE_VERSIONS) + listed);
    stop();
}

py::object look_up_versions(const py::object& self, const py::object& args, const py::list& names,
                            const py::object& venv) {
    py::object probe = self.attr("VERSCOUT_VERSIONS");
    if (is_latest(args.attr("version"))) {
        py::object available = probe.attr("get_latest_version")(names, "pre"_a = args.attr("pre"), "venv"_a = venv);
        if (!any_version(available)) {
            log("critical", py::str(NO_LATEST_VERSION));
            stop();
        }
        return available;
    }
    py::object available = probe.attr("get_latest_version")(names, "version"_a = args.attr("version"),
                                                             "pre"_a = args.attr("pre"), "venv"_a = venv);
    // An empty version text is no more installable than None.
    if (!any_version(available)) {
        stop_not_available(self, args, venv);
    }
    return available;
}

py::dict versions_table(const py::object& args, const py::object& available) {
    bool latest = is_latest(args.attr("version"));
    py::dict table;
    for (py::handle item : available.attr("items")()) {
        auto [name, version] = kavro::unpack<2>(item);
        if (!kavro::truthy(version)) {
            continue;
        }
        py::dict record;
        record["version"] = latest ? py::str(LATEST_ROW).format(version) : py::str(version);
        table[name] = record;
    }
    return table;
}

py::str pin(const py::handle& name, const py::handle& version) {
    return py::str(name) + py::str(PIN_SEPARATOR) + py::str(version);
}

bool wants_legacy_set(const py::object& args) {
    py::object version = args.attr("version");
    return !is_latest(version) && version < G["BRISEL_VERSION_BRACKET_BUG"];
}

// Versions below the bracket bug are installed as the old package set, every
// member pinned to its found version or else to the requested one.
py::list legacy_requirements(const py::object& self, const py::object& args, const py::object& available) {
    py::object requested = args.attr("version");
    auto legacy_pin = [&](const py::handle& name) {
        py::object found = none_or(available, name);
        return pin(name, kavro::truthy(found) ? found : requested);
    };
    py::list pins;
    pins.append(legacy_pin(self.attr("KAVRO_DISTRO_NAME")));
    for (py::handle name : G["OLD_BRISEL_PACKAGES"]) {
        pins.append(legacy_pin(name));
    }
    pins.append(py::str(LANTOR_PIN).attr("__mod__")(py::str(requested)));
    return pins;
}

// The pins of every package with a version; the others are named as skipped,
// also those the probe gave no answer for at all, so that no package that
// the uninstall removes disappears without a word.
void current_requirements(const py::object& available, const py::list& names, Plan& plan) {
    for (py::handle item : available.attr("items")()) {
        auto [name, version] = kavro::unpack<2>(item);
        if (kavro::truthy(version)) {
            plan.requirements.append(pin(name, version));
        } else {
            plan.skipped.append(name);
        }
    }
    for (py::handle name : names) {
        if (!available.contains(name) && !plan.skipped.contains(name)) {
            plan.skipped.append(name);
        }
    }
}

void plan_requirements(const py::object& self, const py::object& args, const py::list& names,
                       const py::object& extra_requirements, Plan& plan) {
    if (wants_legacy_set(args)) {
        plan.requirements = legacy_requirements(self, args, plan.available);
    } else {
        current_requirements(plan.available, names, plan);
    }
    if (kavro::truthy(extra_requirements)) {
        for (py::handle requirement : extra_requirements) {
            plan.requirements.append(requirement);
        }
    }
}

// The installed family members at their former versions: what the run puts
// back when the install fails after the uninstall.
py::list former_versions(const py::dict& installed) {
    py::list pins;
    for (auto item : installed) {
        pins.append(pin(item.first, item.second["version"]));
    }
    return pins;
}

void confirm(const py::object& self, const py::object& args) {
    if (!kavro::truthy(self.attr("ASK_CONFIRMATION")) || kavro::truthy(args.attr("yes"))) {
        return;
    }
    if (!kavro::truthy(G["utils"].attr("yes_or_no")(CONFIRMATION, "default"_a = CONFIRMATION_DEFAULT))) {
        log("critical", py::str(BYE));
        stop();
    }
}

void warn_about_skipped(const Plan& plan) {
    if (!plan.skipped.empty()) {
        log("warning", py::str(SKIPPED).format(py::str(SKIPPED_SEPARATOR).attr("join")(plan.skipped)));
    }
}

// A record that ends in the put-back's start.
py::object then_putting_back(const py::object& record) { return record + py::str("\n") + py::str(PUTTING_BACK); }

// The packages installed now that were not at the start, named in the
// record that follows a failed install's own; with the put-back's start.
py::object added_by_failed_install(const py::object& self, const Plan& plan, const py::object& venv,
                                   const py::object& env) {
    py::list added;
    try {
        for (auto item : listed_packages(self, venv, env)) {
            if (!plan.listed.contains(item.first)) {
                added.append(item.first);
            }
        }
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        return then_putting_back(failure_record(ADDED_NOT_LISTED, error));
    }
    if (added.empty()) {
        return py::str(PUTTING_BACK);
    }
    py::object named = py::str(LISTED_VERSIONS_SEPARATOR).attr("join")(added);
    return then_putting_back(py::str(ADDED_BY_FAILED_INSTALL) + named);
}

// Puts the family back at its former versions after the change was
// interrupted or failed. When that does not run to its end, the record says
// how to do it by hand; a further interrupt goes on in place of `error`.
void put_back(const py::object& self, const Plan& plan, const py::error_already_set& error, bool installing,
              const py::str& restore_line, const py::object& venv, const py::object& env) {
    try {
        if (!kavro::is_ordinary_error(error)) {
            log("error", then_putting_back(py::str(INTERRUPTED)));
        } else if (installing) {
            // Told before the listing of what the install added, which may
            // be slow, fail or be interrupted.
            log("error", failure_record(INSTALL_FAILED, error));
            log("error", added_by_failed_install(self, plan, venv, env));
        } else {
            log("error", then_putting_back(failure_record(UNINSTALL_FAILED, error)));
        }
        self.attr("_execute_cmd")(restore_line, venv);
    } catch (py::error_already_set& put_back_error) {
        bool interrupted = !kavro::is_ordinary_error(put_back_error);
        py::object what = py::str(PUT_BACK_INTERRUPTED);
        if (!interrupted) {
            what = failure_record(PUT_BACK_FAILED, put_back_error);
        }
        py::object by_hand = restore_line;
        if (kavro::truthy(venv)) {
            by_hand = kavro::in_virtualenv(venv, restore_line);
        }
        log("error", what + py::str(PUT_BACK_BY_HAND) + by_hand);
        if (interrupted) {
            throw;
        }
    }
}

// Uninstalls the family and installs the new versions. From the uninstall
// on, an interrupt or a failure puts the family back as it was before it
// goes on, so that the environment is never left without its packages.
void change_family(const py::object& self, const Plan& plan, const py::str& uninstall_line,
                   const py::str& install_line, const py::str& restore_line, const py::object& venv,
                   const py::object& env) {
    log("warning", py::str(UNINSTALLING));
    bool installing = false;
    try {
        self.attr("_execute_cmd")(uninstall_line, venv);
        log("warning", py::str(INSTALLING));
        warn_about_skipped(plan);
        installing = true;
        self.attr("_execute_cmd")(install_line, venv);
    } catch (py::error_already_set& error) {
        put_back(self, plan, error, installing, restore_line, venv, env);
        throw;
    }
}

py::object run_body(py::object self, py::object args, py::object proxy, py::object extra_requirements) {
    normalise_version(args);
    py::object venv = kavro::builtin("getattr")(args, "location", py::none());
    py::object env = listing_environment(self, proxy);
    if (!kavro::truthy(venv)) {
        log("info", py::str(CHECKING_ENVIRONMENT));
    }

    Plan plan;
    plan.listed = telling_why(LISTING_FAILED, [&] { return listed_packages(self, venv, env); });
    plan.installed = installed_family(self, plan.listed);
    bool removing = !plan.installed.empty();
    warn_about_inconsistencies(plan.installed);
    if (removing) {
        log("info", py::str(TO_BE_REMOVED));
        self.attr("_print_pkg_versions")(plan.installed);
    }

    py::list names = packages_to_check(self, plan.installed, venv);
    plan.available = look_up_versions(self, args, names, venv);
    if (removing) {
        log("info", py::str(UPDATED_WITH));
        self.attr("_print_pkg_versions")(versions_table(args, plan.available));
    }

    // Every command line is built and checked before the question, so that a
    // refused character never turns up after the family was removed.
    plan_requirements(self, args, names, extra_requirements, plan);
    py::str install_line = command_line(self.attr("PIP_INSTALL_CMD"), plan.requirements);
    check_command_line(install_line);
    std::optional<py::str> uninstall_line;
    std::optional<py::str> restore_line;
    if (removing) {
        uninstall_line = command_line(self.attr("PIP_UNINSTALL_CMD"), plan.installed);
        restore_line = command_line(self.attr("PIP_INSTALL_CMD"), former_versions(plan.installed));
        check_command_line(*uninstall_line);
        check_command_line(*restore_line);
    }

    confirm(self, args);
    if (removing) {
        change_family(self, plan, *uninstall_line, install_line, *restore_line, venv, env);
        log("info", py::str(DONE));
    } else {
        warn_about_skipped(plan);
        telling_why(INSTALL_FAILED, [&] { return self.attr("_execute_cmd")(install_line, venv); });
    }
    return py::none();
}

// --- the package-index fallback ---------------------------------------------

py::object pip_conf_path() {
    return G["os"].attr("path").attr("join")(G["sys"].attr("prefix"), PIP_CONF);
}

// The error for pip.conf at `path` being `kind`: the text that is raised,
// and logged by the loop.
py::str pip_conf_not_a_file(const py::object& path, const std::string& kind) {
    return kavro::text(PIP_CONF_NOT_A_FILE + kavro::not_a_regular_file(path, kind));
}

[[noreturn]] void raise_not_a_file(const std::string& kind, const py::str& message) {
    raise(kind == "a directory" ? PyExc_IsADirectoryError : PyExc_OSError, message);
}

// What stands at `path` if pip.conf cannot be written there, looked at
// without following or opening it: nothing for no file, a regular file or a
// link to one.
std::optional<std::string> odd_pip_conf(const py::object& path) {
    py::object os = G["os"];
    py::object status;
    try {
        status = os.attr("lstat")(path);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_FileNotFoundError)) {
            return std::nullopt;
        }
        throw;
    }
    long mode = status.attr("st_mode").cast<long>();
    if (S_ISREG(mode)) {
        return std::nullopt;
    }
    if (!S_ISLNK(mode)) {
        return kavro::file_kind(mode);
    }
    try {
        long target = os.attr("stat")(path).attr("st_mode").cast<long>();
        if (S_ISREG(target)) {
            return std::nullopt;
        }
        return "a link to " + kavro::file_kind(target);
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        return std::string("a dangling link");
    }
}

// Opens pip.conf with `mode` without ever waiting: a named pipe put in the
// file's place would block an ordinary open until a peer comes. The file must
// be a regular one once it is open, and only then does "w" empty it.
py::object open_pip_conf(const py::object& path, const char* mode) {
    return kavro::builtin("open")(path, mode, "opener"_a = kavro::regular_file_opener());
}

// Writes `content` whole to `path` opened with `mode` ("w" for text, "wb"
// for bytes) and closes the file on every path out.
void write_file(const py::object& path, const char* mode, const py::object& content) {
    py::object stream = open_pip_conf(path, mode);
    try {
        stream.attr("write")(content);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
}

// The whole content of `path`, opened with `mode` ("rb" for bytes, "r" for
// text).
py::object read_file(const py::object& path, const char* mode) {
    py::object stream = open_pip_conf(path, mode);
    try {
        py::object content = stream.attr("read")();
        stream.attr("close")();
        return content;
    } catch (...) {
        stream.attr("close")();
        throw;
    }
}

py::object setup_pip_conf_body(py::object pypi_url) {
    py::object path = pip_conf_path();
    if (std::optional<std::string> kind = odd_pip_conf(path)) {
        raise_not_a_file(*kind, pip_conf_not_a_file(path, *kind));
    }
    if (!kavro::truthy(G["os"].attr("path").attr("isfile")(path))) {
        // Created only where nothing stands, never through a link.
        write_file(path, "x", G["pip_conf_template"].attr("format")("pypi_url"_a = pypi_url));
        return py::none();
    }
    py::object text = read_file(path, "r");
    // The location goes in literally: replacement functions, not templates,
    // so a backslash or a digit in it is never read as a group reference.
    py::object location = py::str(pypi_url);
    py::object sub = G["re"].attr("sub");
    text = sub(INDEX_PATTERN, py::cpp_function([location](py::object match) {
                   return match.attr("group")(1) + location;
               }),
               text);
    text = sub(INDEX_URL_PATTERN, py::cpp_function([location](py::object match) {
                   return match.attr("group")(1) + location + match.attr("group")(3);
               }),
               text);
    write_file(path, "w", text);
    return py::none();
}

// pip.conf as it was before the first location was tried: its bytes, or
// None when there was no such file.
struct PipConfState {
    py::object path;
    py::object content;
};

// pip.conf must be nothing, a regular file or a link to one: anything else is
// reported and the loop ends before a location is written.
PipConfState save_pip_conf() {
    py::object path = pip_conf_path();
    if (std::optional<std::string> kind = odd_pip_conf(path)) {
        py::str message = pip_conf_not_a_file(path, *kind);
        log("error", message);
        raise_not_a_file(*kind, message);
    }
    bool exists = kavro::truthy(G["os"].attr("path").attr("isfile")(path));
    return {path, exists ? read_file(path, "rb") : py::none()};
}

// Puts pip.conf back as it was (or removes the one the loop created), so a
// run that never succeeded leaves pip pointed where it was before. A link is
// written through, never removed or replaced. A failure here is logged; the
// error that ended the loop is the one the caller sees.
void restore_pip_conf(const PipConfState& saved) {
    try {
        if (std::optional<std::string> kind = odd_pip_conf(saved.path)) {
            raise_not_a_file(*kind, kavro::text(kavro::not_a_regular_file(saved.path, *kind)));
        }
        py::object os_path = G["os"].attr("path");
        bool exists = kavro::truthy(os_path.attr("isfile")(saved.path));
        if (saved.content.is_none()) {
            if (exists && !kavro::truthy(os_path.attr("islink")(saved.path))) {
                G["os"].attr("remove")(saved.path);
            }
        } else if (!exists || !read_file(saved.path, "rb").equal(saved.content)) {
            write_file(saved.path, "wb", saved.content);
        }
    } catch (py::error_already_set& error) {
        if (!kavro::is_ordinary_error(error)) {
            throw;
        }
        log("error", py::str(PIP_CONF_NOT_RESTORED) + py::str(error.value()));
    }
}

py::object try_locations(const py::object& func, py::object self, py::args args, py::kwargs kwargs) {
    if (!kavro::truthy(self.attr("PYPI_URLS"))) {
        return func(self, *args, **kwargs);
    }
    // Saved right before the first rewrite, so that the first location is
    // named before anything can fail on pip.conf.
    std::optional<PipConfState> saved;
    try {
        std::optional<py::error_already_set> func_error;
        for (py::handle location : self.attr("PYPI_URLS")) {
            log("info", py::str(USING_LOCATION) + py::str(location));
            if (!saved) {
                saved = save_pip_conf();
            }
            G["setup_pip_conf"](location);
            try {
                return func(self, *args, **kwargs);
            } catch (py::error_already_set& error) {
                if (!kavro::is_ordinary_error(error)) {
                    throw;
                }
                func_error = error;
            }
        }
        if (func_error) {
            throw *func_error;
        }
        return py::none();
    } catch (...) {
        if (saved) {
            restore_pip_conf(*saved);
        }
        throw;
    }
}

// The whole of `run`, pip.conf put back included, takes SIGTERM and SIGHUP
// as interrupts: a request to end kavro never leaves the family uninstalled
// or a pip3 running, and ends kavro only once everything is back.
py::object do_loop_body(const py::object& func, py::object self, py::args args, py::kwargs kwargs) {
    return kavro::with_end_requests_as_interrupts(MODULE_NAME, COMMAND_WORDS,
                                                  [&] { return try_locations(func, self, args, kwargs); });
}

py::object pip_conf_loop_body(py::object func) {
    py::object body = py::cpp_function(
        [func](py::object self, py::args args, py::kwargs kwargs) { return do_loop_body(func, self, args, kwargs); },
        py::name("__kavro_body__"));
    return kavro::python_function("pip_conf_loop.<locals>.do_loop", MODULE_NAME, "self, *args, **kwargs", body);
}

py::object module_function(const char* name, const char* signature, py::cpp_function body) {
    return kavro::python_function(name, MODULE_NAME, signature, body);
}

// --- the module set-up ------------------------------------------------------

void bind_imports(py::module_& m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("json") = py::module_::import("json");
    m.attr("os") = py::module_::import("os");
    m.attr("logging") = py::module_::import("logging");
    m.attr("re") = py::module_::import("re");
    m.attr("Version") = kavro::import_from("packaging.version", "Version");
    m.attr("utils") = py::module_::import("kavro.cli.utils");
    m.attr("Subcommand") = kavro::import_from("kavro.cli.base", "Subcommand");
    m.attr("pip_conf_template") = kavro::import_from("kavro.cli.commands.version.template", "pip_conf_template");
    m.attr("VerscoutVersions") = kavro::import_from("kavro.cli.commands.version.verscout", "VerscoutVersions");
    for (const char* name : {"get_required_packages", "get_brisel_legacy_packages", "get_optional_packages"}) {
        m.attr(name) = kavro::import_from("kavro.bundlist", name);
    }
}

void set_constants(py::module_& m) {
    m.attr("logger") = kavro::get_logger(MODULE_NAME);
    m.attr("BRISEL_VERSION_BRACKET_BUG") = m.attr("Version")(BRISEL_VERSION_BRACKET_BUG);
    m.attr("OLD_BRISEL_PACKAGES") = m.attr("get_brisel_legacy_packages")();
    m.attr("ILLEGAL_CMD_CHARACTERS") = ILLEGAL_CMD_CHARACTERS;
}

void define_functions(py::module_& m) {
    m.attr("setup_pip_conf") = module_function("setup_pip_conf", "pypi_url", py::cpp_function(setup_pip_conf_body));
    m.attr("pip_conf_loop") = module_function("pip_conf_loop", "func", py::cpp_function(pip_conf_loop_body));
}

void define_command_class(py::module_& m) {
    kavro::ClassBuilder cls(m, "VersionUpdateCommand", py::make_tuple(m.attr("Subcommand")));
    kavro::ClassRef ref = cls.ref();
    py::list external;
    external.append(KAVRO_DISTRO_NAME);

    cls.attr("name", COMMAND_NAME)
        .attr("help", COMMAND_HELP)
        .attr("description", COMMAND_DESCRIPTION)
        .attr("KAVRO_DISTRO_NAME", KAVRO_DISTRO_NAME)
        .attr("PIP_INSTALL_CMD", PIP_INSTALL_CMD)
        .attr("PIP_UNINSTALL_CMD", PIP_UNINSTALL_CMD)
        .attr("PYPI_URLS", py::list())
        .attr("ASK_CONFIRMATION", true)
        .attr("KAVRO_PACKAGES", py::object(m.attr("get_required_packages")()))
        .attr("OPTIONAL_PACKAGES", py::object(m.attr("get_optional_packages")()))
        .attr("EXTERNAL_PACKAGES", external)
        .attr("VERSCOUT_VERSIONS", py::object(m.attr("VerscoutVersions")))
        .attr("PROXIES", py::dict());

    cls.init([ref](py::object self, py::args args, py::kwargs kwargs) {
           ref.super(self).attr("__init__")(*args, **kwargs);
           self.attr("REQUIRED_PACKAGES") = self.attr("KAVRO_PACKAGES");
           add_options(self);
           return py::none();
       })
        .method("_is_kavro_package", "self, pkg", is_kavro_package);
    cls.attr("run", m.attr("pip_conf_loop")(cls.function("run", "self, args, proxy=None, extra_requirements=None",
                                                          run_body)));
    cls.method("_execute_cmd", "self, cmd, venv, env=None", execute_cmd)
        .method("_print_pkg_versions", "self, pkgs", print_pkg_versions);
    cls.build();
}

}  // namespace

KAVRO_MODULE(update, m) {
    kavro::ExactDocstrings exact_docs;
    bind_imports(m);
    set_constants(m);
    define_functions(m);
    define_command_class(m);
}
