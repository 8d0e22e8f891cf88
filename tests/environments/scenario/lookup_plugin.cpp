// A plugin as an application builds one against the installed package, linked as the README says
// and nothing more: it connects a client on a thread of its own, and its host may unload it while
// that connect still looks the server's name up.
#include <vexil_client/client_api/vexil_client.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace {

std::unique_ptr<vexil::VexilClient> client;
std::thread connecting;
vexil::Result result = vexil::Result::no_connection;

}  // namespace

extern "C" void vexil_plugin_start(const char* address) {
    client = std::make_unique<vexil::VexilClient>(address, "dna_sim_fast", "", true);
    // Parameters are built with the data archive's code, which the plugin so links in.
    bass::data_wrappers::Metadata params;
    params.insert<std::uint32_t>("reconnect_timeout", 30);
    client->set_params(params);
    connecting = std::thread([] { result = client->connect(); });
}

// Ends the connect under way and the client; the connect's result code.
extern "C" int vexil_plugin_stop() {
    client->disconnect();
    connecting.join();
    client.reset();
    return static_cast<int>(result);
}
