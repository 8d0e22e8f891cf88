// Connects one client while the process, under RLIMIT_NOFILE 64, can open only FREE more file
// descriptors, and prints the connect's result code and the client's error message, tab-separated.
//
//   short_of_descriptors ADDRESS FREE
//
// The descriptors are used up with /dev/null opened again and again, and given back before the
// program ends (a sanitizer's exit needs a few).

#include "descriptor_filler.h"

#include <vexil_client/client_api/vexil_client.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: short_of_descriptors ADDRESS FREE\n";
        return 2;
    }
    const int free_descriptors = std::atoi(argv[2]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "cannot set RLIMIT_NOFILE\n";
        return 2;
    }
    // Filled before the client is made: the library's own threads (its trace writer's, started by
    // set_params) would hold a descriptor now and then while the count is taken.
    std::optional<DescriptorFiller> filler(free_descriptors);
    vexil::VexilClient client(argv[1], "dna_sim_fast", "", true);
    bass::data_wrappers::Metadata params;
    // A connect that ends in timed_out would retry for the whole window: keep it short.
    params.insert<std::uint32_t>("reconnect_timeout", 1);
    params.insert<std::uint32_t>("query_timeout", 500);
    client.set_params(params);
    const vexil::Result result = client.connect();
    const std::string message = client.get_error_message();
    client.disconnect();
    filler.reset();
    std::cout << static_cast<int>(result) << '\t' << message << std::endl;
    return 0;
}
