// The package catalogue: the distributions that make up an installation of
// the kavro family. Every call builds a new list, so a caller may change its
// copy freely.
#include "kavro.hpp"

#include <array>
#include <string_view>

namespace {

// The size is spelled out, so it must change with the entries: one name too many fails to compile,
// but one too few compiles and leaves an empty name at the end of the list.
constexpr std::array<std::string_view, 25> REQUIRED_PACKAGES = {
    // the product's own distributions
    "kavro", "kavro.probrep", "kavro.probix", "kavro.async", "kavro.connections",
    "kavro.datastructures", "kavro.runlet", "kavro.purgex", "kavro.log", "kavro.reporter",
    "kavro.results", "kavro.tcl", "kavro.topology", "kavro.utils",
    // the sibling library family
    "brisel", "brisel.libs.clean", "brisel.libs.conf", "brisel.libs.filetransferutils",
    "brisel.libs.health", "brisel.libs.ops", "brisel.libs.parser", "brisel.libs.sdk",
    "brisel.trafficgen",
    // the device-connection library
    "lantor", "lantor.plugins",
};

// Not a superset of the required names: it has `brisel` entries only, and lacks
// `brisel.libs.clean` and `brisel.libs.health`.
constexpr std::array<std::string_view, 17> BRISEL_LEGACY_PACKAGES = {
    "brisel", "brisel.abstract", "brisel.shapeparse", "brisel.libs.parser",
    "brisel.rulemill", "brisel.telemetry", "brisel.libs.telemetry", "brisel.conf",
    "brisel.ops", "brisel.harness", "brisel.condkit", "brisel.utils",
    "brisel.libs.conf", "brisel.libs.ops", "brisel.libs.sdk",
    "brisel.libs.filetransferutils", "brisel.trafficgen",
};

// Overlaps the other tables: `brisel.trafficgen` is in all three, so joining this list to the
// required one gives 31 entries but 30 distinct names.
constexpr std::array<std::string_view, 6> OPTIONAL_PACKAGES = {
    "webcall.connector", "schemalink.connector", "schemalink.diffkit",
    "brisel.trafficgen", "brisel.telemetry", "kavro.contrib",
};

// `N` is deduced from the argument, which lets one function serve tables of different lengths;
// table order is kept.
template <std::size_t N>
py::list new_list(const std::array<std::string_view, N>& names) {
    py::list result;
    for (std::string_view name : names) {
        // The length is passed because a string view does not promise a terminating null.
        result.append(py::str(name.data(), name.size()));
    }
    return result;
}

}  // namespace

KAVRO_MODULE(bundlist, m) {
    // A named local lives until the body ends, so it spans every registration below; an unnamed
    // temporary would be gone at once.
    kavro::ExactDocstrings exact_docs;
    m.doc() = " This module contains information regarding kavro packages ";

    // The lambda runs per call, not at import, and needs no capture because the table has static
    // storage.
    kavro::define_function(m, "get_required_packages", "", [] { return new_list(REQUIRED_PACKAGES); },
                           "Return list of package names required to install Kavro");
    kavro::define_function(m, "get_brisel_legacy_packages", "", [] { return new_list(BRISEL_LEGACY_PACKAGES); },
                           "Return list of package names required to install old versions of Kavro");
    kavro::define_function(m, "get_optional_packages", "", [] { return new_list(OPTIONAL_PACKAGES); },
                           "Return list of optional package names that may be required to install kavro");
}
