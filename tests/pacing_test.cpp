// Nobody waits behind old bytes: a follower that falls behind never holds
// up the owner and skips to the end, and a front end paced by screen (an
// owner or a follower) gets the latest screen instead of what it fell behind
// on, while the program runs on at full speed.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "harness.h"
#include "screen.h"
#include "testkit/discovery.h"
#include "testkit/wire.h"

using namespace std::chrono_literals;
using th::ms;
using clock_ = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

// A service for a data folder of its own, started through a relay.
struct service {
    th::tempDir dir;
    std::string data = dir / "data";
    std::unique_ptr<th::host> relay =
        std::make_unique<th::host>(std::vector<std::string>{"--data", data});
    service() {
        relay->send("list\tL");
        EXPECT_TRUE(relay->out.msg("reply", "L", th::slack(10000ms)));
    }
    ~service() { kit::killServicesOf(data); }
    // A front end on its port that has passed the handshake and asked for features.
    std::unique_ptr<th::conn> member(const std::string& features = "") {
        auto d = kit::readDiscovery(data);
        EXPECT_TRUE(d);
        auto c = std::make_unique<th::conn>(d ? d->port : 0);
        c->send("hello\t" + (d ? d->token : "") + "\t2");
        EXPECT_TRUE(c->out.msg("hello", "\x01", th::slack(5000ms)));
        if (!features.empty()) {
            c->send("features\tF\t" + features);
            EXPECT_TRUE(c->out.msg("reply", "F", th::slack(5000ms)));
        }
        return c;
    }
};

using th::floodArgv;
using th::floodMatches;

// Follows one session's stream on a front end: data at the offset reached,
// "skip" moving it.
struct streamCheck {
    int64_t offset = 0;
    int skips = 0;
    bool bad = false;
    // Takes one line; false when it is not about id.
    bool take(const std::string& line, const std::string& id) {
        auto f = th::split(line);
        if (f.size() < 3 || f[1] != id) return false;
        if (f[0] == "skip") {
            int64_t to = std::stoll(f[2]);
            if (to < offset) bad = true;
            offset = to;
            skips++;
        } else if (f[0] == "data") {
            std::string bytes = th::unb64(f[2]);
            if (!floodMatches(bytes, offset)) bad = true;
            offset += int64_t(bytes.size());
        } else if (f[0] == "following" || f[0] == "attached") {
            offset = std::stoll(f[4]);
        }
        return true;
    }
};

// A follower that stops reading does not hold the owner up; reading again, it
// is told where it skips to and goes on from there, every byte at its offset.
TEST(Pacing, AFollowerThatStopsReadingNeverHoldsUpTheOwner) {
    service s;
    auto owner = s.member();
    auto follower = s.member();
    owner->send(kit::spawnLine("f", floodArgv));
    ASSERT_TRUE(owner->out.msg("spawned", "f", th::slack(5000ms)));
    follower->send("follow\tf\t\t0");
    ASSERT_TRUE(follower->out.msg("following", "f", th::slack(5000ms)));

    // The owner reads at full speed; every half second it must have had more.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> ownerGot{0};
    std::atomic<bool> ownerBad{false};
    std::thread reader([&] {
        streamCheck c;
        while (!stop)
            if (auto l = owner->out.line(200ms)) {
                c.take(*l, "f");
                ownerGot = c.offset;
                if (c.bad) ownerBad = true;
            }
    });
    // Longer than the 30 s after which a front end that holds its sessions
    // up is ended: a follower holds nothing up, and is not ended.
    int stalls = 0;
    int64_t last = 0;
    for (auto end = clock_::now() + 36s; clock_::now() < end;) {
        std::this_thread::sleep_for(500ms);
        if (ownerGot == last) stalls++;
        last = ownerGot;
    }
    EXPECT_EQ(stalls, 0) << "the owner received nothing for half a second";

    // The follower reads again: it skips and continues exactly.
    streamCheck fc;
    for (auto end = clock_::now() + th::slack(10000ms); clock_::now() < end && fc.skips == 0;)
        if (auto l = follower->out.line(1000ms)) fc.take(*l, "f");
    int64_t skippedTo = fc.offset;
    for (auto end = clock_::now() + 1s; clock_::now() < end;)
        if (auto l = follower->out.line(200ms)) fc.take(*l, "f");
    stop = true;
    reader.join();
    EXPECT_GE(fc.skips, 1) << "no skip line";
    EXPECT_FALSE(fc.bad) << "a byte at the wrong offset after a skip";
    EXPECT_GT(fc.offset, skippedTo) << "nothing after the skip";
    EXPECT_FALSE(ownerBad);
    owner->send("kill\tf");
}

// What a front end paced by screen shows: the bytes it got, each screen line
// starting a fresh terminal.
struct pacedView {
    screenModel model{80, 24};
    int screens = 0;
    void take(const std::string& line, const std::string& id) {
        auto f = th::split(line);
        if (f.size() < 3 || f[1] != id) return;
        if (f[0] == "data") model.feed(th::unb64(f[2]));
        if (f[0] == "screen" && f.size() >= 5) {
            model = screenModel(std::stoi(f[2]), std::stoi(f[3]));
            model.feed(th::unb64(f[4]));
            screens++;
        }
    }
};

// The end of the session's output, from the rich list.
int64_t endOf(th::conn& c, const std::string& id) {
    static int n = 0;
    std::string req = "E" + std::to_string(n++);
    c.send("list\t" + req);
    auto l = c.out.msg("reply", req, th::slack(5000ms));
    if (!l) return -1;
    auto j = json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
    return j["sessions"][id]["end"].is_number() ? j["sessions"][id]["end"].get<int64_t>() : -1;
}

