/*
 * Prepares everything needed to run the previous program again, then does so on a crash, an exit,
 * an uncaught exception, a timeout or an explicit call. Arming stores both descriptors and builds
 * the argument list, whose last entry points at a fixed reason buffer. Each failure path writes
 * its reason there and ends in one exec routine, which does not return. Confirming the takeover
 * undoes the arming.
 */
#include "fallback.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "program.h"

namespace {

// Everything the way back needs, made before any failure: a crash runs it
// from a signal handler, where only async-signal-safe calls may be made.
bool armed = false;
int previousFd = -1;
int stateFd = -1;
std::vector<std::string> args;
std::vector<char*> argv;
char reasonText[512];
char altStack[64 << 10];
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGILL, SIGFPE};
std::terminate_handler earlierTerminate = nullptr;

// Appends text to the reason, cut at its size.
size_t put(size_t at, const char* text) {
    // One byte stays free for the terminator, so at most 511 characters are kept. The returned
    // position lets calls be chained.
    while (*text && at + 1 < sizeof reasonText)
        reasonText[at++] = *text++;
    reasonText[at] = '\0';
    return at;
}

size_t putNumber(size_t at, unsigned v) {
    char digits[12];
    int n = 0;
    // Digits come out lowest first: 20 gives '0', '2' and is reversed below. Testing after the
    // first digit makes 0 print as "0".
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v && n < 11);
    char text[12];
    for (int i = 0; i < n; i++)
        text[i] = digits[n - 1 - i];
    text[n] = '\0';
    return put(at, text);
}

// Runs the previous program; async-signal-safe.
[[noreturn]] void goBack() {
    ::alarm(0);
    // The signal mask survives exec, and a handler runs with its own signal blocked. Without this
    // the previous program would start with that signal blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::lseek(stateFd, 0, SEEK_SET);
    // The descriptor of the program is not needed once it runs.
    ::fcntl(previousFd, F_SETFD, FD_CLOEXEC);
    execProgramFd(previousFd, argv.data());
    ::_exit(127);
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "a segmentation fault";
        case SIGBUS:
            return "a bus error";
        case SIGABRT:
            return "an abort";
        case SIGILL:
            return "an illegal instruction";
        case SIGFPE:
            return "an arithmetic fault";
        default:
            return "a signal";
    }
}

void onFatal(int sig) {
    size_t at = put(0, "the new program stopped on ");
    at = put(at, signalName(sig));
    at = put(at, " (signal ");
    at = putNumber(at, unsigned(sig));
    put(at, ") before it took over");
    goBack();
}

unsigned boundSeconds = 0;

void onAlarm(int) {
    size_t at = put(0, "the new program did not take over within ");
    at = putNumber(at, boundSeconds);
    put(at, " s");
    goBack();
}

void onExit() {
    fallBack("the new program ended before it took over");
}

void onTerminate() {
    fallBack("the new program failed with an unexpected error before it took over");
    // Reached only when not armed, since going back never returns.
    std::abort();
}

void setHandler(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = handler == SIG_DFL ? 0 : SA_ONSTACK;
    ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void armFallback(int previous, int state, const std::string& dir, std::chrono::seconds bound) {
    previousFd = previous;
    stateFd = state;
    args = {"ostrel-host",         "--daemon",         dir, "--restore",
            std::to_string(state), "--upgrade-failed", ""};
    for (auto& a : args)
        argv.push_back(a.data());
    // Replaces the empty placeholder, so a reason written at failure time becomes the argument
    // without allocating.
    argv.back() = reasonText;
    argv.push_back(nullptr);
    boundSeconds = unsigned(bound.count());
    // A crash from running out of stack still finds room for its handler.
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    for (int sig : fatalSignals)
        setHandler(sig, onFatal);
    setHandler(SIGALRM, onAlarm);
    // An exit handler cannot be removed, so it is registered once; after confirmation it finds
    // armed false and does nothing.
    static bool registered = false;
    if (!std::exchange(registered, true)) std::atexit(onExit);
    earlierTerminate = std::set_terminate(onTerminate);
    armed = true;
    ::alarm(boundSeconds);
}

bool fallbackArmed() {
    return armed;
}

void fallBack(const std::string& reason) {
    if (!armed) return;
    put(0, reason.c_str());
    goBack();
}

void confirmTakeover() {
    if (!armed) return;
    armed = false;
    ::alarm(0);
    // The signal handlers do not look at armed, so they must be gone before the descriptors they
    // use are closed.
    for (int sig : fatalSignals)
        setHandler(sig, SIG_DFL);
    setHandler(SIGALRM, SIG_DFL);
    std::set_terminate(earlierTerminate);
    ::close(previousFd);
    ::close(stateFd);
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    ::sigaltstack(&ss, nullptr);
}
