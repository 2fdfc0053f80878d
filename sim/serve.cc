#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "commands.h"
#include "record/observers.h"
#include "server/device_dir.h"
#include "signals.h"

namespace kavri::sim {

void PrintError(const std::string& message) { std::fprintf(stderr, "kavrimod-sim: %s\n", message.c_str()); }

int Serve(SimOptions options) {
  try {
    SignalEvents signals({SIGINT, SIGTERM});
    if (options.server.device_dir.empty()) options.server.device_dir = device_directory::Find().path;
    Observers observers(options.verbosity, PrintError);
    Driver driver(observers.Watching(options.driver));
    observers.StartRecord(options.record, driver);
    std::unique_ptr<Server> server = MakeSocketServer(driver, options.server);
    server->Start();
    std::printf("kavrimod-sim %s: serving in %s\n", KAVRI_SIM_VERSION, options.server.device_dir.c_str());
    std::fflush(stdout);
    signals.Wait();
    server->Stop();
    return 0;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitFailure;
  }
}

}  // namespace kavri::sim
