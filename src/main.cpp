// ostrel-host: runs interactive commands on pseudo-terminals for a terminal
// front end, locally on the standard streams, as the shared service, or as a
// relay to that service.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hosting.h"
#include "proc.h"
#include "protocol.h"
#include "service.h"

int main(int argc, char** argv) {
    noteStartDir();
    // A front end that went away shows up as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (auto dir = optionValue(args, "--daemon"); !dir.empty()) {
        runService(dir);
        ::_exit(0);
    }

    uiRef stdio = makeUI(STDOUT_FILENO);
    lineReader in(STDIN_FILENO);

    if (auto dir = optionValue(args, "--data"); !dir.empty()) {
        if (auto conn = connectService(dir)) relay(in, std::move(*conn), stdio);
    }

    while (auto line = in.next())
        handle(trimCR(*line), stdio);

    killAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Session tasks may still run: end without running static destructors.
    ::_exit(0);
}
