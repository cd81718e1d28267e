// Writing a whole file: the new text goes to a temporary file beside the
// file, which then replaces it in one step, so that a failure never leaves a
// user's file truncated or half-written.
#include "interrupt.hpp"
#include "patcher.hpp"
#include "safety.hpp"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif

namespace kavro::migrate {
namespace {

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
}  // namespace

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

}  // namespace kavro::migrate
