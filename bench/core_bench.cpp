// The hot paths of session output: recording into the ring, base64 for "data"
// lines, and output throughput through the real binary next to reading the
// same command's output straight from a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "json.h"
#include "pty.h"
#include "ring.h"

namespace {

constexpr size_t chunk = 65536;
constexpr long outputBytes = 32l << 20;
const std::string producer =
    "head -c " + std::to_string(outputBytes) + " /dev/zero | tr '\\0' x; exit 0";

// Baseline for record: one copy of each chunk into a 2 MiB buffer.
void BM_copyChunkBaseline(benchmark::State& st) {
    std::vector<char> buf(ring::largestSize);
    std::string data(chunk, 'x');
    size_t at = 0;
    for (auto _ : st) {
        size_t n = std::min(chunk, buf.size() - at);
        std::memcpy(buf.data() + at, data.data(), n);
        std::memcpy(buf.data(), data.data() + n, chunk - n);
        at = (at + chunk) % buf.size();
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(chunk));
}
BENCHMARK(BM_copyChunkBaseline);

void BM_ringRecord(benchmark::State& st) {
    ring r;
    std::string data(size_t(st.range(0)), 'x');
    for (auto _ : st) {
        record(r, data);
        benchmark::DoNotOptimize(r.buf.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_ringRecord)->Arg(100)->Arg(4096)->Arg(chunk);

void BM_ringSinceFull(benchmark::State& st) {
    ring r;
    std::string data(chunk, 'x');
    for (int i = 0; i < 40; i++)
        record(r, data);
    for (auto _ : st)
        benchmark::DoNotOptimize(since(r, 0));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(ring::largestSize));
}
BENCHMARK(BM_ringSinceFull);

void BM_base64Chunk(benchmark::State& st) {
    std::string data(chunk, '\x5a');
    for (auto _ : st)
        benchmark::DoNotOptimize(b64encode(data));
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(chunk));
}
BENCHMARK(BM_base64Chunk);

// Reads everything from f until end of output; returns the byte count.
long drain(int f) {
    std::vector<char> buf(chunk);
    long total = 0;
    for (;;) {
        ssize_t n = ::read(f, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;
        total += n;
    }
}

// Baseline: the producer on a pseudo-terminal, read directly.
void BM_outputDirectPty(benchmark::State& st) {
    for (auto _ : st) {
        childLaunch launch;
        launch.path = "/bin/sh";
        launch.argv = {"sh", "-c", producer};
        launch.dir = "/";
        auto c = startPty(launch);
        if (!c) throw std::runtime_error(c.error().text());
        long got = drain(c->controller.get());
        ::waitpid(c->pid, nullptr, 0);
        if (got < outputBytes) st.SkipWithError("short output");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * outputBytes);
}
BENCHMARK(BM_outputDirectPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The same producer as a session of the host, read as "data" lines until "exit".
void BM_outputThroughHost(benchmark::State& st) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(OSTREL_HOST_BIN, OSTREL_HOST_BIN, nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string spawn =
        "spawn\tb\t80\t24\t" + b64encode(jsonStrings({"sh", "-c", producer})) + "\t\t\n";
    std::string buf;
    std::vector<char> tmp(1 << 20);
    for (auto _ : st) {
        if (::write(in[1], spawn.data(), spawn.size()) != ssize_t(spawn.size()))
            throw std::runtime_error("write");
        long got = 0;
        bool done = false;
        while (!done) {
            ssize_t n = ::read(out[0], tmp.data(), tmp.size());
            if (n <= 0) throw std::runtime_error("host ended");
            buf.append(tmp.data(), size_t(n));
            size_t start = 0;
            for (size_t p; (p = buf.find('\n', start)) != std::string::npos; start = p + 1) {
                std::string_view l(buf.data() + start, p - start);
                if (l.rfind("data\tb\t", 0) == 0) got += long((l.size() - 7) / 4 * 3);
                if (l.rfind("exit\tb\t", 0) == 0) done = true;
            }
            buf.erase(0, start);
        }
        if (got < outputBytes) st.SkipWithError("short output");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * outputBytes);
    ::close(in[1]);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
}
BENCHMARK(BM_outputThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
