#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base64.h"
#include "json.h"

namespace th {

namespace {
struct ignorePipe {
    ignorePipe() { signal(SIGPIPE, SIG_IGN); }
} ignorePipeOnce;
}  // namespace

std::string hostBin() {
    return OSTREL_HOST_BIN;
}
std::string b64(std::string_view s) {
    return b64encode(s);
}
std::string unb64(std::string_view s) {
    return b64decode(s).value_or("<bad base64>");
}

std::vector<std::string> split(const std::string& line, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = line.find(sep, start);
        if (p == std::string::npos) {
            out.push_back(line.substr(start));
            return out;
        }
        out.push_back(line.substr(start, p - start));
        start = p + 1;
    }
}

std::optional<std::string> lineIn::line(ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t p = buf_.find('\n');
        if (p != std::string::npos) {
            std::string l = buf_.substr(0, p);
            buf_.erase(0, p + 1);
            return l;
        }
        if (eof_) return std::nullopt;
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pf{fd_, POLLIN, 0};
        int r = ::poll(&pf, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char tmp[1 << 16];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buf_.append(tmp, size_t(n));
    }
}

std::optional<std::string> lineIn::msg(const std::string& name, const std::string& id, ms timeout) {
    return until(
        [&](const std::string& l) {
            auto f = split(l);
            return f[0] == name && (id == "\x01" || (f.size() > 1 && f[1] == id));
        },
        timeout);
}

bool lineIn::quiet(ms timeout) {
    auto l = line(timeout);
    if (l) {
        skipped.push_back(*l);
        return false;
    }
    return true;
}

bool lineIn::ended(ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        auto l = line(left);
        if (!l) return eof_ && buf_.empty();
        skipped.push_back(*l);
    }
    return false;
}

host::host(std::vector<std::string> args, std::vector<std::string> env) : out(-1) {
    int inP[2], outP[2];
    if (::pipe2(inP, O_CLOEXEC) != 0 || ::pipe2(outP, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv{hostBin()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    std::vector<char*> ev;
    if (!env.empty()) {
        for (auto& e : env)
            ev.push_back(e.data());
        ev.push_back(nullptr);
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(inP[0], 0);
        ::dup2(outP[1], 1);
        if (env.empty())
            ::execv(av[0], av.data());
        else
            ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
    }
    ::close(inP[0]);
    ::close(outP[1]);
    in_ = inP[1];
    out = lineIn(outP[0]);
}

host::~host() {
    if (in_ >= 0) ::close(in_);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out.fd());
}

void host::send(const std::string& line) {
    sendRaw(line + "\n");
}

void host::sendRaw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

void host::closeIn() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

int host::wait(ms timeout) {
    if (!reaped_) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(10ms);
        }
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return -2;
}

pid_t host::spawn(const std::string& id, const std::vector<std::string>& argv, int cols, int rows,
                  const std::string& dir, const std::string& env) {
    send("spawn\t" + id + "\t" + std::to_string(cols) + "\t" + std::to_string(rows) + "\t" +
         b64(jsonStrings(argv)) + "\t" + b64(dir) + "\t" + b64(env));
    auto l = out.until([&](const std::string& l) {
        auto f = split(l);
        return (f[0] == "spawned" || f[0] == "error") && f.size() > 1 && f[1] == id;
    });
    if (!l) return 0;
    auto f = split(*l);
    if (f[0] != "spawned" || f.size() < 4) return 0;
    return pid_t(std::stol(f[2]));
}

std::optional<std::string> host::dataUntil(const std::string& id,
                                           const std::function<bool(const std::string&)>& pred,
                                           ms timeout) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred(got)) {
        auto left = std::chrono::duration_cast<ms>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto l = out.line(left);
        if (!l) return std::nullopt;
        auto f = split(*l);
        if (f[0] == "data" && f.size() > 2 && f[1] == id)
            got += unb64(f[2]);
        else
            out.skipped.push_back(*l);
    }
    return got;
}

conn::conn(int port) : out(-1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    out = lineIn(fd_);
}

conn::~conn() {
    close();
}

void conn::send(const std::string& line) {
    sendRaw(line + "\n");
}

void conn::sendRaw(const std::string& bytes) {
    size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += size_t(n);
    }
}

void conn::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

tempDir::tempDir() {
    char tmpl[] = "/tmp/ostrel-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

tempDir::~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ms slack(ms bound) {
    const char* f = std::getenv("OSTREL_TEST_SLACK");
    int k = f ? std::atoi(f) : 1;
    return bound * (k > 1 ? k : 1);
}

bool eventually(const std::function<bool()>& cond, ms timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

namespace {
char procState(pid_t pid) {
    std::string s = readFileText("/proc/" + std::to_string(pid) + "/stat");
    auto p = s.rfind(')');
    if (p == std::string::npos || p + 2 >= s.size()) return 0;
    return s[p + 2];
}
}  // namespace

bool alive(pid_t pid) {
    char st = procState(pid);
    return st != 0 && st != 'Z' && st != 'X';
}

bool zombie(pid_t pid) {
    return procState(pid) == 'Z';
}

int fdCount(pid_t pid) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        n++;
    }
    return n;
}

int threadCount(pid_t pid) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)e;
        n++;
    }
    return n;
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "children");
        pid_t c;
        while (f >> c)
            out.push_back(c);
    }
    return out;
}

std::string readFileText(const std::string& path) {
    // Plain reads: a file under /proc of a process that ends meanwhile fails
    // with ESRCH, which the stream library would throw from its buffer.
    std::string out;
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(f);
    return out;
}

void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

}  // namespace th
