#include "contenders.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "testkit/discovery.h"
#include "testkit/procfs.h"
#include "testkit/wire.h"

namespace {

std::atomic<long> nextId{0};

std::string freshId(const char* prefix) {
    return prefix + std::to_string(nextId++);
}

// Reads what the controller has now (waiting up to the deadline) onto out.
void readController(int fd, std::string& out, timePoint deadline) {
    if (!waitReadable(fd, deadline)) throw benchError("timed out waiting for output");
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0) throw benchError("the terminal closed");
    out.append(buf, size_t(n));
}

// ---- bare pseudo-terminal ----

class rawTerm : public term {
  public:
    explicit rawTerm(const std::vector<std::string>& argv) : c_(startOnPty(argv)) {}
    ~rawTerm() override { endChild(c_.pid); }
    void type(std::string_view keys) override { writeAll(c_.controller.get(), keys, after(5)); }
    void output(std::string& out, timePoint deadline) override {
        readController(c_.controller.get(), out, deadline);
    }

  private:
    ptyChild c_;
};

class rawFleet : public fleet {
  public:
    ~rawFleet() override {
        for (auto& c : kids_)
            if (c.pid > 0) endChild(c.pid);
    }
    void spawn(int i) override {
        if (size_t(i) >= kids_.size()) kids_.resize(size_t(i) + 1);
        kids_[size_t(i)] = startOnPty(idleCommand());
    }
    void end(int i) override {
        auto& c = kids_[size_t(i)];
        endChild(c.pid);
        c = ptyChild();
    }
    std::vector<pid_t> servers() override { return {}; }
    std::vector<pid_t> children() override {
        std::vector<pid_t> out;
        for (auto& c : kids_)
            if (c.pid > 0) out.push_back(c.pid);
        return out;
    }
    void endAll() override {
        for (auto& c : kids_) {
            if (c.pid <= 0) continue;
            ::kill(-c.pid, SIGHUP);
            c.controller.reset();
        }
    }

  private:
    std::vector<ptyChild> kids_;
};

class rawSide : public contender {
  public:
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        return std::make_unique<rawTerm>(argv);
    }
    std::unique_ptr<fleet> startFleet() override { return std::make_unique<rawFleet>(); }
};

// ---- bare pseudo-terminal with base64 framing ----

class framedTerm : public term {
  public:
    explicit framedTerm(const std::vector<std::string>& argv) : c_(startOnPty(argv)) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw benchError("pipe");
        read_ = ownedFd(p[0]);
        ownedFd write(p[1]);
        reader_ = std::make_unique<lineReader>(read_.get());
        framer_ = std::thread([this, w = std::move(write)] { frame(w.get()); });
    }
    ~framedTerm() override {
        read_.reset();
        endChild(c_.pid);
        framer_.join();
    }
    void type(std::string_view keys) override { writeAll(c_.controller.get(), keys, after(5)); }
    void output(std::string& out, timePoint deadline) override {
        std::string_view l = reader_->next(deadline);
        b64decodeAppend(l.substr(prefix.size()), out);
    }

  private:
    static constexpr std::string_view prefix = "data\tf\t";

    // Reads the terminal and writes one line per read, as a host does.
    void frame(int w) {
        std::vector<char> buf(65536);
        std::string line;
        for (;;) {
            ssize_t n = ::read(c_.controller.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            line.assign(prefix);
            line += b64encode(std::string_view(buf.data(), size_t(n)));
            line += '\n';
            std::string_view rest = line;
            while (!rest.empty()) {
                ssize_t k = ::write(w, rest.data(), rest.size());
                if (k < 0 && errno == EINTR) continue;
                if (k <= 0) return;
                rest.remove_prefix(size_t(k));
            }
        }
    }

    ptyChild c_;
    ownedFd read_;
    std::unique_ptr<lineReader> reader_;
    std::thread framer_;
};

class framedSide : public contender {
  public:
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        return std::make_unique<framedTerm>(argv);
    }
};

// ---- base64 framing in a process of its own ----

class framedProcTerm : public term {
  public:
    framedProcTerm(const std::string& self, const std::vector<std::string>& argv)
        : c_(startPiped(withFramer(self, argv))), reader_(c_.out.get()) {}
    ~framedProcTerm() override {
        c_.in.reset();
        c_.out.reset();
        endChild(c_.pid);
    }
    void type(std::string_view keys) override { writeAll(c_.in.get(), keys, after(5)); }
    void output(std::string& out, timePoint deadline) override {
        std::string_view l = reader_.next(deadline);
        b64decodeAppend(l.substr(7), out);
    }