// A front end paced by screen that reads 64 KiB/s during a flood never slows
// the program down, and after Ctrl-C it shows the prompt at once; what it
// shows is the screen the host's model holds. An owner and a follower (of a
// session another front end started and let go) are paced alike.
TEST(Pacing, AScreenPacedFrontEndGetsTheLatestScreen) {
    service s;
    auto side = s.member("richlist");
    for (std::string role : {"owner", "follower"}) {
        SCOPED_TRACE(role);
        std::string id = "y-" + role;
        auto fe = s.member("screen,screenpace");
        // Its own side holds little of what is on its way, as a front end
        // that wants the latest screen does.
        int small = 4 << 10;
        ::setsockopt(fe->out.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string spawn = kit::spawnLine(
            id, {"/bin/sh", "-c", "trap 'echo INTERRUPTED; exec cat' INT; yes flood flood flood"});
        if (role == "owner") {
            fe->send(spawn);
            ASSERT_TRUE(fe->out.msg("spawned", id, th::slack(5000ms)));
        } else {
            side->send(spawn);
            ASSERT_TRUE(side->out.msg("spawned", id, th::slack(5000ms)));
            side->send("release\t" + id);
            fe->send("follow\t" + id + "\t\t0");
            ASSERT_TRUE(fe->out.msg("following", id, th::slack(5000ms)));
        }

        std::mutex mu;
        pacedView view;
        std::atomic<bool> stop{false};
        std::atomic<int64_t> taken{0};
        std::thread reader([&] {
            const double rate = 64 << 10;
            auto due = clock_::now();
            while (!stop) {
                auto l = fe->out.line(100ms);
                if (!l) continue;
                {
                    std::lock_guard<std::mutex> g(mu);
                    view.take(*l, id);
                }
                taken += int64_t(l->size());
                due += std::chrono::duration_cast<clock_::duration>(
                    std::chrono::duration<double>(double(l->size()) / rate));
                std::this_thread::sleep_until(due);
            }
        });
        int64_t before = endOf(*side, id);
        std::this_thread::sleep_for(3s);
        int64_t after = endOf(*side, id);
        // The program ran on at its own speed, far beyond what the front end took.
        EXPECT_GT(after - before, 20 * taken.load()) << "the program waited for the front end";

        fe->send("write\t" + id + "\t" + th::b64("\x03"));
        auto t0 = clock_::now();
        bool shown = th::eventually(
            [&] {
                std::lock_guard<std::mutex> g(mu);
                return view.model.snapshot(0).find("INTERRUPTED") != std::string::npos;
            },
            th::slack(5000ms));
        auto took = std::chrono::duration_cast<ms>(clock_::now() - t0);
        EXPECT_TRUE(shown);
        // Behind the bytes it fell behind on, the prompt would come tens of
        // seconds later (a full queue and the system's buffers at 64 KiB/s); the
        // time itself is a benchmark's matter.
        EXPECT_LT(took, th::slack(2000ms))
            << "the prompt came " << took.count() << " ms after Ctrl-C";
        {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_GT(view.screens, 0) << "never repainted";
        }

        // Settled, it shows what the host's model shows.
        std::this_thread::sleep_for(th::slack(500ms));
        stop = true;
        reader.join();
        while (auto l = fe->out.line(200ms))
            view.take(*l, id);
        auto watcher = s.member("screen");
        watcher->send("follow\t" + id + "\t\t0\tscreen\t0");
        auto screen = watcher->out.msg("screen", id, th::slack(5000ms));
        ASSERT_TRUE(screen);
        auto f = th::split(*screen);
        screenModel fresh(std::stoi(f[2]), std::stoi(f[3]));
        fresh.feed(th::unb64(f[4]));
        EXPECT_EQ(view.model.snapshot(0), fresh.snapshot(0));
        fe->send("kill\t" + id);
    }
}

// A front end of bytes that reads 64 KiB/s through its relay loses nothing,
// and the output between the program and it (queues and the system's buffers
// on both sides of the relay) stays under 1.5 MiB.
TEST(Pacing, AByteFrontEndsLagIsBounded) {
    service s;
    s.relay->send(kit::spawnLine("f", floodArgv));
    ASSERT_TRUE(s.relay->out.msg("spawned", "f", th::slack(5000ms)));
    auto side = s.member("richlist");
    streamCheck c;
    const double rate = 64 << 10;
    int64_t worst = 0;
    auto due = clock_::now();
    auto nextLook = clock_::now() + 1s;
    for (auto end = clock_::now() + 8s; clock_::now() < end;) {
        auto l = s.relay->out.line(200ms);
        if (!l) continue;
        c.take(*l, "f");
        due += std::chrono::duration_cast<clock_::duration>(
            std::chrono::duration<double>(double(l->size()) / rate));
        std::this_thread::sleep_until(due);
        if (clock_::now() > nextLook) {
            worst = std::max(worst, endOf(*side, "f") - c.offset);
            nextLook = clock_::now() + 500ms;
        }
    }
    std::cout << "lag of a byte front end at 64 KiB/s: " << (worst >> 10) << " KiB\n";
    EXPECT_FALSE(c.bad) << "a byte lost or out of place";
    EXPECT_LT(worst, int64_t(3) << 19);
    side->send("kill\tf");
}

}  // namespace
