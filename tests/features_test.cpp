// What a front end receives only when it asks ("features"): events about
// every session, the rich list and the end-of-replay marker.

#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "testkit/discovery.h"

namespace {

using namespace std::chrono_literals;
using th::ms;
using clock_ = std::chrono::steady_clock;
using json = nlohmann::json;

std::string spawnLine(const std::string& id, const std::vector<std::string>& argv,
                      const std::string& folder = "") {
    json a = argv;
    return "spawn\t" + id + "\t100\t30\t" + th::b64(a.dump()) + "\t" + th::b64(folder) + "\t";
}

template <typename F>
json reply(F& fe, const std::string& line, const std::string& id) {
    fe.send(line);
    auto l = fe.out.msg("reply", id, th::slack(8000ms));
    if (!l) return json();
    return json::parse(th::unb64(th::split(*l)[2]), nullptr, false);
}

// A service for a data folder of its own, started by a relay that stays;
// the service and its keeper end with it.
struct serviceFolder {
    th::tempDir d;
    std::string data = d / "data";
    th::host relay{std::vector<std::string>{"--data", data}};
    ~serviceFolder() { kit::killServicesOf(data); }
};

// A front end on the service's port after its handshake.
std::unique_ptr<th::conn> member(const std::string& dataDir) {
    auto a = json::parse(th::readFileText(dataDir + "/host.json"), nullptr, false);
    auto c = std::make_unique<th::conn>(a["port"].get<int>());
    c->send("hello\t" + a["token"].get<std::string>() + "\t2");
    EXPECT_TRUE(c->out.msg("hello", "\x01", th::slack(5000ms)));
    return c;
}

TEST(Features, EventsReachEveryFrontEndThatAskedAndNoOtherOne) {
    serviceFolder svc;
    ASSERT_EQ(reply(svc.relay, "list\tL", "L")["mode"], "service");
    auto watcher = member(svc.data);
    auto actor = member(svc.data);
    auto answer = reply(*watcher, "features\tF\tevents,nonsense", "F");
    EXPECT_EQ(answer["on"], json({"events"}));
    EXPECT_EQ(answer["have"], json({"events", "replayend", "richlist", "screen", "screenpace"}));

    // Each thing the other front end does reaches the watcher at once.
    auto seen = [&](const std::string& event) {
        auto t0 = clock_::now();
        auto l = watcher->out.until([&](const std::string& l) { return l.rfind(event, 0) == 0; },
                                    th::slack(1000ms));
        EXPECT_TRUE(l) << "no " << event;
        auto took = std::chrono::duration_cast<ms>(clock_::now() - t0);
        EXPECT_LT(took, th::slack(100ms)) << event;
        return l.value_or("");
    };
    actor->send(spawnLine("s", {"/bin/sh", "-c", "read x; kill -TERM $$"}));
    auto created = th::split(seen("event\tcreated\ts\t"));
    ASSERT_EQ(created.size(), 7u);
    EXPECT_EQ(created[5] + "x" + created[6], "100x30");
    actor->send("resize\ts\t120\t40");
    EXPECT_EQ(seen("event\tresized\ts\t"), "event\tresized\ts\t120\t40");
    // A resize to the size it has is no change: no event; the next real one is.
    actor->send("resize\ts\t120\t40");
    actor->send("resize\ts\t121\t40");
    EXPECT_EQ(seen("event\tresized\ts\t"), "event\tresized\ts\t121\t40");
    actor->send("write\ts\t" + th::b64("go\n"));
    EXPECT_EQ(seen("event\tended\ts\t"), "event\tended\ts\t-1\t15");
    actor->send(spawnLine("k", {"sleep", "100"}));
    seen("event\tcreated\tk\t");
    actor->send("kill\tk");
    EXPECT_EQ(seen("event\tkilled\tk"), "event\tkilled\tk");

    // The front end that did not ask got exactly the base protocol's lines.
    actor->send("init\tlast");
    std::vector<std::string> got;
    while (auto l = actor->out.line(2000ms)) {
        got.push_back(th::split(*l)[0]);
        if (*l == "reply\tlast\t" + th::b64("ok")) break;
    }
    for (auto& name : got)
        EXPECT_TRUE(name == "spawned" || name == "data" || name == "exit" || name == "reply")
            << name;
    // The relay, which asked for nothing, neither.
    svc.relay.send("init\tr");
    EXPECT_TRUE(svc.relay.out.msg("reply", "r"));
    for (auto& s : svc.relay.out.skipped)
        EXPECT_NE(th::split(s)[0], "event") << s;

    // "quit" is told before the connections end, to those who asked only.
    actor->send("quit");
    seen("event\tquit");
    EXPECT_TRUE(watcher->out.ended(th::slack(5000ms)));
    while (auto l = actor->out.line(th::slack(3000ms)))
        EXPECT_NE(th::split(*l)[0], "event") << *l;
}

TEST(Features, RichListAndTheEndOfEveryReplay) {
    th::tempDir d;
    th::host h;
    ASSERT_EQ(reply(h, "features\tF\trichlist,replayend", "F")["on"],
              json({"replayend", "richlist"}));
    h.send(spawnLine("s", {"/bin/sh", "-c", "echo hello; read x; exit 3"}, d.path()));
    auto spawned = h.out.msg("spawned", "s");
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(h.dataUntil("s", [](auto& s) { return s.find("hello") != s.npos; }));
    h.send("resize\ts\t90\t25");
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto l = reply(h, "list\tL", "L")["sessions"]["s"];
    EXPECT_EQ(l["cols"], 90);
    EXPECT_EQ(l["rows"], 25);
    EXPECT_EQ(l["argv"], json({"/bin/sh", "-c", "echo hello; read x; exit 3"}));
    EXPECT_EQ(l["folder"], d.path());
    EXPECT_GT(l["created"].get<int64_t>(), before - 60000);
    EXPECT_LE(l["created"].get<int64_t>(), before);
    EXPECT_EQ(l["end"], 7) << "hello and CR LF";
    EXPECT_FALSE(l.contains("exitCode"));
    EXPECT_EQ(l["foreground"]["pid"], std::stol(th::split(*spawned)[2]));
    EXPECT_EQ(l["foreground"]["name"], "sh");

    // It ends while nobody owns it: the list has its code.
    h.send("release\ts");
    h.send("write\ts\t" + th::b64("x\n"));
    ASSERT_TRUE(th::eventually(
        [&] { return reply(h, "list\tE", "E")["sessions"]["s"]["exited"] == true; }));
    l = reply(h, "list\tE2", "E2")["sessions"]["s"];
    EXPECT_EQ(l["exitCode"], 3);
    EXPECT_EQ(l["signal"], 0);

    // The replay is followed by the marker with the offset it reached.
    h.send("attach\ts\tnone\t0");
    ASSERT_TRUE(h.out.msg("attached", "s"));
    EXPECT_TRUE(h.out.msg("replayed", "s").value_or("") ==
                "replayed\ts\t" + std::to_string(l["end"].get<int64_t>()));
    EXPECT_EQ(h.out.msg("exit", "s").value_or(""), "exit\ts\t3");

    // Asking for nothing turns it all off again.
    reply(h, "features\tG\t", "G");
    h.send(spawnLine("t", {"sleep", "100"}));
    ASSERT_TRUE(h.out.msg("spawned", "t"));
    auto plain = reply(h, "list\tP", "P")["sessions"]["t"];
    EXPECT_EQ(plain.size(), 4u) << plain.dump();
}

// With the rich list on, "cwds" follows the program in front (a job that
// changed folder under a shell) and the list carries the title a program set
// when the session has a screen model; without it, the base answers.
TEST(Features, TheProgramInFrontGivesTheFolderAndTheTitle) {
    th::tempDir d;
    th::host h;
    reply(h, "features\tF\tscreen", "F");
    // Job control puts the subshell in a group of its own, in front.
    h.send(spawnLine(
        "s",
        {"/bin/sh", "-mc", "printf '\\033]2;my title\\007ready'; (cd /etc && exec sleep 100); :"},
        d.path()));
    ASSERT_TRUE(h.out.msg("spawned", "s"));
    ASSERT_TRUE(h.dataUntil("s", [](auto& s) { return s.find("ready") != s.npos; }));
    auto cwds = [&](const std::string& id) {
        return reply(h, "cwds\t" + id, id)["s"].get<std::string>();
    };
    EXPECT_EQ(cwds("C1"), d.path()) << "the base answer names the session's own child";
    reply(h, "features\tG\tscreen,richlist", "G");
    EXPECT_TRUE(th::eventually([&] { return cwds("C2") == "/etc"; }));
    // The title comes from the screen model, which parses apart from the host.
    json l;
    EXPECT_TRUE(th::eventually([&] {
        l = reply(h, "list\tL", "L")["sessions"]["s"];
        return l["title"] == "my title";
    })) << l.dump();
    EXPECT_EQ(l["foreground"]["name"], "sleep");
}

// A second front end follows a session that another owns: it sees the same
// output (from a replay or a screen), may type into it, and hears its exit;
// the owner stays the owner and notices nothing.
TEST(Features, AFollowerSeesTheOwnersSessionAndMayType) {
    serviceFolder svc;
    ASSERT_EQ(reply(svc.relay, "list\tL", "L")["mode"], "service");
    auto owner = member(svc.data);
    auto watcher = member(svc.data);
    owner->send(spawnLine(
        "s", {"/bin/sh", "-c", "echo first; while read l; do echo \"got $l\"; done; exit 4"}));
    ASSERT_TRUE(owner->out.msg("spawned", "s"));
    auto dataOf = [](th::conn& c, const std::string& want, th::ms wait = 5000ms) {
        std::string got;
        auto l = c.out.until(
            [&](const std::string& l) {
                auto f = th::split(l);
                if (f[0] == "data" && f[1] == "s") got += th::unb64(f[2]);
                return got.find(want) != std::string::npos;
            },
            th::slack(wait));
        return l.has_value();
    };
    ASSERT_TRUE(dataOf(*owner, "first"));

    watcher->send("follow\ts\t\t0");
    auto following = watcher->out.msg("following", "s", th::slack(5000ms));
    ASSERT_TRUE(following);
    EXPECT_EQ(th::split(*following)[4], "0");
    EXPECT_TRUE(dataOf(*watcher, "first")) << "the replay";
    owner->send("write\ts\t" + th::b64("from-owner\n"));
    EXPECT_TRUE(dataOf(*watcher, "got from-owner"));
    EXPECT_TRUE(dataOf(*owner, "got from-owner"));
    watcher->send("write\ts\t" + th::b64("from-watcher\n"));
    EXPECT_TRUE(dataOf(*owner, "got from-watcher"));
    EXPECT_TRUE(dataOf(*watcher, "got from-watcher"));

    // By screen: the repaint, then live output.
    watcher->send("follow\ts\t\t0\tscreen\t0");
    ASSERT_TRUE(watcher->out.msg("following", "s", th::slack(5000ms)));
    auto screen = watcher->out.msg("screen", "s", th::slack(5000ms));
    ASSERT_TRUE(screen);
    EXPECT_NE(th::unb64(th::split(*screen)[4]).find("got from-watcher"), std::string::npos);
    owner->send("write\ts\t" + th::b64("again\n"));
    EXPECT_TRUE(dataOf(*watcher, "got again"));

    // Unfollowed: nothing more; followed again: the exit reaches both.
    watcher->send("unfollow\ts");
    watcher->send("init\tI");
    ASSERT_TRUE(watcher->out.msg("reply", "I"));
    owner->send("write\ts\t" + th::b64("unseen\n"));
    EXPECT_TRUE(dataOf(*owner, "got unseen"));
    EXPECT_FALSE(dataOf(*watcher, "got unseen", 500ms));
    watcher->send("follow\ts\t\t0");
    ASSERT_TRUE(watcher->out.msg("following", "s", th::slack(5000ms)));
    owner->send("write\ts\t" + th::b64("\x04"));
    EXPECT_EQ(watcher->out.msg("exit", "s", th::slack(5000ms)).value_or(""), "exit\ts\t4");
    EXPECT_EQ(owner->out.msg("exit", "s", th::slack(5000ms)).value_or(""), "exit\ts\t4");
    for (auto& l : owner->out.skipped)
        EXPECT_NE(th::split(l)[0], "detached") << "the owner stays the owner";
}

// A follower hears when the session it follows is gone without an exit:
// killed, or replaced by a new session of its id. The owner hears nothing.
TEST(Features, AFollowerHearsOfAKillAndOfAReplacement) {
    serviceFolder svc;
    ASSERT_EQ(reply(svc.relay, "list\tL", "L")["mode"], "service");
    auto owner = member(svc.data);
    auto watcher = member(svc.data);
    for (const char* how : {"killed", "replaced"}) {
        SCOPED_TRACE(how);
        owner->send(spawnLine("s", {"sleep", "1000"}));
        ASSERT_TRUE(owner->out.msg("spawned", "s"));
        watcher->send("follow\ts\t\t0");
        ASSERT_TRUE(watcher->out.msg("following", "s", th::slack(5000ms)));
        owner->send(std::string(how) == "killed" ? "kill\ts" : spawnLine("s", {"sleep", "1000"}));
        EXPECT_TRUE(watcher->out.msg("detached", "s", th::slack(5000ms)));
        owner->send("init\tI");
        ASSERT_TRUE(owner->out.msg("reply", "I"));
        for (auto& l : owner->out.skipped)
            EXPECT_NE(th::split(l)[0], "detached");
        owner->out.skipped.clear();
        owner->send("kill\ts");
    }
}

}  // namespace
