// Helpers for the client's end-to-end tests: tmux as the outer terminal on a
// private socket, programs run to their end, and waits with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "testkit/discovery.h"
#include "testkit/tmux.h"

extern char** environ;

namespace tt {

using namespace std::chrono_literals;
using th::ms;

inline std::string ostrelBin() {
    return OSTREL_BIN;
}
inline std::string buildDir() {
    std::string b = OSTREL_BIN;
    return b.substr(0, b.rfind('/'));
}

// What a finished program printed and its wait status (-1: it had to be killed).
struct ran {
    std::string out;
    int status = -1;
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs argv with standard input on the null device, standard output (and
// standard error, with both) collected; killed after timeout.
inline ran run(const std::vector<std::string>& argv, bool withErr = false, ms timeout = 10000ms) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    if (withErr) posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> a = argv;
    std::vector<char*> av;
    for (auto& s : a)
        av.push_back(s.data());
    av.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    ran r;
    if (rc != 0) {
        ::close(p[0]);
        return r;
    }
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        pollfd pf{p[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pf, 1, int(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    ::close(p[0]);
    int st = 0;
    if (::waitpid(pid, &st, 0) == pid) r.status = st;
    return r;
}

// The client run outside any terminal (ls, kill, quit).
inline ran ostrel(const std::string& dir, std::vector<std::string> args, bool withErr = true) {
    std::vector<std::string> argv{ostrelBin(), "-d", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, withErr, 20000ms);
}

// A private data directory whose service is ended with the test.
class dataDir {
  public:
    dataDir() = default;
    // Ends the service of the data directory, and that of "remote" (the
    // folder ssh tests serve on this machine), also after a failed test: by
    // quit, and by a kill of whatever keeper or service did not end by it.
    ~dataDir() {
        for (const char* dir : {"/d", "/remote"}) {
            ostrel(tmp_.path() + dir, {"quit", "-y"});
            kit::killServicesOf(tmp_.path() + dir);
        }
    }
    std::string path() const { return tmp_.path() + "/d"; }
    std::string file(const std::string& name) const { return tmp_ / name; }

  private:
    th::tempDir tmp_;
};

// A tmux server of its own (its socket in the test's temporary folder) with
// one session, whose first window runs a plain shell: prompt "outer$ ",
// "inner$ " in $IN, the build folder first on PATH, OSTREL_DIR set to the
// data directory and SHELL=/bin/sh. The server ends with the object, or with
// the test's process however that ends (kit::tmuxServer).
class outer {
  public:
    explicit outer(const dataDir& d, int cols = 100, int rows = 30)
        : server_(d.file("tmux"), std::chrono::steady_clock::now() + th::slack(5000ms)),
          shell_("exec env PS1='outer$ ' IN='inner$ ' ENV= OSTREL_DIR='" + d.path() +
                 "' SHELL=/bin/sh PATH='" + buildDir() + ":" + pathEnv() + "' /bin/sh") {
        auto r = tmux(
            {"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), shell_});
        EXPECT_EQ(r.code(), 0) << "tmux new-session: " << r.out;
        EXPECT_TRUE(waitFor("outer$")) << screen();
    }
    outer(const outer&) = delete;
    outer& operator=(const outer&) = delete;

    ran tmux(std::vector<std::string> args) const { return run(server_.command(args), true); }
    // Another window with the same shell; its target is ":N".
    std::string newWindow() {
        tmux({"new-window", "-d", shell_});
        std::string target = ":" + std::to_string(++windows_);
        EXPECT_TRUE(waitFor("outer$", 5000ms, target)) << screen(target);
        return target;
    }
    // Types text literally, then Enter.
    void line(const std::string& text, const std::string& target = "") {
        tmux(on("send-keys", target, {"-l", text}));
        tmux(on("send-keys", target, {"Enter"}));
    }
    // Sends key names (Enter, C-\, ...).
    void keys(const std::vector<std::string>& names, const std::string& target = "") {
        tmux(on("send-keys", target, names));
    }
    void detachKey(const std::string& target = "") { keys({"C-\\"}, target); }
    // The visible screen, one line per row.
    std::string screen(const std::string& target = "") const {
        return tmux(on("capture-pane", target, {"-p"})).out;
    }
    // The lines scrolled off the top of the pane, oldest first.
    std::string history(const std::string& target = "") const {
        return tmux(on("capture-pane", target, {"-p", "-S", "-", "-E", "-1"})).out;
    }
    // A tmux format for the pane: "#{alternate_on}".
    std::string format(const std::string& fmt, const std::string& target = "") const {
        auto out = tmux(on("display-message", target, {"-p", fmt})).out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Whether the screen shows text before the timeout (checked every 50 ms).
    bool waitFor(const std::string& text, ms timeout = 10000ms, const std::string& target = "") {
        return waitUntil([&](const std::string& s) { return s.find(text) != std::string::npos; },
                         timeout, target);
    }
    bool waitUntil(const std::function<bool(const std::string&)>& pred, ms timeout = 10000ms,
                   const std::string& target = "") {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (pred(screen(target))) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }
    void resize(int cols, int rows) {
        tmux({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }
    pid_t panePid(const std::string& target = "") const {
        return pid_t(std::stol("0" + format("#{pane_pid}", target)));
    }

  private:
    // A tmux command aimed at target (the first pane when empty).
    static std::vector<std::string> on(const std::string& cmd, const std::string& target,
                                       const std::vector<std::string>& rest) {
        std::vector<std::string> a{cmd};
        if (!target.empty()) a.insert(a.end(), {"-t", target});
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    static std::string pathEnv() {
        const char* p = std::getenv("PATH");
        return p ? p : "/usr/bin:/bin";
    }
    kit::tmuxServer server_;
    std::string shell_;  // the outer shell's command line
    int windows_ = 0;
};

// How many lines of s are exactly text.
inline int linesEqual(const std::string& s, const std::string& text) {
    int n = 0;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        n += l == text;
    return n;
}

// How many times text occurs in s.
inline int occurrences(const std::string& s, const std::string& text) {
    int n = 0;
    for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1))
        n++;
    return n;
}

// One run of the client in the outer shell; sessions it creates get the
// prompt "inner$ " (from $IN, so that the typed line does not show it). Afterwards the shell prints
// "TAG:status:N:" and, when the terminal settings (stty -g) are the same as
// before the run, "TAG:same".
class clientRun {
  public:
    clientRun(outer& t, const dataDir& d, const std::string& args, const std::string& target = "",
              const std::string& envPrefix = "PS1=\"$IN\" ")
        : tag_("run" + std::to_string(++counter())) {
        std::string saved = d.file(tag_ + ".stty");
        t.line("stty -g >" + saved + "; " + envPrefix + "ostrel " + args + "; echo " + tag_ +
                   ":status:$?:; stty -g | cmp -s - " + saved + " && echo " + tag_ + ":sa''me",
               target);
    }
    std::string status(int code) const { return tag_ + ":status:" + std::to_string(code) + ":"; }
    std::string same() const { return tag_ + ":same"; }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string tag_;
};

inline std::vector<std::string> rows(const std::string& screen) {
    std::vector<std::string> out;
    std::istringstream in(screen);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The pid of the client started from the outer shell of target, and of its relay.
inline pid_t clientPid(outer& t, const std::string& target = "") {
    pid_t found = 0;
    th::eventually([&] {
        for (pid_t c : th::childrenOf(t.panePid(target)))
            if (th::readFileText("/proc/" + std::to_string(c) + "/comm").rfind("ostrel\n", 0) == 0)
                found = c;
        return found != 0;
    });
    return found;
}
inline pid_t relayPid(pid_t client) {
    pid_t found = 0;
    if (client <= 0) return 0;
    th::eventually([&] {
        auto kids = th::childrenOf(client);
        found = kids.empty() ? 0 : kids.front();
        return found != 0;
    });
    return found;
}

// Leaves the outer shell with an empty screen, so that what shows up next
// was drawn after this.
inline void clearOuter(outer& t, const std::string& target = "") {
    t.line("printf '\\033[H\\033[2J\\033[3J'", target);
    t.waitUntil([](const std::string& s) { return s.find("printf") == std::string::npos; }, 5000ms,
                target);
}

}  // namespace tt
