/*
 * Wraps the system's descriptor, file and random-byte calls so that interrupted opens, reads and
 * writes are retried and file failures reach the caller as return values. Descriptors travel
 * inside fd, whose destructor closes them on early returns. Files are opened through openFileAt,
 * which openOwned extends with checks on the opened file and writeFileReplaceAt uses for its
 * temporary file; their bytes then move through readSome and writeAll. lastErr captures errno, so
 * it has to run before any cleanup call that could overwrite it.
 */
#include "fd.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.h"
#if OSTREL_HAS_GETRANDOM
#include <sys/random.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::string sysErr::text() const {
    return code == 0 ? call : call + ": " + errText(code);
}

sysErr lastErr(std::string call) {
    return sysErr{std::move(call), errno};
}

std::string errText(int code) {
    char buf[256];
    // The GNU strerror_r returns its text; the POSIX one fills buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(code, buf, sizeof buf);
#else
    if (strerror_r(code, buf, sizeof buf) != 0) return "error " + std::to_string(code);
    return buf;
#endif
}

fd& fd::operator=(fd&& o) noexcept {
    // Without this test a self-move would close the descriptor in reset and leave the object
    // empty.
    if (this != &o) {
        reset();
        n_ = std::exchange(o.n_, -1);
    }
    return *this;
}

void fd::reset() {
    // Never retry close: on EINTR the descriptor may already be gone and its
    // number handed to another file.
    if (n_ >= 0) ::close(std::exchange(n_, -1));
}

ssize_t readSome(int f, void* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(f, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

bool writeAll(int f, const void* buf, size_t n) {
    auto p = static_cast<const char*>(buf);
    while (n > 0) {
        // A failure can come after part of the data is out; errno is left as this call set it,
        // which writeFileReplaceAt reads through lastErr.
        ssize_t r = ::write(f, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += r;
        n -= size_t(r);
    }
    return true;
}

result<std::pair<fd, fd>> makePipe() {
    int p[2];
#if OSTREL_HAS_ATOMIC_CLOEXEC
    // pipe2 sets the flag as it creates the pipe, so a fork and exec on another thread cannot
    // inherit the ends in between.
    if (::pipe2(p, O_CLOEXEC) != 0) return lastErr("pipe");
#else
    if (::pipe(p) != 0) return lastErr("pipe");
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
    return std::pair{fd(p[0]), fd(p[1])};
}

result<fd> openFileAt(int at, const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int n = ::openat(at, path.c_str(), flags | O_CLOEXEC, mode);
        if (n >= 0) return fd(n);
        if (errno != EINTR) return lastErr("open " + path);
    }
}

result<fd> openOwned(int at, const std::string& path, ownedKind kind, mode_t denied) {
    bool folder = kind == ownedKind::folder;
    auto f = openFileAt(at, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (!f) return f.error();
    struct stat st;
    if (::fstat(f->get(), &st) != 0) return lastErr("stat " + path);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return sysErr{path + (folder ? " is not a folder" : " is not a regular file"), 0};
    // Code 0 makes text() give the sentence alone, since no system call failed here.
    if (st.st_uid != ::geteuid()) return sysErr{path + " belongs to another user", 0};
    // With denied 022, mode 0644 passes (no common bit), while 0664 shares 020 and is refused.
    if ((st.st_mode & denied) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return sysErr{path + " may be used by others (mode " + mode + ")", 0};
    }
    // fd cannot be copied; the move empties f, so its destructor does not close the descriptor
    // being returned.
    return std::move(*f);
}

std::optional<std::string> readBounded(int f, size_t largest) {
    // A file that is too large already is refused before anything is read.
    struct stat st;
    if (::fstat(f, &st) != 0 || (S_ISREG(st.st_mode) && uint64_t(st.st_size) > largest))
        return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = readSome(f, buf, sizeof buf);
        // Catches what the size test cannot: pipes, and files that grow while being read. With
        // largest 10 and 8 bytes held, reading 2 more is accepted and 3 more is refused. The test
        // for n < 0 comes first so that the cast never sees a negative.
        if (n < 0 || out.size() + size_t(n) > largest) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

result<std::string> readFile(const std::string& path) {
    auto f = openFile(path, O_RDONLY);
    if (!f) return f.error();
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads to the end without asking for the size, so files that report size 0, as many in
        // /proc do, still come whole.
        ssize_t r = readSome(f->get(), buf, sizeof buf);
        if (r < 0) return lastErr("read " + path);
        if (r == 0) return out;
        out.append(buf, size_t(r));
    }
}

result<bool> writeFileReplaceAt(int at, const std::string& path, std::string_view data, mode_t mode,
                                const std::string& tmpPath, std::optional<timespec> mtime) {
    std::string tmp = tmpPath.empty() ? path + ".tmp" : tmpPath;
    {
        // A fresh file (never a stale one, nor what a planted link points to),
        // with its final mode from the moment it exists.
        ::unlinkat(at, tmp.c_str(), 0);
        // O_EXCL makes this fail if something reappears at tmp after the unlink. The umask can
        // clear bits of mode here, which the fchmod puts back.
        auto f = openFileAt(at, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (!f) return f.error();
        ::fchmod(f->get(), mode);
        if (!writeAll(f->get(), data)) {
            auto e = lastErr("write " + tmp);
            ::unlinkat(at, tmp.c_str(), 0);
            return e;
        }
        // Set after the data, because a later write would move the modification time again.
        if (mtime) {
            timespec times[2] = {*mtime, *mtime};
            (void)::futimens(f->get(), times);
        }
    }
    // The temporary file is closed by now. tmp must be on the same file system as path: a rename
    // across two fails, and path keeps its old content.
    if (::renameat(at, tmp.c_str(), at, path.c_str()) != 0) {
        auto e = lastErr("rename " + tmp);
        ::unlinkat(at, tmp.c_str(), 0);
        return e;
    }
    return true;
}

timespec mtimeOf(const struct stat& st) {
#if defined(__APPLE__)
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
#if OSTREL_HAS_GETRANDOM
    size_t got = 0;
    while (got < n) {
        // One call may give fewer bytes than asked, so got marks where the next one continues.
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Throwing keeps a caller from taking the zero-filled string for random bytes.
            throw std::runtime_error("getrandom failed");
        }
        got += size_t(r);
    }
#else
    arc4random_buf(out.data(), n);
#endif
    return out;
}

std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char matters: a negative char would index before digits. Byte 0xAF gives 10 and 15,
    // so "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string pathJoin(std::string_view a, std::string_view b) {
    std::string out(a);
    // Looks only at the end of a: "x" and "x/" both give "x/y" with "y", but "x" with "/y" gives
    // "x//y".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(b);
    return out;
}

void raiseDescriptorLimit() {
    rlimit rl{};
    // Nothing is reported on failure; the process goes on with the limit it has.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
    rl.rlim_cur = rl.rlim_max;
#if defined(__APPLE__)
    // The system refuses more than OPEN_MAX for an unlimited hard limit.
    if (rl.rlim_cur > OPEN_MAX) rl.rlim_cur = OPEN_MAX;
#endif
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
}
