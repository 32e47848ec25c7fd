// The client against a remote host for real: a private sshd on 127.0.0.1
// with throw-away keys, and the client's relay an ssh command that runs
// ostrel-host on the "remote" side.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using tt::clientPid;
using tt::clientRun;
using tt::relayPid;

// A port on 127.0.0.1 that was free a moment ago, below the range the system
// hands out to connections of their own: the server is stopped and started
// again on it, and meanwhile no outgoing connection of another test can take
// it. Chosen at random, so that servers of tests running side by side do not
// pick the same one.
int freePort() {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int tries = 0; tries < 100; tries++) {
        int port = ports(pick);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (free) return port;
    }
    return 0;
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepting(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// The live ssh process below a client's relay command (sh -c runs it as a
// child); zombies, such as a relay shell killed before, are passed over.
pid_t sshPid(pid_t client) {
    auto live = [](pid_t parent) {
        pid_t found = 0;
        th::eventually([&] {
            for (pid_t p : th::childrenOf(parent))
                if (!th::readFileText("/proc/" + std::to_string(p) + "/cmdline").empty()) found = p;
            return found != 0;
        });
        return found;
    };
    pid_t relay = live(client);
    pid_t ssh = relay > 0 ? live(relay) : 0;
    return ssh > 0 ? ssh : relay;
}

// A private sshd with a host key and a user key of its own, in a temporary
// folder; it can be stopped and started again on the same port.
class sshServer {
  public:
    sshServer() : port_(freePort()) {
        ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
        for (auto k : {"host", "user"})
            tt::run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp_ / k});
        th::writeFileText(tmp_ / "auth", th::readFileText(tmp_ / "user.pub"));
        th::writeFileText(tmp_ / "config", "Port " + std::to_string(port_) +
                                               "\nListenAddress 127.0.0.1\nHostKey " +
                                               tmp_ / "host" +
                                               "\nPidFile none\nStrictModes no\nUsePAM no\n"
                                               "AuthorizedKeysFile " +
                                               tmp_ / "auth" +
                                               "\nPasswordAuthentication no\n"
                                               "PermitRootLogin prohibit-password\n");
        start();
    }
    ~sshServer() { stop(); }
    void start() {
        std::string log = tmp_ / "sshd.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> argv{"/usr/sbin/sshd", "-f", tmp_ / "config", "-D", "-e"};
        std::vector<char*> av;
        for (auto& a : argv)
            av.push_back(a.data());
        av.push_back(nullptr);
        if (::posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_TRUE(th::eventually([&] { return accepting(port_); }, 5000ms))
            << th::readFileText(log);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // The relay command that runs the host for dataDir on the other side.
    std::string relay(const std::string& dataDir) const {
        passwd* pw = ::getpwuid(::geteuid());
        return "ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
               "-o LogLevel=ERROR -o BatchMode=yes -i " +
               tmp_ / "user" + " -p " + std::to_string(port_) + " " + (pw ? pw->pw_name : "root") +
               "@127.0.0.1 " + OSTREL_HOST_BIN + " --data " + dataDir;
    }

  private:
    th::tempDir tmp_;
    int port_;
    pid_t pid_ = -1;
};

TEST(TermSsh, AttachDetachAttachAgainAndResumeAfterSshDies) {
    tt::dataDir d;
    sshServer ssh;
    std::string remote = d.file("remote");
    tt::outer t(d);
    // OSTREL_RELAY is set once, as for a remote machine.
    std::string env = "OSTREL_RELAY='" + ssh.relay(remote) + "' PS1=\"$IN\" ";
    // Only the terminal's variables go over a relay: the prompt is set here.
    clientRun first(t, d, "new r -- env PS1='ssh-inn''er$ ' sh", "", env);
    ASSERT_TRUE(t.waitFor("ssh-inner$", 20000ms)) << t.screen();
    t.line("echo $((6*7))x");
    ASSERT_TRUE(t.waitFor("42x")) << t.screen();
    // A session on the remote machine starts in the home folder there.
    t.line("echo \"home:$(pwd):$HOME\"");
    ASSERT_TRUE(t.waitFor("home:/")) << t.screen();
    EXPECT_TRUE(std::regex_search(t.screen(), std::regex("home:([^:\n]+):\\1\n"))) << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor("[detached from r]")) << t.screen();
    EXPECT_TRUE(t.waitFor(first.status(0))) << t.screen();
    EXPECT_TRUE(t.waitFor(first.same())) << t.screen();

    tt::clearOuter(t);
    clientRun again(t, d, "a r", "", env);
    ASSERT_TRUE(t.waitFor("42x", 15000ms)) << t.screen();
    t.tmux({"set", "-g", "history-limit", "100000"});
    t.line("seq 1 200");
    ASSERT_TRUE(t.waitFor("200\nssh-inner$")) << t.screen();
    auto attachedAgain = [&] {
        return std::regex_search(tt::ostrel(d.path(), {"--relay", ssh.relay(remote), "ls"}).out,
                                 std::regex("\nr +[0-9]+ +running +yes "));
    };
    EXPECT_TRUE(th::eventually(attachedAgain, 10000ms));

    // A killed ssh client: started again and resumed, nothing on the screen.
    pid_t client = clientPid(t);
    pid_t killed = sshPid(client);
    ASSERT_GT(killed, 0);
    ::kill(killed, SIGKILL);
    EXPECT_TRUE(th::eventually([&] { return sshPid(client) != killed; }, 10000ms)) << "no new ssh";
    EXPECT_TRUE(th::eventually(attachedAgain, 15000ms));
    t.line("echo $((7*8))y");
    EXPECT_TRUE(t.waitFor("56y")) << t.screen();

    // The server down as well: the client keeps trying, with one status
    // line, and resumes once the server is back.
    ssh.stop();
    ::kill(sshPid(clientPid(t)), SIGTERM);
    EXPECT_TRUE(t.waitFor("reconnecting for", 5000ms)) << t.screen();
    std::this_thread::sleep_for(1500ms);
    ssh.start();
    EXPECT_TRUE(th::eventually(attachedAgain, 20000ms));
    EXPECT_TRUE(t.waitUntil([](const std::string& s) {
        return s.find("reconnecting for") == std::string::npos;
    })) << t.screen();

    t.line("echo $((8*9))z");
    EXPECT_TRUE(t.waitFor("72z")) << t.screen();
    EXPECT_EQ(tt::occurrences(t.screen(), "\n200\n"), 1) << t.screen();
    // Through the re-attach and both reconnects the history went up once,
    // and the status line left nothing behind.
    std::string h = t.history();
    EXPECT_EQ(tt::linesEqual(h, "100"), 1) << h;
    EXPECT_EQ(tt::occurrences(h, "reconnecting for"), 0) << h;
    t.detachKey();
    EXPECT_TRUE(t.waitFor(again.status(0))) << t.screen();
    EXPECT_TRUE(t.waitFor(again.same())) << t.screen();
    tt::ostrel(d.path(), {"--relay", ssh.relay(remote), "quit", "-y"});
}

