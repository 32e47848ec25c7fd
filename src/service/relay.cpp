#include "relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "commands.h"
#include "lines.h"
#include "net.h"
#include "source.h"

using namespace std::chrono_literals;

namespace {

// How long a relay's last lines may take to reach the front end.
constexpr auto finalDrain = 1s;
// The relay holds little of the service's output itself, so that what stands
// between a program and the front end is mostly what the service queues: it
// reads on once what it holds has been written, and asks the system to
// buffer little of the connection.
constexpr size_t relayMark = 64u << 10;
constexpr int relayBuffer = 64 << 10;

// Lines the relay answers itself rather than forwarding.
bool answeredHere(std::string_view name) {
    return name == "init" || name == "wset" || name == "flash" || name == "wstate" ||
           name == "findfile";
}

// Ends the process with code once what is queued for the front end has been
// written, or finalDrain has passed.
[[noreturn]] void endRelay(ui& stdio, int code) {
    uiFlushUntil(stdio, std::chrono::steady_clock::now() + finalDrain);
    ::_exit(code);
}

// Holds up the reading of from while to is full; resumes once it has room.
void paceBy(lineSource& from, ui& to) {
    if (uiFull(to)) sourceHoldUntil(from, to.onRoom);
}

}  // namespace

void relay(host& h, fd conn, const frontRef& front) {
    eventLoop& loop = h.loop;
    ui& stdio = *front->out;
    ::fcntl(conn.get(), F_SETFL, ::fcntl(conn.get(), F_GETFL) | O_NONBLOCK);
    limitReceiveBuffer(conn.get(), relayBuffer);
    uiRef service = makeConnUI(loop, conn.get());
    if (!service) endRelay(stdio, 3);
    // Set when standard input has ended: the end of the connection that
    // follows is the relay's own doing, not the service's.
    bool inputEnded = false;

    // The service's lines, read only while the front end takes them, so a
    // front end that pauses leaves them in the service's queue. Whole lines
    // only: a line the service did not finish never reaches the front end.
    lineSource fromService;
    fromService.batch = true;
    fromService.onLine = [&](std::string_view lines) {
        uiSendLines(stdio, std::string(lines));
        if (uiQueued(stdio) >= relayMark) sourceHoldUntil(fromService, stdio.onEmpty);
    };
    fromService.onEnd = [&](bool) { endRelay(stdio, inputEnded ? 0 : 3); };
    sourceStart(fromService, loop, conn.get(), lineReader::maxLine);

    lineSource fromFrontEnd;
    fromFrontEnd.onLine = [&](std::string_view line) {
        std::string_view text = trimCR(line);
        if (answeredHere(text.substr(0, text.find('\t')))) {
            handle(h, text, front);
            return;
        }
        uiSendRaw(*service, text);
        paceBy(fromFrontEnd, *service);
    };
    fromFrontEnd.onEnd = [&](bool) {
        // The connection ends in order: the service reads every line sent
        // before it sees the end, and the relay keeps copying until the
        // service closes, so the close is never a reset that would make the
        // service's system discard lines it had not read yet.
        inputEnded = true;
        uiWhenWritten(*service, [&] {
            ::shutdown(conn.get(), SHUT_WR);
            loop.after(finalDrain, [&] { endRelay(stdio, 0); });
        });
    };
    sourceStart(fromFrontEnd, loop, STDIN_FILENO, lineReader::maxLine);
    service->onFail = [&] { endRelay(stdio, inputEnded ? 0 : 3); };
    loop.run();
    endRelay(stdio, 0);
}
