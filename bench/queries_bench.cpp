// Round trips of "procs" and "cwds" through the real binary holding 500
// sessions, next to one bare run of the tool that each query runs, measured
// in the same process on the same sessions.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "json.h"
#include "proc.h"

namespace {

constexpr int sessionCount = 500;

// The host binary in local mode on two pipes, with its 500 sessions.
class hostRun {
  public:
    hostRun() {
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::string bin = OSTREL_HOST_BIN;
        char* argv[] = {bin.data(), nullptr};
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        std::string cmd = b64encode(jsonStrings({"sleep", "1000"}));
        for (int i = 0; i < sessionCount; i++) {
            std::string id = "s" + std::to_string(i);
            send("spawn\t" + id + "\t80\t24\t" + cmd + "\t\t");
            for (;;) {
                std::string l = line();
                if (l.rfind("spawned\t" + id + "\t", 0) == 0) {
                    size_t a = l.find('\t', 8 + id.size());
                    size_t b = l.find('\t', a + 1);
                    pids_.push_back(l.substr(a + 1, b - a - 1));
                    break;
                }
                if (l.rfind("error\t", 0) == 0) throw std::runtime_error("spawn failed: " + l);
            }
        }
    }
    ~hostRun() {
        // The end of input ends every session and then the host.
        ::close(in_);
        ::waitpid(pid_, nullptr, 0);
        ::close(out_);
    }

    void send(const std::string& text) {
        std::string l = text + "\n";
        size_t off = 0;
        while (off < l.size()) {
            ssize_t n = ::write(in_, l.data() + off, l.size() - off);
            if (n <= 0) throw std::runtime_error("write");
            off += size_t(n);
        }
    }
    // The next line from the host; throws when none arrives within 60 s.
    std::string line() {
        for (;;) {
            size_t p = buf_.find('\n');
            if (p != std::string::npos) {
                std::string l = buf_.substr(0, p);
                buf_.erase(0, p + 1);
                return l;
            }
            pollfd pf{out_, POLLIN, 0};
            if (::poll(&pf, 1, 60000) <= 0) throw std::runtime_error("no line");
            char tmp[65536];
            ssize_t n = ::read(out_, tmp, sizeof tmp);
            if (n <= 0) throw std::runtime_error("host ended");
            buf_.append(tmp, size_t(n));
        }
    }
    // Sends "cmd TAB id" and returns the size of the decoded payload of its reply.
    size_t ask(const std::string& cmd) {
        std::string id = std::to_string(++seq_);
        send(cmd + "\t" + id);
        std::string prefix = "reply\t" + id + "\t";
        for (;;) {
            std::string l = line();
            if (l.rfind(prefix, 0) == 0) return b64decodeLenient(l.substr(prefix.size())).size();
        }
    }
    std::string pidList() const {
        std::string s;
        for (auto& p : pids_)
            s += (s.empty() ? "" : ",") + p;
        return s;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
    std::vector<std::string> pids_;
    int seq_ = 0;
};

hostRun& theHost() {
    static hostRun h;
    return h;
}

std::string lsofPath() {
    struct stat st;
    return ::stat("/usr/sbin/lsof", &st) == 0 ? "/usr/sbin/lsof" : "lsof";
}

void BM_psBaseline(benchmark::State& state) {
    theHost();
    for (auto _ : state) {
        auto r = runTool("/bin/ps", {"-A", "-o", "pid=,ppid=,args="});
        benchmark::DoNotOptimize(r.out.size());
    }
}
BENCHMARK(BM_psBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_procsRoundTrip(benchmark::State& state) {
    auto& h = theHost();
    size_t size = 0;
    for (auto _ : state)
        size = h.ask("procs");
    state.counters["replyBytes"] = double(size);
}
BENCHMARK(BM_procsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_lsofBaseline(benchmark::State& state) {
    auto& h = theHost();
    std::string pids = h.pidList(), tool = lsofPath();
    for (auto _ : state) {
        auto r = runTool(tool, {"-a", "-d", "cwd", "-p", pids, "-Fpn"});
        benchmark::DoNotOptimize(r.out.size());
    }
}
BENCHMARK(BM_lsofBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_cwdsRoundTrip(benchmark::State& state) {
    auto& h = theHost();
    size_t size = 0;
    for (auto _ : state)
        size = h.ask("cwds");
    state.counters["replyBytes"] = double(size);
}
BENCHMARK(BM_cwdsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
