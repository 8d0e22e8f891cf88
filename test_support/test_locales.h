#pragma once

// The locales that the locale tests run under (decimal comma; digit grouping by '.' and by a
// space; Turkish case rules), compiled by make_test_locales.sh into a private folder that LOCPATH
// names: the system's locales stay as they are.

#include <gnu/libc-version.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <vector>

#ifndef VEXIL_TEST_LOCALES_SCRIPT
#define VEXIL_TEST_LOCALES_SCRIPT VEXIL_TEST_DATA_DIR "/../../test_support/make_test_locales.sh"
#endif

// glibc loses the list it makes of LOCPATH's folders each time it loads a locale by name (through
// newlocale and std::locale); that is not the code under test.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace test_support {

/// The names of the test locales that this process can use; none, with `why` saying so, when
/// they cannot be made here. Sets LOCPATH, so call it before any thread of the test starts.
inline std::vector<std::string> test_locales(std::string& why) {
    const char* tmp = std::getenv("TMPDIR");
    // Compiled locales belong to the C library that compiled them.
    const std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexil_test_locales_" +
                               std::to_string(getuid()) + "_glibc_" + gnu_get_libc_version();
    const std::string command = std::string("bash '") + VEXIL_TEST_LOCALES_SCRIPT + "' '" + folder + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        why = "cannot run " + command;
        return {};
    }
    std::string output;
    char buffer[256];
    for (std::size_t got = 0; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, got);
    }
    pclose(pipe);
    setenv("LOCPATH", folder.c_str(), 1);
    std::vector<std::string> usable;
    for (const std::string name : {"de_DE.UTF-8", "fr_FR.UTF-8", "tr_TR.UTF-8"}) {
        if (const locale_t made = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr))) {
            freelocale(made);
            usable.push_back(name);
        }
    }
    if (usable.empty()) {
        why = "no test locale could be made: " + output;
    }
    return usable;
}

}  // namespace test_support
