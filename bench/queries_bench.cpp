// Round trips of "procs" and "cwds" through the real binary holding 500
// sessions, next to one bare run of the tool that each query runs, measured
// in the same process on the same sessions.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "proc.h"
#include "testkit/base64.h"
#include "testkit/child.h"
#include "testkit/lines.h"
#include "testkit/wire.h"

namespace {

constexpr int sessionCount = 500;

// The host binary in local mode on two pipes, with its 500 sessions.
class hostRun {
  public:
    hostRun() {
        signal(SIGPIPE, SIG_IGN);
        child_ = kit::startPiped({kit::hostBin()});
        in_ = kit::lineReader(child_.out.get());
        for (int i = 0; i < sessionCount; i++) {
            std::string id = "s" + std::to_string(i);
            send(kit::spawnLine(id, {"sleep", "1000"}));
            for (;;) {
                std::string l = line();
                auto f = kit::split(l);
                if (f[0] == "spawned" && f.size() > 2 && f[1] == id) {
                    pids_.push_back(f[2]);
                    break;
                }
                if (f[0] == "error") throw std::runtime_error("spawn failed: " + l);
            }
        }
    }
    ~hostRun() {
        // The end of input ends every session and then the host.
        child_.in.reset();
        ::waitpid(child_.pid, nullptr, 0);
    }

    void send(const std::string& text) {
        if (!kit::writeAll(child_.in.get(), text + "\n")) throw std::runtime_error("write");
    }
    // The next line from the host; throws when none arrives within 60 s.
    std::string line() {
        auto l = in_.next(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        if (!l) throw std::runtime_error(in_.ended() ? "host ended" : "no line");
        return std::string(*l);
    }
    // Sends "cmd TAB id" and returns the size of the decoded payload of its reply.
    size_t ask(const std::string& cmd) {
        std::string id = std::to_string(++seq_);
        send(cmd + "\t" + id);
        std::string prefix = "reply\t" + id + "\t";
        for (;;) {
            std::string l = line();
            if (l.rfind(prefix, 0) == 0)
                return kit::b64decode(l.substr(prefix.size())).value_or("").size();
        }
    }
    std::string pidList() const {
        std::string s;
        for (auto& p : pids_)
            s += (s.empty() ? "" : ",") + p;
        return s;
    }

  private:
    kit::pipedChild child_;
    kit::lineReader in_;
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
