#include "relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "commands.h"
#include "net.h"

using namespace std::chrono_literals;

namespace {

// How long a relay's last lines may take to reach the front end.
constexpr auto finalDrain = 1s;

// Ends the process with code once what is queued for the front end has been
// written, or finalDrain has passed.
[[noreturn]] void endRelay(ui& stdio, int code) {
    (void)uiDrain(stdio, std::chrono::duration_cast<std::chrono::milliseconds>(finalDrain));
    ::_exit(code);
}

}  // namespace

void relay(lineReader& in, fd conn, const uiRef& stdio) {
    int sock = conn.get();
    // Set when standard input has ended: the end of the connection that
    // follows is the relay's own doing, not the service's.
    static std::atomic<bool> inputEnded{false};
    // The copy of the service's lines to standard output. It waits while the
    // front end is behind, and so leaves the lines in the service's queue for
    // this connection. Both ways out of the relay end the process, so the
    // task is never joined.
    std::thread copying;
    try {
        copying = std::thread([sock, stdio] {
            lineReader fromService(sock);
            // Whole lines only, and every one that has arrived in one write:
            // a line the service did not finish (it ended the connection
            // inside one) never reaches the front end.
            while (auto lines = fromService.nextBatch()) {
                while (!uiWaitRoom(*stdio) && !inputEnded) {
                }
                uiQueueLine(*stdio, std::move(*lines));
                uiFlush(*stdio);
            }
            endRelay(*stdio, inputEnded ? 0 : 3);
        });
    } catch (const std::system_error&) {
        endRelay(*stdio, 3);
    }

    while (auto line = in.next()) {
        std::string_view text = trimCR(*line);
        std::string_view name = text.substr(0, text.find('\t'));
        if (name == "init" || name == "wset" || name == "flash" || name == "wstate" ||
            name == "findfile") {
            handle(text, stdio);
            continue;
        }
        std::string out(text);
        out.push_back('\n');
        (void)sendAll(sock, out);
    }
    // The connection ends in order: the service reads every line sent before
    // it sees the end, and the copy keeps reading until the service closes,
    // so the close is never a reset that would make the service's system
    // discard lines it had not read yet.
    inputEnded = true;
    ::shutdown(sock, SHUT_WR);
    std::this_thread::sleep_for(finalDrain);
    endRelay(*stdio, 0);
}
