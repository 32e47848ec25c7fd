// Files for tests and runs: whole-file reads and writes, and private temporary
// folders that are removed also when a program is interrupted.
#pragma once

#include <string>

namespace kit {

// The content of a file through plain reads, so a /proc file of a process that
// ends meanwhile reads short instead of throwing; empty when it cannot be opened.
std::string readFileText(const std::string& path);
// Replaces the content of a file with text.
void writeFileText(const std::string& path, const std::string& text);

// A fresh folder /tmp/ostrel-TAG-XXXXXX, removed with its content at
// destruction. Should the program end first, however it ends, a guard process
// that outlives it kills every process whose arguments name the folder (a
// service of a data folder in it, a tmux server on a socket in it) and
// removes the folder.
class tempDir {
  public:
    explicit tempDir(const std::string& tag = "test");
    ~tempDir();
    tempDir(const tempDir&) = delete;
    tempDir& operator=(const tempDir&) = delete;
    const std::string& path() const { return path_; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Removes every temporary folder still alive, for a program ending on a signal.
void removeTempDirs();

}  // namespace kit
