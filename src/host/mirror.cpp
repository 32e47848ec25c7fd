#include "mirror.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "screen.h"

namespace {

struct op {
    enum class kind : unsigned char { bytes, resize, snapshot } what = kind::bytes;
    std::string bytes;
    int cols = 0, rows = 0;
    size_t lines = 0;
    std::function<void(mirrorShot)> done;
};

// The thread and its run queue: mirrors with work waiting, each at most once.
struct worker {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<mirrorRef> ready;
    bool started = false;
};

// Never destroyed: the thread may still wait on it while the process exits.
worker& theWorker() {
    static worker* w = new worker;
    return *w;
}

size_t snapshotsInFlight = 0;  // loop thread only

}  // namespace

struct mirror : std::enable_shared_from_this<mirror> {
    eventLoop* loop = nullptr;
    std::unique_ptr<screenModel> model;  // the mirror thread's, once started
    int64_t offset = 0;                  // the mirror thread's: the stream offset parsed to

    std::mutex mu;  // guards what follows
    std::deque<op> ops;
    size_t backlog = 0;      // bytes in ops, not yet taken by the mirror thread
    bool scheduled = false;  // in the run queue or being run
    std::vector<std::function<void()>> caughtUp;
    std::string title;
};

namespace {

void process(mirror& m, op& o) {
    switch (o.what) {
        case op::kind::bytes:
            m.model->feed(o.bytes);
            m.offset += int64_t(o.bytes.size());
            break;
        case op::kind::resize:
            m.model->resize(o.cols, o.rows);
            break;
        case op::kind::snapshot: {
            // The screen stands for the stream up to the start of a sequence not
            // yet complete, which has not taken effect.
            int64_t at = m.offset - int64_t(m.model->tracker().unsettled());
            mirrorShot shot{m.model->snapshot(o.lines), at, m.model->cols(), m.model->rows()};
            m.loop->post([done = std::move(o.done), shot = std::move(shot)]() mutable {
                snapshotsInFlight--;
                done(std::move(shot));
            });
            break;
        }
    }
}

// Takes one mirror's waiting work at a time, then puts the mirror back at
// the end of the queue if more came meanwhile, so sessions take turns.
void run() {
    worker& w = theWorker();
    for (;;) {
        mirrorRef m;
        {
            std::unique_lock lock(w.mu);
            w.wake.wait(lock, [&] { return !w.ready.empty(); });
            m = std::move(w.ready.front());
            w.ready.pop_front();
        }
        // The backlog counts bytes not yet taken: the session reads on while
        // a batch is parsed, so one batch and the next can be in hand at once.
        std::deque<op> batch;
        std::vector<std::function<void()>> resumed;
        {
            std::lock_guard lock(m->mu);
            batch.swap(m->ops);
            m->backlog = 0;
            resumed.swap(m->caughtUp);
        }
        for (auto& fn : resumed)
            m->loop->post(std::move(fn));
        // Bytes that arrived in pieces are parsed as one: long floods thin better.
        op joined;
        for (op& o : batch) {
            if (o.what == op::kind::bytes) {
                joined.bytes += o.bytes;
                continue;
            }
            if (!joined.bytes.empty()) process(*m, joined);
            joined.bytes.clear();
            process(*m, o);
        }
        if (!joined.bytes.empty()) process(*m, joined);
        bool again;
        {
            std::lock_guard lock(m->mu);
            m->title = m->model->tracker().title();
            again = !m->ops.empty();
            m->scheduled = again;
        }
        if (again) {
            std::lock_guard lock(w.mu);
            w.ready.push_back(std::move(m));
            w.wake.notify_one();
        }
    }
}

void push(mirror& m, op o) {
    bool schedule;
    {
        std::lock_guard lock(m.mu);
        m.backlog += o.bytes.size();
        m.ops.push_back(std::move(o));
        schedule = !std::exchange(m.scheduled, true);
    }
    if (!schedule) return;
    worker& w = theWorker();
    std::lock_guard lock(w.mu);
    if (!w.started) {
        w.started = true;
        std::thread(run).detach();
    }
    // The queue holds a reference, so a mirror lives until its work is done.
    w.ready.push_back(m.shared_from_this());
    w.wake.notify_one();
}

op bytesOp(std::string bytes) {
    op o;
    o.bytes = std::move(bytes);
    return o;
}

}  // namespace

mirrorRef mirrorStart(eventLoop& loop, int cols, int rows, std::string history, int64_t end) {
    auto m = std::make_shared<mirror>();
    m->loop = &loop;
    m->model = std::make_unique<screenModel>(cols, rows, scrollbackLimit);
    m->offset = end - int64_t(history.size());
    if (!history.empty()) push(*m, bytesOp(std::move(history)));
    return m;
}

void mirrorFeed(mirror& m, std::string_view bytes) {
    {
        // Joins the last piece still waiting, so a flood is parsed in large pieces.
        std::lock_guard lock(m.mu);
        if (!m.ops.empty() && m.ops.back().what == op::kind::bytes &&
            m.ops.back().bytes.size() < (64u << 10)) {
            m.ops.back().bytes.append(bytes);
            m.backlog += bytes.size();
            return;
        }
    }
    push(m, bytesOp(std::string(bytes)));
}

void mirrorResize(mirror& m, int cols, int rows) {
    op o;
    o.what = op::kind::resize;
    o.cols = cols;
    o.rows = rows;
    push(m, std::move(o));
}

bool mirrorBehind(mirror& m) {
    std::lock_guard lock(m.mu);
    return m.backlog >= mirrorBound;
}

void mirrorWhenCaughtUp(mirror& m, std::function<void()> fn) {
    {
        std::lock_guard lock(m.mu);
        if (m.backlog >= mirrorBound) {
            m.caughtUp.push_back(std::move(fn));
            return;
        }
    }
    m.loop->soon(std::move(fn));
}

void mirrorSnapshot(mirror& m, size_t lines, std::function<void(mirrorShot)> done) {
    snapshotsInFlight++;
    op o;
    o.what = op::kind::snapshot;
    o.lines = lines;
    o.done = std::move(done);
    push(m, std::move(o));
}

std::string mirrorTitle(mirror& m) {
    std::lock_guard lock(m.mu);
    return m.title;
}

size_t mirrorSnapshotsInFlight() {
    return snapshotsInFlight;
}
