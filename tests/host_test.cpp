// A host is an object: two of them live in one process, each with its own
// sessions, front ends and model process, and ending one leaves nothing of
// it behind.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base64.h"
#include "commands.h"
#include "harness.h"
#include "host.h"
#include "json.h"
#include "loop.h"
#include "output.h"
#include "session.h"
#include "testkit/procfs.h"

using namespace std::chrono_literals;

namespace {

// One front end of a host in this process: a ui writing into a pipe, and
// what has come out of it so far.
struct pipeEnd {
    int p[2] = {-1, -1};
    frontRef u;
    std::string got;
    explicit pipeEnd(eventLoop& loop) {
        EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        u = frontEndOn(makeStdioUI(loop, p[1]));
    }
    ~pipeEnd() {
        u.reset();
        ::close(p[0]);
        ::close(p[1]);
    }
    void drain() {
        char buf[4096];
        ssize_t k;
        while ((k = ::read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(k));
    }
    // The bytes of the "data" lines for id, decoded.
    std::string dataOf(const std::string& id) const {
        std::string out;
        size_t at = 0;
        for (size_t nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
            auto f = th::split(got.substr(at, nl - at));
            if (f.size() >= 3 && f[0] == "data" && f[1] == id) out += th::unb64(f[2]);
        }
        return out;
    }
};

// Runs the loop until done holds or the deadline passes.
bool runUntil(eventLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool met = false;
    std::function<void()> check = [&] {
        met = done();
        if (met || std::chrono::steady_clock::now() > deadline) return loop.stop();
        loop.after(10ms, check);
    };
    loop.after(0ms, check);
    loop.run();
    return met;
}

std::string spawnLine(const std::string& id, const std::string& script) {
    return "spawn\t" + id + "\t80\t24\t" + th::b64(jsonStrings({"/bin/sh", "-c", script})) + "\t\t";
}

TEST(HostObject, TwoHostsInOneProcessKeepApartAndLeaveNothing) {
    pid_t self = ::getpid();
    auto childrenBefore = kit::childrenOf(self);
    int fdsBefore = kit::fdCount(self), threadsBefore = kit::threadCount(self);
    {
        auto loop = std::move(*eventLoop::make());
        // Both keep screens, so each starts a model process of its own.
        auto a = std::make_unique<host>(*loop, OSTREL_HOST_BIN);
        auto b = std::make_unique<host>(*loop, OSTREL_HOST_BIN);
        pipeEnd fa(*loop), fb(*loop);
        handle(*a, "features\tF\tscreen,events", fa.u);
        handle(*b, "features\tF\tevents", fb.u);
        // The same id in both: each host has a table of its own.
        handle(*a, spawnLine("s", "echo from-a; exec sleep 60"), fa.u);
        handle(*b, spawnLine("s", "echo from-b; exec sleep 60"), fb.u);
        handle(*a, "list\tL", fa.u);
        ASSERT_TRUE(runUntil(
            *loop,
            [&] {
                fa.drain();
                fb.drain();
                return fa.dataOf("s").find("from-a") != std::string::npos &&
                       fb.dataOf("s").find("from-b") != std::string::npos;
            },
            th::slack(10000ms)))
            << fa.got << "\n---\n"
            << fb.got;
        EXPECT_EQ(fa.dataOf("s").find("from-b"), std::string::npos);
        EXPECT_EQ(fb.dataOf("s").find("from-a"), std::string::npos);
        // Each front end hears of its own host's session only.
        auto created = [](const std::string& text) {
            size_t n = 0;
            for (size_t at = 0; (at = text.find("event\tcreated\t", at)) != std::string::npos; at++)
                n++;
            return n;
        };
        EXPECT_EQ(created(fa.got), 1u);
        EXPECT_EQ(created(fb.got), 1u);
        EXPECT_EQ(a->sessions.size(), 1u);
        EXPECT_EQ(b->sessions.size(), 1u);
        EXPECT_GT(mirrorProcess(*a->screens), 0);
        EXPECT_EQ(mirrorProcess(*b->screens), -1);

        // Ending one leaves the other serving.
        pid_t childOfA = a->sessions.begin()->second->pid;
        int modelOfA = mirrorProcess(*a->screens);
        a.reset();
        EXPECT_FALSE(kit::alive(childOfA) || kit::zombie(childOfA));
        EXPECT_FALSE(kit::alive(modelOfA) || kit::zombie(modelOfA));
        handle(*b, "write\ts\t" + th::b64("x"), fb.u);
        handle(*b, spawnLine("t", "echo still-b"), fb.u);
        EXPECT_TRUE(runUntil(
            *loop,
            [&] {
                fb.drain();
                return fb.dataOf("t").find("still-b") != std::string::npos;
            },
            th::slack(10000ms)));
        b.reset();
    }
    // No child, thread or descriptor of either host is left. Where the
    // system has no process descriptors, a child's waiter thread ends once it
    // has seen its child's end, which may come just after the host's.
    auto childrenAfter = kit::childrenOf(self);
    for (pid_t c : childrenAfter)
        EXPECT_NE(std::find(childrenBefore.begin(), childrenBefore.end(), c), childrenBefore.end())
            << "child " << c << " left behind";
    if (th::portableBuild) {
        EXPECT_TRUE(th::eventually(
            [&] {
                return kit::fdCount(self) == fdsBefore && kit::threadCount(self) == threadsBefore;
            },
            th::slack(2000ms)));
    }
    EXPECT_EQ(kit::fdCount(self), fdsBefore);
    EXPECT_EQ(kit::threadCount(self), threadsBefore);
}

}  // namespace
