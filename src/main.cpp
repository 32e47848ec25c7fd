// ostrel-host: runs interactive commands on pseudo-terminals for a terminal
// front end, locally on the standard streams, as the shared service, or as a
// relay to that service.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "launch.h"
#include "lines.h"
#include "output.h"
#include "proc.h"
#include "relay.h"
#include "service.h"
#include "session.h"

int main(int argc, char** argv) {
    noteStartDir();
    keepFreedMemory();
    // A front end that went away shows up as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    if (auto dir = optionValue(args, "--daemon"); !dir.empty()) {
        runService(dir);
        ::_exit(0);
    }

    auto made = makeStdioUI(STDOUT_FILENO);
    if (!made) ::_exit(1);
    uiRef stdio = *made;
    stdio->in = STDIN_FILENO;
    lineReader in(STDIN_FILENO);

    if (auto dir = optionValue(args, "--data"); !dir.empty()) {
        if (auto conn = connectService(dir)) relay(in, std::move(*conn), stdio);
    }

    while (auto line = in.next())
        handle(trimCR(*line), stdio);

    // Nothing started here outlives local mode. The last lines have until
    // 200 ms after the end of input, or the end of the sessions, to go out.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    sessionsShutdown();
    (void)uiDrain(*stdio, std::chrono::ceil<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now()));
    std::this_thread::sleep_until(end);
    // The timer and output tasks may still run: end without static destructors.
    ::_exit(0);
}
