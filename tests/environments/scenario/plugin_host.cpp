// Loads the lookup plugin, starts its connect, unloads the plugin while the connect goes on (the
// plugin ends its client first, as a plugin's unload hook does) and loads it again, CYCLES times.
// Prints the cycles after which the plugin or the library was still mapped; a crash in unloaded
// code shows as the signal that ended the host.
//
//   plugin_host PLUGIN ADDRESS CYCLES WAIT_MS
#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: plugin_host PLUGIN ADDRESS CYCLES WAIT_MS\n";
        return 2;
    }
    const int cycles = std::stoi(argv[3]);
    int still_mapped = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (plugin == nullptr) {
            std::cerr << dlerror() << '\n';
            return 1;
        }
        using Start = void (*)(const char*);
        using Stop = int (*)();
        const auto start = reinterpret_cast<Start>(dlsym(plugin, "vexil_plugin_start"));
        const auto stop = reinterpret_cast<Stop>(dlsym(plugin, "vexil_plugin_stop"));
        if (start == nullptr || stop == nullptr) {
            std::cerr << "the plugin's entry points are missing\n";
            return 1;
        }
        start(argv[2]);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
        const int result = stop();
        dlclose(plugin);
        // What a thread of the library left behind would run now, in unloaded code.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));
        if (mapped("libvexil_client") || mapped(argv[1])) {
            ++still_mapped;
        }
        std::cout << "cycle " << cycle << " connect result " << result << std::endl;
    }
    std::cout << "still_mapped " << still_mapped << std::endl;
    return 0;
}
