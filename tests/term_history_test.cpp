// A session's history in the outer terminal's own scrollback: written once
// on attach, never again by a client that comes back to the same terminal,
// only the history made meanwhile; a repaint leaves nothing there.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "term_tmux.h"

namespace {

using namespace std::chrono_literals;
using tt::clientRun;

bool promptAfter(const std::string& screen, const std::string& last) {
    return screen.find(last + "\ninner$") != std::string::npos;
}

// Whether one of the screen's rows is text (not just a line that holds it).
auto rowIs(const std::string& text) {
    return [text](const std::string& screen) { return tt::linesEqual(screen, text) > 0; };
}

TEST(TermHistory, GoesIntoTheScrollbackOnceThroughDetachesAndNewTerminals) {
    tt::dataDir d;
    tt::outer t(d);
    t.tmux({"set", "-g", "history-limit", "100000"});
    clientRun first(t, d, "new hist");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("seq 1 500");
    ASSERT_TRUE(t.waitUntil([](const std::string& s) { return promptAfter(s, "500"); }))
        << t.screen();
    EXPECT_EQ(tt::linesEqual(t.history(), "250"), 1);
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    // Back in the same terminal: nothing new, nothing written again.
    // The terminal still shows the session's last screen: the attach has
    // painted once the client's own lines are gone.
    clientRun again(t, d, "a hist");
    ASSERT_TRUE(t.waitUntil([](const std::string& s) {
        return promptAfter(s, "500") && s.find("[detached from hist]") == std::string::npos;
    })) << t.screen();
    EXPECT_EQ(tt::linesEqual(t.history(), "250"), 1) << t.history();
    // Output made while detached: only that goes up, once.
    std::string done = d.file("more.done");
    t.line("(sleep 1; seq 1001 1100; touch " + done + ") &");
    t.detachKey();
    ASSERT_TRUE(t.waitFor(again.status(0))) << t.screen();
    ASSERT_TRUE(th::eventually([&] { return ::access(done.c_str(), F_OK) == 0; }, 10000ms));
    clientRun third(t, d, "a hist");
    ASSERT_TRUE(t.waitUntil(rowIs("1100"))) << t.screen();
    // (The rows the session showed at the detach are on the terminal's
    // screen: they go up with it, as its screen is not history.)
    std::string h = t.history();
    for (auto line : {"250", "1050"})
        EXPECT_EQ(tt::linesEqual(h, line), 1) << line << " in\n" << h;
    t.detachKey();
    ASSERT_TRUE(t.waitFor(third.status(0))) << t.screen();

    // Each new terminal gets the history asked for, once (a unique prefix
    // names the session).
    struct fresh {
        std::string args, line;
        int count;
    };
    const std::vector<fresh> cases = {
        {"a hist", "250", 1},
        {"a hist", "1", 1},
        {"a --history 0 hist", "250", 0},
        {"a --history 0 hist", "1099", 1},
        {"a --history 100 hi", "250", 0},
        {"a --history 100 hist", "1050", 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args + ": " + c.line);
        std::string w = t.newWindow();
        clientRun r(t, d, c.args, w);
        ASSERT_TRUE(t.waitUntil(rowIs("1100"), 10000ms, w)) << t.screen(w);
        EXPECT_EQ(tt::linesEqual(t.history(w) + t.screen(w), c.line), c.count)
            << t.history(w) << t.screen(w);
        t.detachKey(w);
        ASSERT_TRUE(t.waitFor(r.status(0), 10000ms, w)) << t.screen(w);
    }
    tt::ostrel(d.path(), {"quit", "-y"});
}

// The uid of "nobody" when this test may hand files to another user (root only).
std::optional<uid_t> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    passwd* p = ::getpwnam("nobody");
    if (!p) return std::nullopt;
    return p->pw_uid;
}

