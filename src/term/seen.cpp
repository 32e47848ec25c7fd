#include "seen.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "fd.h"
#include "lines.h"

namespace {

constexpr time_t keptFor = 7 * 24 * 3600;

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string folderOf(const std::string& dataDir) {
    return dataDir + "/seen";
}

void removeOld(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return;
    time_t now = ::time(nullptr);
    while (dirent* e = ::readdir(d.get())) {
        struct stat st;
        if (e->d_name[0] == '.' || ::fstatat(dirfd(d.get()), e->d_name, &st, 0) != 0) continue;
        if (now - st.st_mtime > keptFor) (void)::unlinkat(dirfd(d.get()), e->d_name, 0);
    }
}

}  // namespace

std::string seenPath(const std::string& dataDir, const std::string& tag) {
    char name[256];
    if (dataDir.empty() || ::ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) return "";
    pid_t leader = ::tcgetsid(STDOUT_FILENO);
    std::string key = std::string(name) + "\n" + std::to_string(leader) + "\n" + tag;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(key)));
    return folderOf(dataDir) + "/" + hex;
}

std::optional<seenState> loadSeen(const std::string& path) {
    if (path.empty()) return std::nullopt;
    fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f.valid()) return std::nullopt;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = readSome(f.get(), buf, sizeof buf)) > 0 && text.size() < (64u << 20))
        text.append(buf, size_t(n));
    auto nl = text.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    auto f4 = splitTabs(std::string_view(text).substr(0, nl));
    if (f4.size() != 4) return std::nullopt;
    seenState s;
    s.gen = std::string(f4[0]);
    s.offset = parseDecimal(f4[1]);
    s.cols = int(parseDecimal(f4[2]));
    s.rows = int(parseDecimal(f4[3]));
    if (s.gen.empty() || s.offset < 0 || s.cols < 1 || s.rows < 1) return std::nullopt;
    s.screen = text.substr(nl + 1);
    return s;
}

void saveSeen(const std::string& path, const seenState& s) {
    if (path.empty()) return;
    // The folders are made as needed (a client that only uses a relay
    // command may have none here yet), each 0700.
    std::string folder = path.substr(0, path.rfind('/'));
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
        (void)::mkdir(folder.substr(0, at).c_str(), 0700);
    (void)::mkdir(folder.c_str(), 0700);
    removeOld(folder);
    std::string tmp = path + ".tmp";
    fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.valid()) return;
    std::string text = s.gen + "\t" + std::to_string(s.offset) + "\t" + std::to_string(s.cols) +
                       "\t" + std::to_string(s.rows) + "\n" + s.screen;
    if (!writeAll(f.get(), text)) {
        (void)::unlink(tmp.c_str());
        return;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) (void)::unlink(tmp.c_str());
}

void forgetSeen(const std::string& path) {
    if (!path.empty()) (void)::unlink(path.c_str());
}
