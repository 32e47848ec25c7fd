// ostrel: a terminal client for ostrel-host. It speaks the line protocol to
// the data directory's service (or through a relay), so sessions live in the
// shared service and outlive the client.

#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "attach.h"
#include "manage.h"
#include "names.h"
#include "proc.h"
#include "script.h"

int main(int argc, char** argv) {
    noteStartDir();
    // Standard streams that were closed are taken by the null device, so that
    // no pipe of ours lands on them.
    for (int f = 0; f < 3; f++)
        if (::fcntl(f, F_GETFD) < 0) (void)::open("/dev/null", O_RDWR);
    // A relay that went away shows up as a failed write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto p = parseArgs(args);
    if (!p.error.empty()) {
        std::fprintf(stderr, "ostrel: %s (see ostrel --help)\n", p.error.c_str());
        return 1;
    }
    options& o = p.opts;
    if (o.relay.empty()) o.relay = envOr("OSTREL_RELAY");
    if (o.what == verb::help) {
        auto text = helpText(o.topic);
        if (!text) {
            std::string known;
            for (auto& t : helpTopics())
                known += " " + t;
            std::fprintf(stderr, "ostrel: no help on '%s'; topics:%s\n", shownName(o.topic).c_str(),
                         known.c_str());
            return 1;
        }
        std::fputs(text->c_str(), stdout);
        return 0;
    }
    if (o.what == verb::version) {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }
    std::string dir = dataDirFor(o.dataDir, [](const char* n) { return envOr(n); });
    if (dir.empty()) {
        std::fprintf(stderr, "ostrel: no data directory: give -d DIR or set OSTREL_DIR or HOME\n");
        return 1;
    }
    try {
        switch (o.what) {
            case verb::list:
                return runList(o, dir);
            case verb::kill:
                return runKill(o, dir);
            case verb::quit:
                return runQuit(o, dir);
            case verb::upgrade:
                return runUpgrade(o, dir);
            case verb::send:
                return runSend(o, dir);
            case verb::show:
                return runShow(o, dir);
            case verb::wait:
                return runWait(o, dir);
            case verb::create:
                if (o.detached) return runCreateDetached(o, dir);
                return runAttach(o, dir);
            default:
                return runAttach(o, dir);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrel: %s\n", e.what());
        return 1;
    }
}