// A remote data folder that does not exist yet is made; one that cannot be
// made leaves ls with one line and a failure.
TEST(TermSsh, ARemoteFolderMissingOrUnusable) {
    tt::dataDir d;
    sshServer ssh;
    auto made = tt::ostrel(d.path(), {"--relay", ssh.relay(d.file("not/yet/there")), "ls"});
    EXPECT_EQ(made.code(), 0) << made.out;
    EXPECT_EQ(made.out, "no sessions\n");
    tt::ostrel(d.path(), {"--relay", ssh.relay(d.file("not/yet/there")), "quit", "-y"});

    auto bad = tt::ostrel(d.path(), {"--relay", ssh.relay("/proc/forbidden"), "ls"});
    EXPECT_EQ(bad.code(), 1) << bad.out;
    EXPECT_NE(bad.out.find("could not start a service"), std::string::npos) << bad.out;
}

// With the server gone for good the client gives up after 30 s, says why in
// one line and exits 1; the remote session lives on.
TEST(TermSsh, GivesUpAfterThirtySecondsWithoutTheServer) {
    tt::dataDir d;
    sshServer ssh;
    std::string remote = d.file("remote");
    tt::outer t(d);
    std::string env = "OSTREL_RELAY='" + ssh.relay(remote) + "' ";
    clientRun c(t, d, "new g -- env PS1='give-inn''er$ ' sh", "", env);
    ASSERT_TRUE(t.waitFor("give-inner$", 20000ms)) << t.screen();
    ssh.stop();
    auto lost = std::chrono::steady_clock::now();
    ::kill(sshPid(clientPid(t)), SIGTERM);
    ASSERT_TRUE(t.waitFor("could not reconnect in 30 s", th::slack(45000ms))) << t.screen();
    auto took = std::chrono::steady_clock::now() - lost;
    EXPECT_GE(took, 29s);
    EXPECT_TRUE(t.waitFor(c.status(1))) << t.screen();
    ssh.start();
    EXPECT_TRUE(std::regex_search(tt::ostrel(d.path(), {"--relay", ssh.relay(remote), "ls"}).out,
                                  std::regex("\ng +[0-9]+ +running +no ")));
    tt::ostrel(d.path(), {"--relay", ssh.relay(remote), "quit", "-y"});
}

}  // namespace
