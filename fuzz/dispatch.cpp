// The command dispatcher on whole lines, as local mode runs them, with the
// answers read back from a pipe: every answer is a well-formed line and no
// command ever escapes as "internal error".
//
// No session may start. PATH and HOME point at an empty folder, so a program
// name without a slash is never found; "spawn" lines whose program name has a
// slash are dropped before they reach the dispatcher (after their fields were
// decoded the dispatcher's way). "procs", "cwds" and "findfile" lines are
// dropped too: they answer from a worker thread once the host's loop runs,
// each would run a tool or search folders, and their parsing has a target of
// its own.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base64.h"
#include "commands.h"
#include "fd.h"
#include "json.h"
#include "lines.h"
#include "loop.h"
#include "output.h"
#include "session.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

fd answers;  // the read end of the pipe the ui writes to
std::unique_ptr<eventLoop> loop;
std::unique_ptr<host> theHost;
frontRef theFrontEnd;
char emptyDir[] = "/tmp/ostrel-fuzz-XXXXXX";

bool startsSession(std::string_view line) {
    auto f = splitTabs(line);
    if (f[0] == "procs" || f[0] == "cwds" || f[0] == "findfile") return true;
    if (f[0] != "spawn" || f.size() < 5) return false;
    auto args = jsonStringList(b64decodeLenient(f[4]));
    return args && !args->empty() && (*args)[0].find('/') != std::string::npos;
}

// Ids are echoed byte for byte, so a carriage return inside the line's fields
// may come back; without one in the line, none may appear.
void checkAnswers(bool echoesCR) {
    uiFlushUntil(*theFrontEnd->out, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    check(!theFrontEnd->out->failed && theFrontEnd->out->queue.empty());
    static const std::set<std::string_view> names = {"reply",    "error",    "spawned", "noattach",
                                                     "detached", "attached", "data",    "exit"};
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(answers.get(), buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    check(out.empty() || out.back() == '\n');
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        std::string_view line(out.data() + start, nl - start);
        start = nl + 1;
        check(echoesCR || line.find('\r') == std::string_view::npos);
        auto f = splitTabs(line);
        check(names.count(f[0]) == 1);
        if (f[0] == "error") check(f.size() == 3 && f[2] != b64encode("internal error"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(::mkdtemp(emptyDir) != nullptr);
    std::atexit([] { ::rmdir(emptyDir); });
    ::setenv("PATH", emptyDir, 1);
    ::setenv("HOME", emptyDir, 1);
    auto pipe = makePipe();
    check(pipe.ok());
    answers = std::move(pipe->first);
    ::fcntl(answers.get(), F_SETFL, O_NONBLOCK);
    auto l = eventLoop::make();
    check(l.ok());
    loop = std::move(*l);
    theHost = std::make_unique<host>(*loop, "");
    theFrontEnd = frontEndOn(makeStdioUI(*loop, pipe->second.release()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Lines as local mode hands them on: split at line feeds, trailing
    // carriage returns removed.
    size_t start = 0;
    while (start < in.size()) {
        size_t nl = in.find('\n', start);
        if (nl == std::string_view::npos) nl = in.size();
        std::string_view line = trimCR(in.substr(start, nl - start));
        start = nl + 1;
        if (!startsSession(line)) handle(*theHost, line, theFrontEnd);
        checkAnswers(line.find('\r') != std::string_view::npos);
    }
    return 0;
}
