#include "testkit/tmux.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace kit {

namespace {

// Whether a server accepts connections on the socket path. Only once it
// does may a client be run: a client that finds no server starts one of its
// own, a daemon nobody would end.
bool listening(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    path.copy(a.sun_path, path.size());
    ownedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return s.get() >= 0 && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

tmuxServer::tmuxServer(std::string socket, timePoint deadline, std::vector<std::string> set)
    : socket_(std::move(socket)) {
    std::string bin = inPath("tmux");
    if (bin.empty()) throw std::runtime_error("tmux is not installed");
    set.insert(set.begin(), "SHELL=/bin/sh");
    std::vector<std::string> names{"TMUX", "TMUX_PANE"};
    for (auto& s : set)
        names.push_back(s.substr(0, s.find('=')));
    auto env = environmentWithout(names);
    env.insert(env.end(), set.begin(), set.end());
    // -D: the server runs in this child, not as a daemon.
    server_ = startPiped({bin, "-D", "-S", socket_, "-f", "/dev/null"},
                         {.env = std::move(env), .diesWithUs = true});
    while (!listening(socket_)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            endChild(server_.pid);
            throw std::runtime_error("tmux server on " + socket_ + " did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

tmuxServer::~tmuxServer() {
    ::kill(server_.pid, SIGTERM);
    if (!reapBy(server_.pid, std::chrono::steady_clock::now() + std::chrono::seconds(2)))
        endChild(server_.pid);
    ::unlink(socket_.c_str());
}

std::vector<std::string> tmuxServer::command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"tmux", "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace kit
