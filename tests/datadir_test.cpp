// The data directory when someone else may have written to it: the folder the
// service is started from, the copy that is started, the discovery file and
// the lock file. Relays and services are the real binary; the cases that need
// a file of another user run only as root (they hand the file to "nobody").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "harness.h"
#include "json.h"
#include "testkit/discovery.h"
#include "testkit/standin.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The uid of "nobody" when this test may hand files to another user (root only).
std::optional<uid_t> otherUser() {
    if (::geteuid() != 0) return std::nullopt;
    passwd* p = ::getpwnam("nobody");
    if (!p) return std::nullopt;
    return p->pw_uid;
}

struct statInfo {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;
    uid_t uid = 0;
};

// The entry itself, a link not followed.
statInfo entry(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid};
}

// A data folder (mode 0700) whose services, whoever started them, end with it.
struct dataDir {
    th::tempDir t;
    std::string path = t / "data";
    std::string host = path + "/host";
    std::string copy = host + "/ostrel-p2";
    dataDir() { ::mkdir(path.c_str(), 0700); }
    ~dataDir() {
        kit::killServicesOf(path);
        th::eventually([&] { return kit::servicesOf(path).empty(); });
    }
};

// The "mode" that a relay's answer to "list" reports, or "" when none came.
std::string listMode(th::host& relay) {
    relay.send("list\tL");
    // The first command waits for a copy of the program and a service to start.
    auto l = relay.out.msg("reply", "L", th::slack(10000ms));
    if (!l) return "";
    auto f = th::split(*l);
    auto j = jsonParse(th::unb64(f.size() > 2 ? f[2] : ""));
    return j && j->contains("mode") ? (*j)["mode"].get<std::string>() : "";
}

