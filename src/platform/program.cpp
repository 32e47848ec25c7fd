#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "proc.h"
#include "system.h"

extern char** environ;

namespace {

constexpr int linkLimit = 40;

bool trustedOwner(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// The path's steps, empty ones left out.
std::deque<std::string> stepsOf(std::string_view path) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) out.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Why someone other than this user or root could replace the entry (status
// entry) in the folder (status folder, named shown), or empty when nobody can.
std::string folderRefusal(const struct stat& folder, const struct stat& entry,
                          const std::string& shown, const std::string& entryShown) {
    if (!trustedOwner(folder.st_uid)) return "the folder " + shown + " belongs to another user";
    if ((folder.st_mode & 022) == 0) return "";
    // In a sticky folder only an entry's owner (and the folder's) may rename
    // or remove it.
    if (!(folder.st_mode & S_ISVTX)) return "the folder " + shown + " may be written by others";
    if (!trustedOwner(entry.st_uid))
        return entryShown + " belongs to another user in the shared folder " + shown;
    return "";
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file starts as a compiled program of this system does.
bool nativeProgram(int f) {
    unsigned char m[4] = {};
    if (::pread(f, m, sizeof m, 0) != ssize_t(sizeof m)) return false;
#if defined(__APPLE__)
    uint32_t be = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
    uint32_t le = uint32_t(m[3]) << 24 | uint32_t(m[2]) << 16 | uint32_t(m[1]) << 8 | m[0];
    for (uint32_t magic : {0xfeedfaceu, 0xfeedfacfu, 0xcafebabeu})
        if (be == magic || le == magic) return true;
    return false;
#else
    return m[0] == 0x7f && m[1] == 'E' && m[2] == 'L' && m[3] == 'F';
#endif
}

// Judges the opened program through its descriptor.
std::string programRefusal(int f, const std::string& path) {
    struct stat st;
    if (::fstat(f, &st) != 0) return path + ": " + errText(errno);
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (!trustedOwner(st.st_uid)) return path + " does not belong to this user or root";
    if (st.st_mode & 022) return path + " may be written by others";
    if (!(st.st_mode & 0111)) return path + " is not executable";
    if (!nativeProgram(f))
        return path + " is not a compiled program (a script would be opened again by name)";
    return "";
}

openedProgram refuse(std::string why) {
    return {fd(), std::move(why)};
}

}  // namespace

openedProgram openProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') return refuse("the program must be an absolute path");
    // The folders walked so far, / first, each opened without following a
    // link; ".." goes back one.
    std::vector<std::pair<fd, std::string>> folders;
    folders.emplace_back(fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "/");
    if (!folders.back().first.valid()) return refuse("/: " + errText(errno));
    auto todo = stepsOf(path);
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (folders.size() > 1) folders.pop_back();
            continue;
        }
        auto& [dir, shown] = folders.back();
        std::string entryShown = (shown == "/" ? "" : shown) + "/" + name;
        struct stat ds, es;
        if (::fstat(dir.get(), &ds) != 0) return refuse(shown + ": " + errText(errno));
        if (::fstatat(dir.get(), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0)
            return refuse(entryShown + ": " + errText(errno));
        if (auto why = folderRefusal(ds, es, shown, entryShown); !why.empty()) return refuse(why);
        bool last = todo.empty();
        if (S_ISLNK(es.st_mode)) {
            if (last) return refuse(path + " is a symbolic link");
            if (++links > linkLimit) return refuse(path + ": " + errText(ELOOP));
            std::string target(size_t(es.st_size) + 1, '\0');
            ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
            // A link rewritten since it was looked at is not followed.
            if (n < 0 || size_t(n) != size_t(es.st_size))
                return refuse(entryShown + " changed while it was looked at");
            target.resize(size_t(n));
            auto steps = stepsOf(target);
            todo.insert(todo.begin(), steps.begin(), steps.end());
            if (!target.empty() && target[0] == '/') folders.resize(1);
            continue;
        }
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        fd next(::openat(dir.get(), name.c_str(), flags));
        if (!next.valid()) return refuse(entryShown + ": " + errText(errno));
        struct stat ns;
        if (::fstat(next.get(), &ns) != 0 || !sameFile(ns, es))
            return refuse(entryShown + " changed while it was looked at");
        if (last) {
            if (auto why = programRefusal(next.get(), path); !why.empty()) return refuse(why);
            return {std::move(next), ""};
        }
        folders.emplace_back(std::move(next), entryShown);
    }
    return refuse(path + " is not a regular file");
}

