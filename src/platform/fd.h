// Descriptors, errors as values, whole-file helpers and random bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// A failure: what was attempted and the errno it gave (0 when call is the whole text).
struct sysErr {
    std::string call;
    int code = 0;
    // "call: description" in the system's own wording, or just call when code is 0.
    std::string text() const;
};

// Either a value or the system error that prevented it.
template <typename T>
class [[nodiscard]] result {
  public:
    result(T v) : v_(std::move(v)) {}
    result(sysErr e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const sysErr& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, sysErr> v_;
};

// errno of the last call, as an error value.
sysErr lastErr(std::string call);
// The system's description of an errno value (thread-safe).
std::string errText(int code);

// An owned descriptor: move-only, -1 when empty, closed once by its destructor.
class fd {
  public:
    fd() = default;
    explicit fd(int n) : n_(n) {}
    fd(fd&& o) noexcept : n_(std::exchange(o.n_, -1)) {}
    fd& operator=(fd&& o) noexcept;
    fd(const fd&) = delete;
    fd& operator=(const fd&) = delete;
    ~fd() { reset(); }

    int get() const { return n_; }
    bool valid() const { return n_ >= 0; }
    int release() { return std::exchange(n_, -1); }
    // Closes the descriptor now; close is never retried.
    void reset();

  private:
    int n_ = -1;
};

// Reads up to n bytes, retrying on EINTR. 0 means end of input.
ssize_t readSome(int f, void* buf, size_t n);
// Writes all n bytes over as many partial writes as it takes, retrying on EINTR.
bool writeAll(int f, const void* buf, size_t n);
inline bool writeAll(int f, std::string_view s) {
    return writeAll(f, s.data(), s.size());
}

// A pipe whose both ends are close-on-exec.
result<std::pair<fd, fd>> makePipe();
// openat(2) with O_CLOEXEC always added: path in the folder open as at, or
// as a path of its own with AT_FDCWD.
result<fd> openFileAt(int at, const std::string& path, int flags, mode_t mode = 0);
inline result<fd> openFile(const std::string& path, int flags, mode_t mode = 0) {
    return openFileAt(AT_FDCWD, path, flags, mode);
}
// What openOwned accepts.
enum class ownedKind { file, folder };
// Opens path (in the folder open as at, or AT_FDCWD) for reading, never
// following a link at its last step nor blocking on a FIFO, and keeps it only
// when it is a regular file (or a folder) of this user with none of the mode
// bits in denied: anything else may have been put there, or may be changed,
// by someone else. The checks are made on the open descriptor, so the entry
// cannot be swapped between them and its use.
result<fd> openOwned(int at, const std::string& path, ownedKind kind, mode_t denied);
// The rest of the file open as f, or none when it cannot be read or holds
// more than largest bytes (a regular file that large is refused unread).
std::optional<std::string> readBounded(int f, size_t largest);
// The whole content of a file.
result<std::string> readFile(const std::string& path);
// Writes data to a fresh temporary file (tmpPath, or path + ".tmp"; both in
// the folder open as at, or AT_FDCWD) created with mode and, if given, the
// modification and access time mtime; then renames it over path, so readers
// see the old file or the whole new one, and whatever stood at path (a link,
// a FIFO) is replaced, never written through.
result<bool> writeFileReplaceAt(int at, const std::string& path, std::string_view data, mode_t mode,
                                const std::string& tmpPath = "",
                                std::optional<timespec> mtime = std::nullopt);
inline result<bool> writeFileReplace(const std::string& path, std::string_view data, mode_t mode,
                                     const std::string& tmpPath = "",
                                     std::optional<timespec> mtime = std::nullopt) {
    return writeFileReplaceAt(AT_FDCWD, path, data, mode, tmpPath, mtime);
}

// a and b joined by one slash (b alone when a is empty); nothing is cleaned.
std::string pathJoin(std::string_view a, std::string_view b);

// Raises this process's soft limit on open descriptors to its hard limit.
void raiseDescriptorLimit();

// The modification time of a status record, to the nanosecond.
timespec mtimeOf(const struct stat& st);

// n bytes from the system's cryptographically strong source.
std::string randomBytes(size_t n);
// Lower-case hexadecimal form of bytes, high digit first.
std::string hexOf(std::string_view bytes);
