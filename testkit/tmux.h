// A private tmux server for the tests that use tmux as a terminal: on a
// socket path of the caller's (in its temporary folder), run in the
// foreground as this process's child, so that it never outlives the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit/child.h"
#include "testkit/io.h"

namespace kit {

// The server, started by the constructor with no session and no
// configuration; commands go to it with "tmux -S socket". It ends with the
// object (its panes are hung up) or, should this process end first however it
// ends, with this process; a process-tree kill of a cut-short test reaches it
// too, since it is no daemon.
class tmuxServer {
  public:
    // Waits up to the deadline for the server to listen; throws
    // std::runtime_error when it does not. Its environment, which its
    // sessions inherit, is ours without TMUX and TMUX_PANE, with SHELL=/bin/sh
    // (the shell tmux runs commands with) and the NAME=value entries of set.
    tmuxServer(std::string socket, timePoint deadline, std::vector<std::string> set = {});
    // SIGTERM (tmux ends its sessions, each pane's group is hung up), then
    // SIGKILL if it has not ended in two seconds; collected either way.
    ~tmuxServer();
    tmuxServer(const tmuxServer&) = delete;
    tmuxServer& operator=(const tmuxServer&) = delete;

    const std::string& socket() const { return socket_; }
    pid_t pid() const { return server_.pid; }
    // The start of a tmux command line aimed at this server.
    std::vector<std::string> command(const std::vector<std::string>& args) const;

  private:
    std::string socket_;
    pipedChild server_;
};

}  // namespace kit