void execProgramFd(int program, char* const* argv) {
#if OSTREL_HAS_FEXECVE
    ::fexecve(program, argv, environ);
#else
    // No exec of a descriptor here: the descriptor's own name in /dev/fd.
    char path[32] = "/dev/fd/";
    char digits[16];
    int n = 0;
    unsigned v = unsigned(program);
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    size_t at = 8;
    while (n > 0)
        path[at++] = digits[--n];
    path[at] = '\0';
    ::fcntl(program, F_SETFD, 0);
    ::execve(path, argv, environ);
    int e = errno;
    ::fcntl(program, F_SETFD, FD_CLOEXEC);
    errno = e;
#endif
}

namespace {
// The descriptor this program was started from, until runningProgram takes it.
fd startDescriptor;
}  // namespace

void takeStartDescriptor() {
#if !OSTREL_HAS_FEXECVE
    // Its name in /dev/fd is all the system kept of how it was started.
    auto path = exePath();
    std::string_view prefix = "/dev/fd/";
    if (!path || path->compare(0, prefix.size(), prefix) != 0) return;
    std::string_view number = std::string_view(*path).substr(prefix.size());
    if (number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
        return;
    int n = 0;
    for (char c : number)
        n = n * 10 + (c - '0');
    struct stat st;
    if (::fstat(n, &st) != 0 || !S_ISREG(st.st_mode)) return;
    ::fcntl(n, F_SETFD, FD_CLOEXEC);
    startDescriptor = fd(n);
#endif
}

result<fd> runningProgram() {
#if OSTREL_HAS_PROC_SELF_EXE
    return openFile("/proc/self/exe", O_RDONLY);
#else
    if (startDescriptor.valid()) return std::move(startDescriptor);
    auto path = exePath();
    if (!path) return sysErr{"the path of this program", ENOENT};
    return openFile(*path, O_RDONLY);
#endif
}

namespace {

struct boundedChild {
    int program;
    int out;
    int nul;
    char* const* argv;
};

// The child of runProgramFd: a process group of its own, so that whatever it
// starts is stopped with it.
childFailure boundedBody(const void* ctx, int&) {
    auto& c = *static_cast<const boundedChild*>(ctx);
    ::setpgid(0, 0);
    if (::dup2(c.nul, 0) < 0 || ::dup2(c.out, 1) < 0 || ::dup2(c.nul, 2) < 0) return {0, errno};
    execProgramFd(c.program, c.argv);
    return {1, errno};
}

}  // namespace

boundedRun runProgramFd(const fd& program, const std::string& name,
                        const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        size_t maxOut) {
    boundedRun res;
    auto nul = openFile("/dev/null", O_RDWR);
    auto pipe = makePipe();
    if (!nul || !pipe) return res;
    auto& [rd, wr] = pipe.value();
    std::vector<std::string> argv{name};
    argv.insert(argv.end(), args.begin(), args.end());
    auto av = cstrings(argv);
    boundedChild ctx{program.get(), wr.get(), nul->get(), av.data()};
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto child = forkChild(boundedBody, &ctx);
    if (!child) return res;
    pid_t pid = child->first;
    wr.reset();
    res.started = !readFailure(child->second);

    auto left = [&] {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
        return int(std::max<int64_t>(ms.count(), 0));
    };
    char buf[4096];
    while (res.started) {
        pollfd p{rd.get(), POLLIN, 0};
        int t = left();
        if (t == 0 || ::poll(&p, 1, t) == 0) {
            res.tooSlow = true;
            break;
        }
        ssize_t n = readSome(rd.get(), buf, sizeof buf);
        if (n <= 0) break;
        if (res.out.size() + size_t(n) > maxOut) {
            res.tooMuch = true;
            break;
        }
        res.out.append(buf, size_t(n));
    }
    rd.reset();
    // Its output ended: it has what is left of the time to exit.
    while (!res.tooMuch && !res.tooSlow && !hasEnded(pid)) {
        if (left() == 0) {
            res.tooSlow = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The group goes, with anything the program left running; the child is
    // still unreaped, so its number cannot have been given to another group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.ok = res.started && !res.tooMuch && !res.tooSlow && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
    return res;
}