  private:
    static std::vector<std::string> withFramer(const std::string& self,
                                               const std::vector<std::string>& argv) {
        std::vector<std::string> out{self, "--child", "frame"};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }
    pipedChild c_;
    lineReader reader_;
};

class framedProcSide : public contender {
  public:
    explicit framedProcSide(std::string self) : self_(std::move(self)) {}
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        return std::make_unique<framedProcTerm>(self_, argv);
    }

  private:
    std::string self_;
};

// ---- the host ----

class hostTerm : public term {
  public:
    hostTerm(hostLink& link, const std::vector<std::string>& argv)
        : link_(link), id_(freshId("t")) {
        link_.spawn(id_, argv);
        data_ = "data\t" + id_ + "\t";
        exit_ = "exit\t" + id_ + "\t";
    }
    ~hostTerm() override {
        try {
            link_.send("kill\t" + id_);
        } catch (const benchError&) {
        }
    }
    void type(std::string_view keys) override {
        link_.send("write\t" + id_ + "\t" + b64encode(keys));
    }
    void output(std::string& out, timePoint deadline) override {
        for (;;) {
            std::string_view l = link_.line(deadline);
            if (l.starts_with(data_)) {
                size_t before = out.size();
                b64decodeAppend(l.substr(data_.size()), out);
                if (out.size() > before) return;
            } else if (l.starts_with(exit_)) {
                throw benchError("the session ended");
            }
        }
    }

  private:
    hostLink& link_;
    std::string id_, data_, exit_;
};

// Asks the host for the features named (comma-separated) and waits for the answer.
void askFeatures(hostLink& link, const std::string& features) {
    if (features.empty()) return;
    link.send("features\tF\t" + features);
    timePoint deadline = after(10);
    while (!link.line(deadline).starts_with("reply\tF\t")) {
    }
}

class hostFleet : public fleet {
  public:
    hostFleet(const std::string& bin, const std::string& features) : link_({bin}) {
        askFeatures(link_, features);
    }
    void spawn(int i) override {
        auto started = link_.spawn("f" + std::to_string(i), idleCommand());
        if (size_t(i) >= pids_.size()) pids_.resize(size_t(i) + 1, -1);
        pids_[size_t(i)] = started.first;
    }
    void end(int i) override {
        link_.send("kill\tf" + std::to_string(i));
        pids_[size_t(i)] = -1;
    }
    double listRoundTrip() override { return link_.roundTrip("list"); }
    double pingRoundTrip() override { return link_.roundTrip("init"); }
    std::vector<pid_t> servers() override {
        std::vector<pid_t> out{link_.pid()};
        // The model process, where the host's screen models run, is the host's too.
        for (pid_t c : kit::childrenOf(link_.pid())) {
            auto args = kit::argsOf(c);
            if (args.size() > 1 && args[1] == "--screens") out.push_back(c);
        }
        return out;
    }
    std::vector<pid_t> children() override {
        std::vector<pid_t> out;
        for (pid_t p : pids_)
            if (p > 0) out.push_back(p);
        return out;
    }
    void endAll() override {
        std::string lines;
        for (size_t i = 0; i < pids_.size(); i++)
            if (pids_[i] > 0) lines += "kill\tf" + std::to_string(i) + "\n";
        if (lines.empty()) return;
        lines.pop_back();
        link_.send(lines);
    }

  private:
    hostLink link_;
    std::vector<pid_t> pids_;
};

