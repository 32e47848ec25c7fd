// The screen model's costs: parsing a program's output (plain scrolling text
// and cursor-addressed updates), next to libvterm 0.1.4 fed the same bytes;
// the memory of an idle 80x24 model, ours and libvterm's; and the snapshot a
// re-attaching front end gets.
#include <malloc.h>
#include <vterm.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "screen.h"

namespace {

// About 4 MiB of numbered lines, as a flood of plain output gives.
const std::string& scrolling() {
    static const std::string s = [] {
        std::string o;
        for (int i = 0; o.size() < (4u << 20); i++)
            o += "output line " + std::to_string(i) + " of a long build log, more text here\r\n";
        return o;
    }();
    return s;
}

// About 4 MiB of cursor-addressed, coloured updates, as a full-screen program gives.
const std::string& updates() {
    static const std::string s = [] {
        std::string o;
        for (int i = 0; o.size() < (4u << 20); i++)
            o += "\x1b[" + std::to_string(i % 24 + 1) + ";" + std::to_string(i % 40 + 1) +
                 "H\x1b[1;3" + std::to_string(i % 8) + "mcell " + std::to_string(i) + "\x1b[0m";
        return o;
    }();
    return s;
}

void feedInPieces(screenModel& m, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); i += 65536)
        m.feed(std::string_view(bytes).substr(i, 65536));
}

void BM_screenModelFeed(benchmark::State& st) {
    const std::string& bytes = st.range(0) ? updates() : scrolling();
    screenModel m(80, 24, scrollbackLimit);
    for (auto _ : st)
        feedInPieces(m, bytes);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
    st.SetLabel(st.range(0) ? "cursor-addressed updates" : "scrolling text");
}
BENCHMARK(BM_screenModelFeed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Bytes the C heap holds now.
size_t heapInUse() {
    return mallinfo2().uordblks;
}

// An idle 80x24 model with an empty scrollback: its memory as it reports it
// and as the heap counts it, over 100 models.
void BM_screenModelIdleMemory(benchmark::State& st) {
    size_t counted = 0, reported = 0;
    for (auto _ : st) {
        size_t before = heapInUse();
        std::vector<std::unique_ptr<screenModel>> ms;
        for (int i = 0; i < 100; i++) {
            ms.push_back(std::make_unique<screenModel>(80, 24, scrollbackLimit));
            ms.back()->feed("$ ");
        }
        counted = (heapInUse() - before) / 100;
        reported = ms.back()->memoryUse();
    }
    st.counters["heap_bytes_per_model"] = double(counted);
    st.counters["reported_bytes"] = double(reported);
}
BENCHMARK(BM_screenModelIdleMemory)->Iterations(3);

void BM_libvtermIdleMemory(benchmark::State& st) {
    size_t counted = 0;
    for (auto _ : st) {
        size_t before = heapInUse();
        std::vector<VTerm*> vs;
        for (int i = 0; i < 100; i++) {
            VTerm* vt = vterm_new(24, 80);
            vterm_set_utf8(vt, 1);
            vterm_screen_reset(vterm_obtain_screen(vt), 1);
            vterm_input_write(vt, "$ ", 2);
            vs.push_back(vt);
        }
        counted = (heapInUse() - before) / 100;
        for (VTerm* vt : vs)
            vterm_free(vt);
    }
    st.counters["heap_bytes_per_model"] = double(counted);
}
BENCHMARK(BM_libvtermIdleMemory)->Iterations(3);

// libvterm alone, every byte parsed, in pieces small enough for its stack.
void BM_libvtermBaseline(benchmark::State& st) {
    const std::string& bytes = st.range(0) ? updates() : scrolling();
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* s = vterm_obtain_screen(vt);
    vterm_screen_reset(s, 1);
    for (auto _ : st)
        for (size_t i = 0; i < bytes.size(); i += 4096)
            vterm_input_write(vt, bytes.data() + i, std::min<size_t>(4096, bytes.size() - i));
    vterm_free(vt);
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
    st.SetLabel(st.range(0) ? "cursor-addressed updates" : "scrolling text");
}
BENCHMARK(BM_libvtermBaseline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A full coloured screen with 1,000 lines of scrollback, all of it asked for.
void BM_screenSnapshot(benchmark::State& st) {
    screenModel m(80, 24, scrollbackLimit);
    std::string fill;
    for (int i = 0; i < 1100; i++)
        fill += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                " \x1b[1mbold\x1b[0m and plain text to the end of the row, padded xxxxxxxx\r\n";
    m.feed(fill);
    size_t bytes = 0;
    for (auto _ : st) {
        std::string snap = m.snapshot(scrollbackLimit);
        bytes = snap.size();
        benchmark::DoNotOptimize(snap.data());
    }
    st.counters["snapshot_bytes"] = double(bytes);
}
BENCHMARK(BM_screenSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
