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
#include "screen.h"

namespace {

constexpr time_t keptFor = 7 * 24 * 3600;
// The largest screen a record may hold. A screen of the model's largest size
// with both screens full of styled cells with combining marks takes about
// 16 MB; anything beyond this is no record this client wrote.
constexpr size_t largestScreen = 32u << 20;
// The first line: a generation tag, an offset and a size.
constexpr size_t longestHeader = 128;
constexpr size_t longestGen = 64;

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

// A record's folder, open, and its name there; none when the folder is not
// a folder of this user that nobody else may write: a record read from such
// a folder could be anyone's, and one written into it could be turned
// against its writer, so then no record is read or written at all.
struct place {
    fd folder;
    std::string name;
};
std::optional<place> placeOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) return std::nullopt;
    auto folder = openOwned(AT_FDCWD, path.substr(0, slash), ownedKind::folder, 022);
    if (!folder) return std::nullopt;
    return place{std::move(*folder), path.substr(slash + 1)};
}

void removeOld(int folder) {
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(copy), ::closedir);
    if (!d) {
        ::close(copy);
        return;
    }
    time_t now = ::time(nullptr);
    while (dirent* e = ::readdir(d.get())) {
        struct stat st;
        if (e->d_name[0] == '.' || ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (now - st.st_mtime > keptFor) (void)::unlinkat(folder, e->d_name, 0);
    }
}

// Whether a generation tag is one a host hands out: short, printable, no blanks.
bool plausibleGen(std::string_view gen) {
    if (gen.empty() || gen.size() > longestGen) return false;
    for (unsigned char c : gen)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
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
    auto at = placeOf(path);
    if (!at) return std::nullopt;
    auto f = openOwned(at->folder.get(), at->name, ownedKind::file, 022);
    if (!f) return std::nullopt;
    auto text = readBounded(f->get(), longestHeader + largestScreen);
    if (!text) return std::nullopt;
    auto nl = text->find('\n');
    if (nl == std::string::npos || nl > longestHeader) return std::nullopt;
    auto f4 = splitTabs(std::string_view(*text).substr(0, nl));
    if (f4.size() != 4 || !plausibleGen(f4[0])) return std::nullopt;
    auto offset = decimalOf(f4[1]), cols = decimalOf(f4[2]), rows = decimalOf(f4[3]);
    if (!offset || *offset < 0 || !cols || *cols < 1 || *cols > screenMaxCols || !rows ||
        *rows < 1 || *rows > screenMaxRows || text->size() - nl - 1 > largestScreen)
        return std::nullopt;
    seenState s{std::string(f4[0]), *offset, int(*cols), int(*rows), ""};
    text->erase(0, nl + 1);
    s.screen = std::move(*text);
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
    auto at = placeOf(path);
    if (!at) return;
    removeOld(at->folder.get());
    // A screen too large to be read back leaves no record.
    if (!plausibleGen(s.gen) || s.screen.size() > largestScreen) {
        (void)::unlinkat(at->folder.get(), at->name.c_str(), 0);
        return;
    }
    std::string text = s.gen + "\t" + std::to_string(s.offset) + "\t" + std::to_string(s.cols) +
                       "\t" + std::to_string(s.rows) + "\n" + s.screen;
    // A temporary file of this client's own, so two clients leaving the same
    // terminal's record never write into one file.
    (void)writeFileReplaceAt(at->folder.get(), at->name, text, 0600,
                             at->name + "." + std::to_string(::getpid()) + ".tmp");
}

void forgetSeen(const std::string& path) {
    if (auto at = placeOf(path)) (void)::unlinkat(at->folder.get(), at->name.c_str(), 0);
}