class hostSide : public contender {
  public:
    hostSide(std::string bin, std::string dataDir, std::string features, int crowd = 0,
             bool direct = false)
        : bin_(std::move(bin)),
          dataDir_(std::move(dataDir)),
          features_(std::move(features)),
          direct_(direct) {
        if (crowd <= 0) return;
        connect();
        for (; crowd_ < crowd; crowd_++)
            link_->spawn("c" + std::to_string(crowd_), idleCommand());
    }
    ~hostSide() override {
        if (!link_ || crowd_ == 0) return;
        std::string lines;
        for (int i = 0; i < crowd_; i++)
            lines += (i ? "\nkill\tc" : "kill\tc") + std::to_string(i);
        try {
            link_->send(lines);
        } catch (const benchError&) {
        }
    }
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        connect();
        return std::make_unique<hostTerm>(*link_, argv);
    }
    std::unique_ptr<fleet> startFleet() override {
        if (!dataDir_.empty()) return nullptr;
        return std::make_unique<hostFleet>(bin_, features_);
    }

  private:
    void connect() {
        if (link_) return;
        std::vector<std::string> args{bin_};
        if (!dataDir_.empty()) args = {bin_, "--data", dataDir_};
        if (direct_) {
            // A relay that has answered has a service to connect to.
            hostLink(args).roundTrip("init", 30);
            link_ = hostLink::toService(dataDir_);
        } else {
            link_ = std::make_unique<hostLink>(args);
        }
        link_->roundTrip("init", 30);
        askFeatures(*link_, features_);
    }
    std::string bin_, dataDir_, features_;
    bool direct_;  // to the service itself, the relay only starting it
    std::unique_ptr<hostLink> link_;
    int crowd_ = 0;  // idle sessions started beside the terminals
};

// ---- tmux in control mode ----

std::string tmuxQuote(const std::string& s) {
    return "'" + s + "'";
}

// One control-mode client of a private tmux server on socket, a path in the
// run's work folder (so no socket outlives the run). Command replies arrive as
// %begin/%end blocks in the order of the commands; notifications come between
// blocks.
class tmuxServer {
  public:
    tmuxServer(std::string bin, std::string socket)
        : bin_(std::move(bin)),
          socket_(std::move(socket)),
          client_(startPiped({bin_, "-S", socket_, "-f", "/dev/null", "-C", "new-session", "-s",
                              "e2e", "/bin/sleep", "3600"},
                             {"TMUX", "TMUX_PANE"})),
          reader_(client_.out.get()) {
        timePoint deadline = after(10);
        while (done_ < sent_)
            pump(deadline);
        pid_ = pid_t(std::atol(command("display-message -p '#{pid}'").at(0).c_str()));
    }
    ~tmuxServer() {
        try {
            runProgram({bin_, "-S", socket_, "kill-server"}, 5);
        } catch (const benchError&) {
        }
        client_.in.reset();
        if (!reapBy(client_.pid, after(2))) endChild(client_.pid);
        if (pid_ > 0 && kit::alive(pid_)) ::kill(pid_, SIGKILL);
        ::unlink(socket_.c_str());
    }

    // Sends a command without waiting for its reply.
    void post(const std::string& cmd) {
        writeAll(client_.in.get(), cmd + "\n", after(10));
        sent_++;
    }
    // Sends a command and returns the lines of its reply.
    std::vector<std::string> command(const std::string& cmd, double timeout = 10) {
        post(cmd);
        long seq = sent_;
        timePoint deadline = after(timeout);
        while (done_ < seq)
            pump(deadline);
        if (lastFailed_)
            throw benchError("tmux " + cmd + ": " + (lastBody_.empty() ? "" : lastBody_[0]));
        return lastBody_;
    }
    // Reads and handles one line.
    void pump(timePoint deadline) {
        std::string_view l = reader_.next(deadline);
        if (inBlock_) {
            bool end = l.starts_with("%end "), error = l.starts_with("%error ");
            if (!end && !error) {
                body_.emplace_back(l);
                return;
            }
            inBlock_ = false;
            done_++;
            lastBody_ = std::move(body_);
            body_.clear();
            lastFailed_ = error;
        } else if (l.starts_with("%begin ")) {
            inBlock_ = true;
        } else if (l.starts_with("%output ")) {
            l.remove_prefix(8);
            size_t sp = l.find(' ');
            if (sp == std::string_view::npos || l.substr(0, sp) != activePane) return;
            unescape(l.substr(sp + 1));
        } else if (l.starts_with("%exit")) {
            throw benchError("the tmux client ended");
        }
    }
    pid_t pid() const { return pid_; }

    std::string activePane;  // the pane whose output goes to pending
    std::string pending;

  private:
    void unescape(std::string_view s) {
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '\\' && i + 3 < s.size()) {
                pending += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
                i += 3;
            } else {
                pending += s[i];
            }
        }
    }

    std::string bin_, socket_;
    pipedChild client_;
    lineReader reader_;
    pid_t pid_ = -1;
    long sent_ = 1;  // the new-session on the command line has a reply too
    long done_ = 0;
    bool inBlock_ = false;
    std::vector<std::string> body_, lastBody_;
    bool lastFailed_ = false;
};

