/*
 * Carries a running service over to a new program in the same process. upgradeCheck opens the
 * candidate and lets it answer a check; upgradeExec then writes the state to an unnamed file and
 * executes that same opened file. The process that comes out of the exec finds the state by its
 * descriptor number and reads it back with upgradeReadState. The order matters: the descriptor to
 * execute comes from a check that passed.
 */
#include "upgrade.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fallback.h"
#include "json.h"
#include "net.h"
#include "proc.h"
#include "program.h"
#include "steps.h"
#include "system.h"

namespace {

using namespace std::chrono_literals;

// For the new program to answer its check: one line, at once.
constexpr auto checkLimit = 5s;
// Bounds what a wrong program can print before the check gives up on it.
constexpr size_t checkOutputLimit = 4096;

// An anonymous file holding the state, read from its start; none on failure.
// The rings' bytes go from where they are straight into the file.
std::optional<fd> stateFile(const hostState& st) {
#if OSTREL_HAS_MEMFD
    // Close-on-exec from the start: only upgradeExec lets this descriptor through, and only for
    // its own exec.
    fd f(::memfd_create("ostrel-state", MFD_CLOEXEC));
#else
    std::string path = pathJoin(pathJoin(st.dataDir, "host"), "state." + hexOf(randomBytes(6)));
    // O_EXCL makes a name already in use an error, so the state never goes into an existing file.
    fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The name goes at once; the file lives on only as long as a descriptor to it is open.
    if (f.valid()) ::unlink(path.c_str());
#endif
    if (!f.valid()) return std::nullopt;
    bool ok = true;
    // After one failed write, ok stays false and the later pieces are passed over.
    encodeState(st, [&](std::string_view piece) { ok = ok && writeAll(f.get(), piece); });
    // Writing left the offset at the end, and the offset crosses the exec with the descriptor.
    if (!ok || ::lseek(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
    return f;
}

}  // namespace

// For example, true with "b1" and 10 gives {"ok":true,"build":"b1","pid":N,"stateBytes":10}; a
// failure has only ok and reason.
std::string upgradeAnswer(bool ok, const std::string& text, size_t stateBytes) {
    std::string out = ok ? R"({"ok":true,"build":)" : R"({"ok":false,"reason":)";
    out += jsonQuote(text);
    if (ok)
        out += ",\"pid\":" + std::to_string(::getpid()) +
               ",\"stateBytes\":" + std::to_string(stateBytes);
    return out + "}";
}

std::string upgradeCheck(const std::string& program, fd& file) {
    auto opened = openProgram(program);
    if (!opened.refusal.empty()) return opened.refusal;
    // Runs the opened file, not the path, so a file put at that path later cannot take the place
    // of the one checked.
    auto out = runProgramFd(opened.file, program, {"--check-upgrade", std::to_string(stateFormat)},
                            checkLimit, checkOutputLimit);
    if (!out.started) return program + " could not be started";
    if (out.tooMuch)
        return program + " printed more than " + std::to_string(checkOutputLimit) +
               " bytes in its check";
    if (out.tooSlow)
        return program + " did not answer its check within " +
               std::to_string(std::chrono::seconds(checkLimit).count()) + " s";
    // rfind at position 0 is a prefix test: the output must begin with these words.
    if (!out.ok || out.out.rfind("ostrel-host state ", 0) != 0)
        return program + " does not take over this service (state format " +
               std::to_string(stateFormat) + ")";
    // Handed over only on success; after a refusal the caller's file is as it was.
    file = std::move(opened.file);
    return "";
}

// A descriptor whose flags cannot be read, such as a closed one, is passed over; its other flags
// are kept.
void keepAcrossExec(const std::vector<int>& fds, bool keep) {
    for (int f : fds) {
        int fl = ::fcntl(f, F_GETFD);
        if (fl >= 0) ::fcntl(f, F_SETFD, keep ? fl & ~FD_CLOEXEC : fl | FD_CLOEXEC);
    }
}

std::string upgradeExec(const std::string& program, const fd& file, const hostState& st,
                        std::vector<int> keep, int self) {
    auto state = stateFile(st);
    if (!state) return std::string("cannot write the state: ") + std::strerror(errno);
    keep.push_back(state->get());
    // Descriptors keep their numbers across an exec, so plain numbers are enough to name them.
    std::vector<std::string> argv{
        program,      "--daemon",          st.dataDir, "--restore", std::to_string(state->get()),
        "--fallback", std::to_string(self)};
    auto av = cstrings(argv);
    keepAcrossExec(keep, true);
    execProgramFd(file.get(), av.data());
    // Saved first, since the fcntl calls below may overwrite errno.
    int e = errno;
    keepAcrossExec(keep, false);
    return program + ": " + std::strerror(e);
}

std::optional<hostState> upgradeReadState(int stateFd, std::string& why, size_t& bytes) {
    struct stat fs {};
    // A failed fstat counts as size 0, which takes the same way out as an empty file: mmap refuses
    // a length of 0.
    bytes = ::fstat(stateFd, &fs) == 0 ? size_t(fs.st_size) : 0;
    void* map = bytes ? ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, stateFd, 0) : MAP_FAILED;
    why = "the state cannot be read";
    if (map == MAP_FAILED) return std::nullopt;
    std::string_view text(static_cast<const char*>(map), bytes);
    // The step may change the view text, so the unmapping below uses map and bytes instead.
    if (fallbackArmed()) upgradeStepReached(upgradeStep::reading, &text);
    auto st = decodeState(text, why);
    ::munmap(map, bytes);
    return st;
}