// A program that is not the host: a script that leaves a mark and then runs
// the real binary, padded to the binary's size and given its modification
// time, so only its kind, owner or mode tells it from a current copy.
void writeImpostor(const std::string& path, const std::string& mark) {
    struct stat bin;
    ASSERT_EQ(::stat(th::hostBin().c_str(), &bin), 0);
    std::string script = "#!/bin/sh\ntouch " + mark + "\nexec " + th::hostBin() + " \"$@\"\n#";
    script.resize(size_t(bin.st_size), 'x');
    th::writeFileText(path, script);
    ::chmod(path.c_str(), 0755);
    timespec t[2] = {bin.st_mtim, bin.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(DataDir, OwnHostFolderIsTightenedTo0700BeforeALaunch) {
    for (mode_t mode : {0777, 0775, 0755, 0711, 0700}) {
        SCOPED_TRACE(testing::Message() << "mode 0" << std::oct << mode);
        dataDir d;
        ASSERT_EQ(::mkdir(d.host.c_str(), 0700), 0);
        ::chmod(d.host.c_str(), mode);
        th::host relay({"--data", d.path});
        EXPECT_EQ(listMode(relay), "service");
        EXPECT_EQ(entry(d.host).mode, 0700u);
        auto copy = entry(d.copy);
        EXPECT_EQ(copy.type, S_IFREG);
        EXPECT_EQ(copy.mode, 0755u);
    }
}

TEST(DataDir, HostFolderThatIsALinkOrAnotherUsersIsNotLaunchedFrom) {
    struct folderCase {
        const char* name;
        bool needsOtherUser;
    };
    const folderCase cases[] = {{"a link to a folder of the user", false},
                                {"a folder of another user", true}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = otherUser();
        if (c.needsOtherUser && !other) continue;
        dataDir d;
        std::string target = d.host;
        if (!c.needsOtherUser) {
            target = d.t / "elsewhere";
            ASSERT_EQ(::mkdir(target.c_str(), 0777), 0);
            ::chmod(target.c_str(), 0777);
            ASSERT_EQ(::symlink(target.c_str(), d.host.c_str()), 0);
        } else {
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
            ASSERT_EQ(::chown(target.c_str(), *other, gid_t(-1)), 0);
        }
        // The relay serves the front end itself, and nothing is written there.
        th::host relay({"--data", d.path});
        EXPECT_EQ(listMode(relay), "local");
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(entry(target).mode, c.needsOtherUser ? 0755u : 0777u);
        EXPECT_TRUE(kit::servicesOf(d.path).empty());
    }
}

TEST(DataDir, CopyThatIsNotAnOwnRegularFileIsReplacedAndNeverStarted) {
    enum kind { linkToOther, writableByOthers, ownedByOther };
    struct copyCase {
        const char* name;
        kind k;
    };
    const copyCase cases[] = {{"a link to another program", linkToOther},
                              {"an own file that others may write", writableByOthers},
                              {"a file of another user", ownedByOther}};
    std::string binary = th::readFileText(th::hostBin());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = otherUser();
        if (c.k == ownedByOther && !other) continue;
        dataDir d;
        ASSERT_EQ(::mkdir(d.host.c_str(), 0700), 0);
        std::string mark = d.t / "impostor-ran", impostor = d.t / "impostor";
        if (c.k == linkToOther) {
            writeImpostor(impostor, mark);
            ASSERT_EQ(::symlink(impostor.c_str(), d.copy.c_str()), 0);
        } else {
            writeImpostor(d.copy, mark);
            if (c.k == writableByOthers) ::chmod(d.copy.c_str(), 0777);
            if (c.k == ownedByOther) {
                ASSERT_EQ(::chown(d.copy.c_str(), *other, gid_t(-1)), 0);
            }
        }
        std::string impostorText = th::readFileText(c.k == linkToOther ? impostor : d.copy);

        th::host relay({"--data", d.path});
        EXPECT_EQ(listMode(relay), "service");
        EXPECT_FALSE(fs::exists(mark)) << "the other program was started";
        auto copy = entry(d.copy);
        EXPECT_EQ(copy.type, S_IFREG);
        EXPECT_EQ(copy.uid, ::geteuid());
        EXPECT_EQ(copy.mode, 0755u);
        EXPECT_TRUE(th::readFileText(d.copy) == binary);
        if (c.k == linkToOther) {
            EXPECT_TRUE(th::readFileText(impostor) == impostorText) << "written through the link";
        }
    }
}

TEST(DataDir, DiscoveryFileIsReadOnlyWhenOwnAndPrivate) {
    enum kind { plain, linked, ownedByOther };
    struct fileCase {
        const char* name;
        kind k;
        mode_t mode;
        bool used;
    };
    const fileCase cases[] = {
        {"own, mode 0600", plain, 0600, true},
        {"readable by all", plain, 0644, false},
        {"readable by the group", plain, 0640, false},
        {"readable by others", plain, 0604, false},
        {"writable by the group", plain, 0620, false},
        {"writable by others", plain, 0602, false},
        {"a link to an own private file", linked, 0600, false},
        {"owned by another user", ownedByOther, 0600, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = otherUser();
        if (c.k == ownedByOther && !other) continue;
        dataDir d;
        kit::standIn fake("hello\t1\t2\n");
        std::string file = d.path + "/host.json";
        std::string written = c.k == linked ? d.t / "announcement" : file;
        th::writeFileText(written, fake.announcement("t0k"));
        ::chmod(written.c_str(), c.mode);
        if (c.k == linked) {
            ASSERT_EQ(::symlink(written.c_str(), file.c_str()), 0);
        }
        if (c.k == ownedByOther) {
            ASSERT_EQ(::chown(file.c_str(), *other, gid_t(-1)), 0);
        }

        th::host relay({"--data", d.path});
        if (c.used) {
            // The relay took the announced listener for its service.
            relay.send("list\tL");
            static const std::string build = th::buildOf(th::hostBin());
            EXPECT_TRUE(th::eventually([&] {
                return fake.received() == "hello\tt0k\t2\tbuild=" + build + "\nlist\tL\n";
            })) << fake.received();
        } else {
            // It started a service of its own instead, never asking the listener.
            EXPECT_EQ(listMode(relay), "service");
            EXPECT_EQ(fake.accepted(), 0);
        }
    }
}

TEST(DataDir, LinkAtTheLockFileIsNotFollowed) {
    dataDir d;
    std::string target = d.t / "lock-target";
    ASSERT_EQ(::symlink(target.c_str(), (d.path + "/host.lock").c_str()), 0);
    th::host service({"--daemon", d.path});
    EXPECT_EQ(service.wait(), 0);
    EXPECT_FALSE(entry(target).exists) << "the link's target was created";
    EXPECT_FALSE(entry(d.path + "/host.json").exists);
}

}  // namespace
