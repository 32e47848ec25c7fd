/*
 * Reads and writes whole files, and keeps a process-wide set of the live temporary folders,
 * guarded by a mutex. Each tempDir enters its path once the folder exists and takes it out after
 * deleting it, so removeTempDirs can find the folders whose destructors have not run.
 */
#include "testkit/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kit {

namespace {

// The temporary folders alive now.
std::mutex tempMu;
std::set<std::string> temps;

}  // namespace

std::string readFileText(const std::string& path) {
    std::string out;
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here, keeping what was read so far.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(f);
    return out;
}

void writeFileText(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

tempDir::tempDir(const std::string& tag) {
    // mkdtemp replaces the X characters in place, so t then holds the real name.
    std::string t = "/tmp/ostrel-" + tag + "-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path_ = t;
    std::lock_guard l(tempMu);
    temps.insert(path_);
}

tempDir::~tempDir() {
    // Deletion failures land in ec and are ignored, as throwing from a destructor would end the
    // program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::lock_guard l(tempMu);
    temps.erase(path_);
}

void removeTempDirs() {
    std::lock_guard l(tempMu);
    for (auto& t : temps) {
        std::error_code ec;
        std::filesystem::remove_all(t, ec);
    }
}

}  // namespace kit