std::string tmuxCommandLine(const std::vector<std::string>& argv) {
    std::string out;
    for (auto& a : argv)
        out += " " + tmuxQuote(a);
    return out;
}

class tmuxTerm : public term {
  public:
    tmuxTerm(tmuxServer& server, const std::vector<std::string>& argv) : server_(server) {
        pane_ = server_.command("new-window -d -P -F '#{pane_id}'" + tmuxCommandLine(argv)).at(0);
        server_.activePane = pane_;
        server_.pending.clear();
    }
    ~tmuxTerm() override {
        server_.activePane.clear();
        try {
            server_.post("kill-pane -t " + pane_);
        } catch (const benchError&) {
        }
    }
    void type(std::string_view keys) override {
        std::string cmd = "send-keys -t " + pane_ + " -H";
        for (char c : keys) {
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02x", unsigned(uint8_t(c)));
            cmd += hex;
        }
        server_.post(cmd);
    }
    void output(std::string& out, timePoint deadline) override {
        while (server_.pending.empty())
            server_.pump(deadline);
        out += server_.pending;
        server_.pending.clear();
    }

  private:
    tmuxServer& server_;
    std::string pane_;
};

class tmuxFleet : public fleet {
  public:
    tmuxFleet(const std::string& bin, const std::string& socket) : server_(bin, socket) {}
    void spawn(int i) override {
        auto reply = server_.command("new-window -d -P -F '#{window_id} #{pane_pid}'" +
                                     tmuxCommandLine(idleCommand()));
        std::string l = reply.at(0);
        size_t sp = l.find(' ');
        if (size_t(i) >= windows_.size()) windows_.resize(size_t(i) + 1);
        windows_[size_t(i)] = {l.substr(0, sp), pid_t(std::atol(l.c_str() + sp + 1))};
    }
    void end(int i) override {
        server_.command("kill-window -t " + windows_[size_t(i)].first);
        windows_[size_t(i)].second = -1;
    }
    double listRoundTrip() override {
        timePoint t = benchClock::now();
        server_.command("list-panes -s -F '#{pane_id} #{pane_pid} #{pane_dead}'");
        return secondsSince(t);
    }
    double pingRoundTrip() override {
        timePoint t = benchClock::now();
        server_.command("display-message -p ok");
        return secondsSince(t);
    }
    std::vector<pid_t> servers() override { return {server_.pid()}; }
    std::vector<pid_t> children() override {
        std::vector<pid_t> out;
        for (auto& w : windows_)
            if (w.second > 0) out.push_back(w.second);
        return out;
    }
    void endAll() override {
        for (auto& w : windows_)
            if (w.second > 0) server_.post("kill-window -t " + w.first);
    }

  private:
    tmuxServer server_;
    std::vector<std::pair<std::string, pid_t>> windows_;
};

class tmuxSide : public contender {
  public:
    tmuxSide(std::string bin, std::string socket)
        : bin_(std::move(bin)), socket_(std::move(socket)) {}
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        if (!server_) server_ = std::make_unique<tmuxServer>(bin_, socket_);
        return std::make_unique<tmuxTerm>(*server_, argv);
    }
    std::unique_ptr<fleet> startFleet() override {
        return std::make_unique<tmuxFleet>(bin_, socket_ + "-f" + std::to_string(fleets_++));
    }

  private:
    std::string bin_, socket_;
    std::unique_ptr<tmuxServer> server_;
    int fleets_ = 0;
};

}  // namespace

struct tmuxFloodPair::parts {
    tmuxServer lister;
    pipedChild flooder;
    std::atomic<bool> stop{false};
    std::thread drain;

    parts(const std::string& bin, const std::string& socket, const std::vector<std::string>& flood)
        : lister(bin, socket), flooder(startFloodClient(bin, socket, flood)) {}

    static pipedChild startFloodClient(const std::string& bin, const std::string& socket,
                                       const std::vector<std::string>& flood) {
        std::vector<std::string> args{bin,  "-S",          socket, "-f",   "/dev/null",
                                      "-C", "new-session", "-s",   "flood"};
        args.insert(args.end(), flood.begin(), flood.end());
        return startPiped(args, {"TMUX", "TMUX_PANE"});
    }
};

