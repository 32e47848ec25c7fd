// ostrel-host: runs interactive commands on pseudo-terminals for a terminal
// front end, locally on the standard streams, as the shared service, or as a
// relay to that service.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "fallback.h"
#include "host.h"
#include "keeper.h"
#include "launch.h"
#include "lines.h"
#include "loop.h"
#include "mirror.h"
#include "options.h"
#include "output.h"
#include "proc.h"
#include "program.h"
#include "relay.h"
#include "screens.h"
#include "service.h"
#include "source.h"
#include "state.h"
#include "steps.h"
#include "table.h"

int main(int argc, char** argv) {
    noteStartDir();
    takeStartDescriptor();
    keepFreedMemory();
    // A front end that went away shows up as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Started by a keeper: the socket to it, never passed on to a session.
    int keeperFd = keptDescriptor();
    // Started by a host to run its screen models.
    if (auto sock = optionValue(args, "--screens"); !sock.empty()) {
        auto n = decimalOf(sock);
        ::_exit(n && *n >= 0 && *n <= INT32_MAX ? runScreens(int(*n)) : 1);
    }
    // Started by an upgrade: until it has taken over, any failure goes back
    // to the program before it, with the same state.
    if (auto back = decimalOf(optionValue(args, "--fallback")),
        state = decimalOf(optionValue(args, "--restore"));
        back && state && *back >= 0 && *back <= INT32_MAX && *state >= 0 && *state <= INT32_MAX)
        armFallback(int(*back), int(*state), optionValue(args, "--daemon"), takeoverLimit);

    // The keeper of a service, which starts the service (see keeper.h).
    if (auto dir = optionValue(args, "--keeper");
        !dir.empty() && optionValue(args, "--daemon").empty() &&
        optionValue(args, "--upgrade").empty() && optionValue(args, "--check-upgrade").empty())
        runKeeper(argv[0], dir);

    auto made = eventLoop::make();
    if (!made) {
        fallBack("the new program cannot start its event loop");
        ::_exit(1);
    }
    eventLoop& loop = **made;
    // Never destroyed: every way out of this program is _exit.
    host& h = *new host(loop, ownProgram());

    // Asked by a service about to hand itself over to this program: whether
    // it reads that service's state.
    if (auto format = optionValue(args, "--check-upgrade"); !format.empty()) {
        upgradeStepReached(upgradeStep::checking);
        auto n = decimalOf(format);
        if (!n || *n < 0 || *n > UINT32_MAX || !readsStateFormat(uint32_t(*n))) {
            std::fprintf(stderr, "ostrel-host: state format %s is not one this program reads\n",
                         format.c_str());
            ::_exit(1);
        }
        std::printf("ostrel-host state %u build=%s\n", stateFormat, buildIdentity().c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    if (auto dir = optionValue(args, "--upgrade"); !dir.empty()) {
        int status = upgradeService(dir);
        std::fflush(stdout);
        ::_exit(status);
    }
    if (auto dir = optionValue(args, "--daemon"); !dir.empty()) {
        if (auto state = optionValue(args, "--restore"); !state.empty()) {
            auto n = decimalOf(state);
            if (!n || *n < 0 || *n > INT32_MAX) ::_exit(1);
            resumeService(h, int(*n), optionValue(args, "--upgrade-failed"));
        }
        runService(h, dir, keeperFd);
        ::_exit(0);
    }

    frontRef stdio = frontEndOn(makeStdioUI(loop, STDOUT_FILENO));
    if (auto dir = optionValue(args, "--data"); !dir.empty()) {
        std::string refusal;
        if (auto conn = connectService(dir, refusal)) relay(h, std::move(*conn), stdio);
        if (!refusal.empty()) std::fprintf(stderr, "ostrel-host: %s\n", refusal.c_str());
    }

    lineSource in;
    in.onLine = [&](std::string_view line) { handle(h, trimCR(line), stdio); };
    // Nothing started here outlives local mode. The last lines have until
    // 200 ms after the end of input, or the end of the sessions, to go out.
    in.onEnd = [&](bool) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        sessionsShutdown(h, [&, end] {
            uiFlushUntil(*stdio->out, end);
            std::this_thread::sleep_until(end);
            // Workers may still run: end without static destructors.
            ::_exit(0);
        });
    };
    sourceStart(in, loop, STDIN_FILENO, lineReader::maxLine);
    stdio->commands = in.hold;
    loop.run();
    ::_exit(0);
}