// A folder's own entry and every entry in it: kind, mode, owner, size and
// modification time, links not followed; empty when it is gone.
std::string folderState(const std::string& folder) {
    auto one = [](const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return std::string("gone");
        return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    };
    std::vector<std::string> rows{one(folder)};
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                rows.push_back(std::string(e->d_name) + ": " + one(folder + "/" + e->d_name));
        ::closedir(d);
    }
    std::sort(rows.begin() + 1, rows.end());
    std::string out;
    for (auto& r : rows)
        out += r + "\n";
    return out;
}

// The peak resident memory of a process, in KiB.
long peakKiB(pid_t pid) {
    auto s = th::readFileText("/proc/" + std::to_string(pid) + "/status");
    auto at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 6));
}

// A record in the seen folder that is not one this client wrote and left
// there itself is not used, and the client writes its own record only into
// a folder of its own, by a new file renamed into place: it never blocks on
// what stands there, never writes through a link, never writes into a folder
// someone else may change, and never takes a size or a screen beyond what it
// could have written.
TEST(TermHistory, SeenRecordsThatTheClientDidNotWriteAreNotUsed) {
    tt::dataDir d;
    tt::outer t(d);
    t.tmux({"set", "-g", "history-limit", "100000"});
    clientRun first(t, d, "new seen");
    ASSERT_TRUE(t.waitFor("inner$", 15000ms)) << t.screen();
    t.line("seq 1 300");
    ASSERT_TRUE(t.waitUntil([](const std::string& s) { return promptAfter(s, "300"); }))
        << t.screen();
    t.detachKey();
    ASSERT_TRUE(t.waitFor(first.status(0))) << t.screen();

    // The record this terminal left: the only file in the seen folder.
    const std::string folder = d.path() + "/seen";
    std::string name;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.') name = e->d_name;
        ::closedir(dir);
    }
    ASSERT_FALSE(name.empty()) << folderState(folder);
    const std::string record = folder + "/" + name;
    const std::string good = th::readFileText(record);
    const std::string head = good.substr(0, good.find('\n'));
    const std::string gen = head.substr(0, head.find('\t'));
    auto fields = th::split(head);
    ASSERT_EQ(fields.size(), 4u) << head;
    const std::string screen = good.substr(head.size() + 1);
    const std::string elsewhere = d.file("elsewhere"), otherFolder = d.file("seen-elsewhere");
    auto withHead = [&](const std::string& offset, const std::string& cols,
                        const std::string& rows) {
        return gen + "\t" + offset + "\t" + cols + "\t" + rows + "\n" + screen;
    };
    // A file put in place the way a client writes one, an hour old, so a
    // rewrite shows in its time.
    auto put = [](const std::string& path, const std::string& text) {
        th::writeFileText(path, text);
        ::chmod(path.c_str(), 0600);
        timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
    };
    const std::string floodEnd = "flooddone";
    auto other = otherUser();
    uid_t nobody = other.value_or(0);

    enum class after { rewritten, untouched };
    struct row {
        const char* what;
        std::function<void()> plant;  // from a folder holding the good record
        bool used;                    // the record is followed (no history again)
        after then;
        bool needsOtherUser = false;
        bool flood = false;  // the session writes a flood meanwhile
    };
    const std::vector<row> rows = {
        {"the record as the client left it", [] {}, true, after::rewritten},
        {"cols 0", [&] { put(record, withHead(fields[1], "0", fields[3])); }, false,
         after::rewritten},
        {"cols -80", [&] { put(record, withHead(fields[1], "-80", fields[3])); }, false,
         after::rewritten},
        {"cols 1001", [&] { put(record, withHead(fields[1], "1001", fields[3])); }, false,
         after::rewritten},
        {"offset -1", [&] { put(record, withHead("-1", fields[2], fields[3])); }, false,
         after::rewritten},
        {"offset beyond 64 bits",
         [&] { put(record, withHead("99999999999999999999", fields[2], fields[3])); }, false,
         after::rewritten},
        {"a screen of 40 MiB", [&] { put(record, head + "\n" + std::string(40u << 20, 'x')); },
         false, after::rewritten},
        {"a FIFO",
         [&] {
             ::unlink(record.c_str());
             ::mkfifo(record.c_str(), 0600);
         },
         false, after::rewritten},
        {"a link to a good record",
         [&] {
             put(elsewhere, good);
             ::unlink(record.c_str());
             ::symlink(elsewhere.c_str(), record.c_str());
         },
         false, after::rewritten},
        {"a group-writable record", [&] { ::chmod(record.c_str(), 0620); }, false,
         after::rewritten},
        {"an other-writable record", [&] { ::chmod(record.c_str(), 0602); }, false,
         after::rewritten},
        {"a record of another user", [&] { (void)::lchown(record.c_str(), nobody, -1); }, false,
         after::rewritten, true},
        {"a group-writable folder", [&] { ::chmod(folder.c_str(), 0770); }, false,
         after::untouched},
        {"a folder of another user", [&] { (void)::lchown(folder.c_str(), nobody, -1); }, false,
         after::untouched, true},
        {"a link to a folder with a good record",
         [&] {
             ::rename(folder.c_str(), otherFolder.c_str());
             ::symlink(otherFolder.c_str(), folder.c_str());
         },
         false, after::untouched},
        // Last, as its output moves the session on from the record: 20,000
        // coloured lines, 9 bytes each, which a record from the start would
        // have the client replay into a model that keeps as many lines as
        // it has rows, 1,000 cells each.
        {"rows 2147483647 from the start",
         [&] {
             tt::ostrel(d.path(), {"send", "seen", "-l",
                                   "yes \"$(printf '\\033[41m\\033[K')\" | head -n 20000; "
                                   "printf '\\033[0mflood%sdone\\n' ''",
                                   "\r"});
             ASSERT_TRUE(th::eventually(
                 [&] {
                     auto shown = tt::ostrel(d.path(), {"show", "seen"}).out;
                     return promptAfter(shown, floodEnd);
                 },
                 th::slack(10000ms)));
             put(record, withHead("0", "1000", "2147483647"));
         },
         false, after::rewritten, false, true},
    };
    long plainKiB = 0;
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needsOtherUser && !other) continue;  // only root may hand a file to another user
        for (auto& p : {folder, otherFolder, elsewhere})
            std::filesystem::remove_all(p);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        put(record, good);
        r.plant();
        std::string planted = folderState(folder) + folderState(otherFolder);
        time_t start = ::time(nullptr);

        t.tmux({"clear-history"});
        clientRun again(t, d, "a seen");
        // Attached, in a bounded time: nothing the record is makes the client wait.
        std::string last = r.flood ? floodEnd : "300";
        ASSERT_TRUE(t.waitUntil([&](const std::string& s) {
            return promptAfter(s, last) && s.find("[detached from seen]") == std::string::npos;
        })) << t.screen();
        // A followed record puts no history up again; one refused puts it all.
        if (!r.flood) {
            EXPECT_EQ(tt::linesEqual(t.history(), "150"), r.used ? 0 : 1) << t.history();
        }
        long kib = peakKiB(tt::clientPid(t));
        t.detachKey();
        ASSERT_TRUE(t.waitFor(again.status(0))) << t.screen();

        if (plainKiB == 0) plainKiB = kib;
        // What a record asks for costs nothing beyond an ordinary attach.
        EXPECT_LT(kib, plainKiB + 16 * 1024) << "peak " << kib << " KiB against " << plainKiB;
        if (r.then == after::untouched) {
            EXPECT_EQ(folderState(folder) + folderState(otherFolder), planted);
        } else {
            // A fresh record of this user's own stands in place of what was there.
            struct stat st;
            ASSERT_EQ(::lstat(record.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_GE(st.st_mtim.tv_sec, start - 1);
            std::string now = th::readFileText(record);
            if (!r.flood) {
                EXPECT_EQ(now.substr(0, now.find('\n')), head);
            }
            EXPECT_EQ(folderState(folder).find(".tmp"), std::string::npos) << folderState(folder);
        }
        // A linked file is never written through.
        if (::access(elsewhere.c_str(), F_OK) == 0) {
            EXPECT_EQ(th::readFileText(elsewhere), good);
        }
    }
    tt::ostrel(d.path(), {"quit", "-y"});
}

}  // namespace
