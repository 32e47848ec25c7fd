// The hot paths of session output: recording into the ring, base64 for "data"
// lines, and output throughput through the real binary next to reading the
// same command's output straight from a pseudo-terminal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "pty.h"
#include "ring.h"
#include "testkit/child.h"
#include "testkit/lines.h"
#include "testkit/wire.h"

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
    kit::pipedChild host = kit::startPiped({kit::hostBin()});
    kit::lineReader in(host.out.get(), size_t(1) << 20);
    std::string spawn = kit::spawnLine("b", {"sh", "-c", producer}) + "\n";
    for (auto _ : st) {
        if (!kit::writeAll(host.in.get(), spawn)) throw std::runtime_error("write");
        long got = 0;
        for (;;) {
            auto l = in.next(kit::timePoint::max());
            if (!l) throw std::runtime_error("host ended");
            if (l->starts_with("data\tb\t")) got += long((l->size() - 7) / 4 * 3);
            if (l->starts_with("exit\tb\t")) break;
        }
        if (got < outputBytes) st.SkipWithError("short output");
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * outputBytes);
    host.in.reset();
    ::waitpid(host.pid, nullptr, 0);
}
BENCHMARK(BM_outputThroughHost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