tmuxFloodPair::tmuxFloodPair(const std::string& bin, const std::string& socket,
                             const std::vector<std::string>& flood, bool stalled)
    : p_(std::make_unique<parts>(bin, socket, flood)) {
    if (stalled) return;
    p_->drain = std::thread([p = p_.get()] {
        std::vector<char> buf(1 << 20);
        while (!p->stop) {
            if (!waitReadable(p->flooder.out.get(), after(0.05))) continue;
            if (::read(p->flooder.out.get(), buf.data(), buf.size()) <= 0) return;
        }
    });
}

tmuxFloodPair::~tmuxFloodPair() {
    p_->stop = true;
    if (p_->drain.joinable()) p_->drain.join();
    endChild(p_->flooder.pid);
}

double tmuxFloodPair::listRoundTrip(double timeout) {
    timePoint t = benchClock::now();
    p_->lister.command("list-panes -a -F '#{pane_id} #{pane_pid} #{pane_dead}'", timeout);
    return secondsSince(t);
}

namespace {

// ---- dtach ----

void signalAll(const std::vector<pid_t>& pids, int sig) {
    for (pid_t p : pids)
        ::kill(p, sig);
}

void startMaster(const std::string& bin, const std::string& socket,
                 const std::vector<std::string>& argv) {
    std::vector<std::string> args{bin, "-n", socket, "-E", "-z"};
    args.insert(args.end(), argv.begin(), argv.end());
    if (runProgram(args, 10) != 0) throw benchError("dtach -n failed for " + socket);
}

class dtachTerm : public term {
  public:
    dtachTerm(const std::string& bin, const std::string& socket,
              const std::vector<std::string>& argv)
        : socket_(socket) {
        startMaster(bin, socket, argv);
        try {
            client_ = startOnPty({bin, "-a", socket, "-E", "-z", "-r", "none"}, true);
            // Keys count only once the client has put its terminal in raw mode.
            timePoint deadline = after(5);
            for (;;) {
                termios t{};
                if (::tcgetattr(client_.replica.get(), &t) == 0 && !(t.c_lflag & ICANON)) break;
                if (benchClock::now() >= deadline) throw benchError("dtach -a did not attach");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (...) {
            end();
            throw;
        }
    }
    ~dtachTerm() override { end(); }
    void type(std::string_view keys) override {
        writeAll(client_.controller.get(), keys, after(5));
    }
    void output(std::string& out, timePoint deadline) override {
        readController(client_.controller.get(), out, deadline);
    }

  private:
    void end() {
        endChild(client_.pid);
        signalAll(processesWithArg(socket_, true), SIGTERM);
    }

    std::string socket_;
    ptyChild client_;
};

class dtachFleet : public fleet {
  public:
    dtachFleet(std::string bin, std::string dir) : bin_(std::move(bin)), dir_(std::move(dir)) {
        ::mkdir(dir_.c_str(), 0700);
    }
    ~dtachFleet() override { signalAll(processesWithArg(dir_ + "/"), SIGKILL); }
    void spawn(int i) override { startMaster(bin_, socket(i), idleCommand()); }
    void end(int i) override { signalAll(processesWithArg(socket(i), true), SIGTERM); }
    std::vector<pid_t> servers() override {
        masters_ = processesWithArg(dir_ + "/");
        return masters_;
    }
    std::vector<pid_t> children() override {
        std::vector<pid_t> out;
        for (pid_t m : masters_)
            for (pid_t c : kit::childrenOf(m))
                out.push_back(c);
        return out;
    }
    void endAll() override { signalAll(masters_, SIGTERM); }

  private:
    std::string socket(int i) const { return dir_ + "/" + std::to_string(i); }

    std::string bin_, dir_;
    std::vector<pid_t> masters_;
};

class dtachSide : public contender {
  public:
    dtachSide(std::string bin, std::string dir) : bin_(std::move(bin)), dir_(std::move(dir)) {
        ::mkdir(dir_.c_str(), 0700);
    }
    std::unique_ptr<term> open(const std::vector<std::string>& argv) override {
        return std::make_unique<dtachTerm>(bin_, dir_ + "/" + freshId("t"), argv);
    }
    std::unique_ptr<fleet> startFleet() override {
        return std::make_unique<dtachFleet>(bin_, dir_ + "/" + freshId("f"));
    }

  private:
    std::string bin_, dir_;
};

}  // namespace

const std::vector<std::string>& idleCommand() {
    static const std::vector<std::string> cmd{"/bin/sleep", "3600"};
    return cmd;
}

std::unique_ptr<contender> rawPty() {
    return std::make_unique<rawSide>();
}
std::unique_ptr<contender> framedPty() {
    return std::make_unique<framedSide>();
}

std::unique_ptr<contender> framedProcess(const std::string& self) {
    return std::make_unique<framedProcSide>(self);
}

hostLink::hostLink(const std::vector<std::string>& argv)
    : child_(startPiped(argv)), reader_(child_.out.get()) {}

std::unique_ptr<hostLink> hostLink::toService(const std::string& dataDir) {
    auto d = kit::readDiscovery(dataDir);
    if (!d) throw benchError("no discovery file in " + dataDir);
    // As ostrel connects: the service's Unix socket in the data folder, else
    // its TCP port, sending at once.
    ownedFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::string path = dataDir + "/host.sock";
    if (path.size() < sizeof local.sun_path) path.copy(local.sun_path, path.size());
    if (conn.get() < 0 || path.size() >= sizeof local.sun_path ||
        ::connect(conn.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        conn = kit::connectTcp(d->port, after(5));
        if (conn.get() < 0) throw benchError("cannot connect to the service");
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ownedFd in(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
    if (in.get() < 0) throw benchError("dup");
    std::unique_ptr<hostLink> l(new hostLink(pipedChild{-1, std::move(in), std::move(conn)}));
    l->send("hello\t" + d->token + "\t2");
    if (!l->line(after(5)).starts_with("hello\t")) throw benchError("no hello from the service");
    return l;
}

hostLink::~hostLink() {
    child_.in.reset();
    child_.out.reset();
    if (child_.pid > 0 && !reapBy(child_.pid, after(3))) endChild(child_.pid);
}

void hostLink::kill() {
    if (child_.pid > 0)
        endChild(child_.pid);
    else
        ::shutdown(child_.out.get(), SHUT_RDWR);
}

void hostLink::send(std::string_view line, double timeout) {
    std::string l(line);
    l += '\n';
    writeAll(child_.in.get(), l, after(timeout));
}

std::pair<pid_t, std::string> hostLink::spawn(const std::string& id,
                                              const std::vector<std::string>& argv,
                                              double timeout) {
    send(kit::spawnLine(id, argv));
    std::string spawned = "spawned\t" + id + "\t", error = "error\t" + id + "\t";
    timePoint deadline = after(timeout);
    for (;;) {
        std::string_view l = line(deadline);
        if (l.starts_with(spawned)) {
            auto f = kit::splitViews(l);
            return {pid_t(std::atol(std::string(f.at(2)).c_str())), std::string(f.at(3))};
        }
        if (l.starts_with(error)) {
            std::string why;
            b64decodeAppend(l.substr(error.size()), why);
            throw benchError("spawn failed: " + why);
        }
    }
}

double hostLink::roundTrip(const std::string& name, double timeout) {
    std::string id = "q" + std::to_string(requests_++);
    std::string reply = "reply\t" + id + "\t";
    timePoint t = benchClock::now();
    send(name + "\t" + id, timeout);
    timePoint deadline = after(timeout);
    while (!line(deadline).starts_with(reply)) {
    }
    return secondsSince(t);
}

std::unique_ptr<contender> hostContender(const std::string& bin, const std::string& dataDir,
                                         const std::string& features) {
    return std::make_unique<hostSide>(bin, dataDir, features);
}

std::unique_ptr<contender> directContender(const std::string& bin, const std::string& dataDir) {
    return std::make_unique<hostSide>(bin, dataDir, "", 0, true);
}

std::unique_ptr<contender> crowdedHostContender(const std::string& bin, int idleSessions) {
    return std::make_unique<hostSide>(bin, "", "", idleSessions);
}

std::unique_ptr<contender> tmuxContender(const std::string& bin, const std::string& socket) {
    return std::make_unique<tmuxSide>(bin, socket);
}

std::unique_ptr<contender> dtachContender(const std::string& bin, const std::string& dir) {
    return std::make_unique<dtachSide>(bin, dir);
}

std::string findInPath(const std::string& name) {
    const char* path = ::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        size_t c = rest.find(':');
        std::string dir(rest.substr(0, c));
        rest = c == std::string_view::npos ? "" : rest.substr(c + 1);
        if (dir.empty()) continue;
        std::string full = dir + "/" + name;
        if (::access(full.c_str(), X_OK) == 0) return full;
    }
    return "";
}
