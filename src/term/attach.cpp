#include "attach.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "base64.h"
#include "fd.h"
#include "json.h"
#include "lines.h"
#include "link.h"
#include "loop.h"
#include "names.h"
#include "net.h"
#include "screen.h"
#include "seen.h"
#include "tty.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

// How often the client asks whether its session still exists: a session
// killed by another client sends no "exit".
constexpr auto checkEvery = 1s;
// The longest the repaint waits for the program to answer the smaller size.
constexpr auto repaintWait = 200ms;
// Keys sent and nothing from the host for this long: the link is shown frozen.
constexpr auto frozenAfter = 3s;
// How long leaving waits for the link to close in order: a frozen link must
// not keep the prompt from coming back.
constexpr auto leaveWait = 150ms;
// Saves the outer terminal's title, to be put back on the way out.
constexpr const char* titlePush = "\x1b[22;0t";

int fail(const std::string& why) {
    std::fprintf(stderr, "ostrel: %s\n", why.c_str());
    return 1;
}

// ---- the attached state ----

// How an attachment ended.
struct ending {
    int status = 0;
    std::string note;   // shown on standard output after the terminal is restored
    std::string error;  // one line on standard error instead
    int signal = 0;     // a signal to die of once everything is put back
};
ending noted(int status, std::string note) {
    return {status, std::move(note), "", 0};
}
ending failed(std::string why) {
    return {1, "", std::move(why), 0};
}

// The delay until a point in time, whole milliseconds rounded up; none when
// it has passed.
std::chrono::milliseconds msUntil(clock_::time_point at) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(at - clock_::now()),
                    std::chrono::milliseconds(0));
}

// The client's side of a session while the terminal is attached to it. It
// runs on an event loop of its own: the terminal's input, the link to the
// host, the relays' standard error and the signals are watched through it,
// each line from the host goes to the handler of its kind, and every wait is
// one of its timers.
class attachment {
  public:
    attachment(const options& o, std::string dataDir, hostLink l, errorPipe& err, bool local,
               std::optional<seenState> seen)
        : o_(o),
          dataDir_(std::move(dataDir)),
          link_(std::move(l)),
          err_(err),
          local_(local),
          model_(windowSize(STDOUT_FILENO).cols, windowSize(STDOUT_FILENO).rows),
          seen_(std::move(seen)) {}
    // Puts the terminal back (if not done yet), then ends the relay.
    ~attachment() { restoreTerminal(); }
    // Puts the terminal's settings back and resets the modes programs left on.
    void restoreTerminal() {
        // What the program set that would outlive it in this terminal goes
        // first (leaving the alternate screen on the way), then the reset.
        if (raw_) raw_->restore(model_.takeBack() + modeReset(false));
    }

    // Creates or attaches, then exchanges bytes until something ends it.
    ending run(bool create);
    // Whether the cursor will be at the start of a line once the terminal
    // is put back.
    bool atLineStart() const { return model_.atLineStart() || model_.alternate(); }
    bool gone() const { return gone_; }
    // What this terminal shows of the session, for a client that comes back
    // to it here; none when the session is gone or nothing was shown yet.
    std::optional<seenState> shown() const {
        if (!joined_ || replaying_ || gone_ || gen_.empty()) return std::nullopt;
        return seenState{gen_, offset_, model_.cols(), model_.rows(), model_.snapshot(0)};
    }

  private:
    using step = void (attachment::*)();
    using lineHandler = void (attachment::*)(const fields& f);

    // ---- the loop ----
    // Ends the run with e; the first ending given is the one that counts.
    void finish(ending e);
    bool over() const { return end_.has_value(); }
    // Runs fn after delay, in place of what t was set to run.
    void arm(std::optional<timerId>& t, std::chrono::milliseconds delay, step fn);
    void disarm(std::optional<timerId>& t);
    void watchLink();
    // Stops watching the link and ends it (see hostLink::finish).
    int closeLink(std::chrono::milliseconds timeout = 3000ms);

    // ---- what the loop calls ----
    void fromHost();
    void fromTerminal();
    void onSignal(int sig);
    void windowChanged(bool continued);
    void checkSession();
    void restoreSize();
    void showFrozen();
    void retry();
    void showView();

    // ---- the host's lines, one handler for each kind ----
    void handleLine(const std::string& line);
    void onReply(const fields& f);
    void onEvent(const fields& f);
    void onData(const fields& f);
    void onSkip(const fields& f);
    void onScreen(const fields& f);
    void onSpawned(const fields& f);
    void onAttached(const fields& f);
    void onExit(const fields& f);
    void onDetached(const fields& f);
    void onNoAttach(const fields& f);
    void onError(const fields& f);
    // The replies this client waits for.
    void onInitAnswered();
    void onReplayEnd();
    void onFeatures(std::string_view answer);
    void onCheck(std::string_view answer);

    void linkLost();
    void replayFrom();
    void attachByScreen(std::optional<size_t> lines);
    void present(bool initial);
    void watchFrozen();
    void askForEvents();
    void showStatus();
    bool watching() const { return o_.watch != options::watching::no; }
    void sendSize(winSize w) {
        if (watching()) return;  // the owner's terminal sets the size
        link_.send({"resize", o_.name, std::to_string(w.cols), std::to_string(w.rows)});
    }
    void output(std::string_view bytes);
    // A watcher whose window is not the owner's size sees a view of the
    // owner's screen, cut or padded, never wrapped again.
    bool viewing() const {
        return watching() && ownerCols_ > 0 && (ownerCols_ != win_.cols || ownerRows_ != win_.rows);
    }
    void show();
    // The model's size: the owner's for a watcher that knows it, else this window's.
    winSize modelSize() const { return viewing() ? winSize{ownerCols_, ownerRows_} : win_; }
    void leave() { (void)closeLink(leaveWait); }

    const options& o_;
    std::string dataDir_;
    hostLink link_;
    errorPipe& err_;
    bool local_;  // the relay serves this client alone: the session ends with it
    // Made by run; it catches the signals until the attachment ends.
    std::unique_ptr<eventLoop> loop_;
    std::optional<ending> end_;
    std::optional<rawMode> raw_;
    screenModel model_;

    std::string gen_;         // the session's generation tag, once known
    int64_t offset_ = 0;      // stream offset just after the last byte shown
    bool joined_ = false;     // "spawned" or "attached" has arrived
    bool resuming_ = false;   // a new relay has been asked to attach again
    bool events_ = false;     // the host tells of kills by events
    bool screens_ = false;    // the host keeps screen models and attaches by them
    bool mainStale_ = false;  // resized on the alternate screen: the main one is to be painted
    bool replaying_ = false;  // the replay goes into the model, not to the terminal
    bool repaint_ = false;    // a "skip" came: the screen line that follows is a repaint
    // The screen was painted from the model, so the two agree on where things
    // are (a new session starts below whatever the terminal showed).
    bool painted_ = false;
    // The screen is yet to be shown for the first time: history goes into
    // the terminal's scrollback with it.
    bool initial_ = true;
    bool gone_ = false;  // the session ended or is not there
    // What this terminal showed of the session before, when it comes back:
    // the replay from there goes into that screen, and only the history
    // made since goes into the scrollback. shownRows_: rows of that screen
    // above its cursor, which the terminal has already.
    std::optional<seenState> seen_;
    size_t shownRows_ = 0;
    // The replay goes on exactly from that screen, so the model holds the
    // program's drawing without a repaint.
    bool continued_ = false;
    size_t history() const { return o_.history.value_or(scrollbackLimit); }
    winSize win_{80, 24};                // this terminal's size
    int ownerCols_ = 0, ownerRows_ = 0;  // the session's, as the owner set it
    bool viewDirty_ = false;             // the view is behind the model
    clock_::time_point nextView_;        // the view is shown again no sooner
    std::optional<timerId> viewTimer_;
    // Keys went out and nothing has come back since; the frozen line shows
    // when the timer runs out.
    std::optional<clock_::time_point> keysAt_;
    std::optional<timerId> frozenTimer_;
    bool frozen_ = false;

    // While the connection is lost: the next try, when to give up, the next
    // pause, and the "init" a new relay has yet to answer.
    bool down_ = false;
    std::optional<timerId> retryTimer_;
    clock_::time_point giveUpAt_;
    clock_::duration pause_ = firstRetry;
    std::string initId_;

    std::string markerId_;                 // "list" whose reply ends the replay
    std::optional<timerId> restoreTimer_;  // gives back the real size
    bool shrunk_ = false;                  // the smaller size is in place
    std::string checkId_;
    int misses_ = 0;  // checks in a row that did not find the session
};

void attachment::finish(ending e) {
    if (over()) return;
    end_ = std::move(e);
    loop_->stop();
}

void attachment::arm(std::optional<timerId>& t, std::chrono::milliseconds delay, step fn) {
    disarm(t);
    t = loop_->after(delay, [this, &t, fn] {
        t.reset();
        (this->*fn)();
    });
}

void attachment::disarm(std::optional<timerId>& t) {
    if (t) loop_->cancel(*t);
    t.reset();
}

void attachment::watchLink() {
    if (link_.pollFd() >= 0) loop_->watch(link_.pollFd(), onRead, [this](unsigned) { fromHost(); });
}

int attachment::closeLink(std::chrono::milliseconds timeout) {
    if (link_.pollFd() >= 0) loop_->unwatch(link_.pollFd());
    return link_.finish(timeout);
}

void attachment::output(std::string_view bytes) {
    if (bytes.empty()) return;
    bool wasAlternate = model_.alternate();
    model_.feed(bytes);
    // The main screen the outer terminal kept behind the alternate one was
    // reflowed by it, not as the model did: once it shows, it is painted.
    if (mainStale_ && wasAlternate && !model_.alternate() && !viewing()) {
        mainStale_ = false;
        (void)writeAll(STDOUT_FILENO, bytes);
        show();
        return;
    }
    if (viewing()) {
        // Shown at most every 16 ms, however often output comes.
        viewDirty_ = true;
        if (!viewTimer_) arm(viewTimer_, msUntil(nextView_), &attachment::showView);
    } else {
        (void)writeAll(STDOUT_FILENO, bytes);
    }
}

void attachment::showView() {
    if (viewDirty_) show();
}

// Paints the screen as the model holds it; for a watcher of another size,
// the part of it this window can show, and below it a line with the owner's
// size.
void attachment::show() {
    viewDirty_ = false;
    disarm(viewTimer_);
    if (!viewing()) {
        (void)writeAll(STDOUT_FILENO, model_.paint());
        return;
    }
    int rows = std::max(win_.rows - 1, 1);
    int top = std::clamp(model_.state().cursorY() - rows + 1, 0, std::max(model_.rows() - rows, 0));
    std::string out = model_.paintView(top, win_.cols, rows);
    std::string text = " ostrel: the owner's window is " + std::to_string(ownerCols_) + "x" +
                       std::to_string(ownerRows_) + "; this one is " + std::to_string(win_.cols) +
                       "x" + std::to_string(win_.rows) + " ";
    if (int(text.size()) > win_.cols) text.resize(size_t(std::max(win_.cols, 0)));
    if (win_.rows > 1)
        out +=
            "\x1b"
            "7\x1b[" +
            std::to_string(win_.rows) + "H\x1b[0;7m\x1b[2K" + text +
            "\x1b[0m\x1b"
            "8";
    (void)writeAll(STDOUT_FILENO, out);
    nextView_ = clock_::now() + 16ms;
}

// Asks the host for events about every session, for screens, and for the
// latest screen instead of output this terminal fell behind on; a host
// without them ignores the request and sends what it always did.
void attachment::askForEvents() {
    link_.send({"features", "events", "events,screen,screenpace"});
    // Little on its way between the service and this terminal: the latest
    // screen is never far behind.
    if (link_.direct()) limitReceiveBuffer(link_.pollFd(), 8 << 10);
}

// Asks for everything the session kept; it goes into a fresh model, which is
// painted once the reply that follows the replay arrives.
void attachment::replayFrom() {
    winSize w = modelSize();
    model_ = screenModel(w.cols, w.rows, initial_ ? history() : 0);
    shownRows_ = 0;
    replaying_ = true;
    markerId_ = link_.ask("list");
}

// Asks for the session's screen as the host's model holds it, with at most
// lines of its scrollback (all it keeps when none), then its output from
// there; a host without screens replays what it kept.
void attachment::attachByScreen(std::optional<size_t> lines) {
    const char* verb = watching() ? "follow" : "attach";
    if (lines)
        link_.send(
            {verb, o_.name, gen_, std::to_string(offset_), "screen", std::to_string(*lines)});
    else
        link_.send({verb, o_.name, gen_, std::to_string(offset_), "screen"});
    replayFrom();
}

// Shows the screen the model holds. The first time, the history it holds
// goes before it into the terminal's own scrollback (the rows the terminal
// showed already left out), and what the terminal showed is pushed up into
// its scrollback rather than erased; later on, a repaint in place.
void attachment::present(bool initial) {
    if (initial) {
        size_t kept = model_.scrollbackLines();
        size_t fresh = kept > shownRows_ ? kept - shownRows_ : 0;
        (void)writeAll(STDOUT_FILENO, model_.paintHistory(std::min(fresh, history())));
        model_.dropScrollback();
        initial_ = false;
        if (!model_.title().empty())
            (void)writeAll(STDOUT_FILENO, "\x1b]2;" + model_.title() + "\x1b\\");
    }
    show();
    painted_ = true;
}

ending attachment::run(bool create) {
    auto made = eventLoop::make();
    if (!made) return failed(made.error().text());
    loop_ = std::move(*made);
    if (!loop_->catchSignals({SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGCONT},
                             [this](int sig) { onSignal(sig); }))
        return failed("cannot make a pipe for signals");
    if (!loop_->watch(STDIN_FILENO, onRead, [this](unsigned) { fromTerminal(); }))
        return failed("cannot watch the terminal: " + errText(errno));
    loop_->watch(err_.readFd(), onRead, [this](unsigned) { err_.drain(); });
    watchLink();
    raw_.emplace(STDIN_FILENO, STDOUT_FILENO);
    (void)writeAll(STDOUT_FILENO, titlePush);
    winSize w = windowSize(STDOUT_FILENO);
    win_ = w;

    askForEvents();
    if (create) {
        // The session's screen starts blank with its cursor at the top, as
        // the host's model does: what the terminal showed goes up into its
        // scrollback, and the program's first output lands where the model
        // has it.
        present(true);
        sendSpawn(link_, o_, dataDir_, w.cols, w.rows);
    } else if (seen_) {
        // From where this terminal left the session, into the screen it
        // showed then, at the size it had then (the session's still). This
        // terminal's size goes out in the same write right after the reply
        // that ends the replay, so the host resizes its model at the very
        // point in the output where this client resizes its own.
        link_.batch();
        link_.send(
            {watching() ? "follow" : "attach", o_.name, seen_->gen, std::to_string(seen_->offset)});
        replayFrom();
        sendSize(w);
        link_.flush();
        model_ = screenModel(seen_->cols, seen_->rows, history() + size_t(seen_->rows));
        model_.feed(seen_->screen);
        shownRows_ = model_.alternate() ? 0 : size_t(model_.state().cursorY());
        if (watching()) {
            ownerCols_ = seen_->cols;
            ownerRows_ = seen_->rows;
        }
    } else {
        // At this terminal's size, so the screen comes as it will be shown;
        // a host with screens repaints it, any other replays what it kept.
        // A watcher follows the session at its owner's size.
        sendSize(w);
        attachByScreen(o_.history);
    }

    loop_->after(checkEvery, [this] { checkSession(); });
    loop_->run();
    return end_ ? *end_ : failed("the event loop failed");
}

// Every second: a host without events tells nobody of a kill, so the client
// asks whether its session still exists.
void attachment::checkSession() {
    if (joined_ && !down_ && !events_) checkId_ = link_.ask("list");
    loop_->after(checkEvery, [this] { checkSession(); });
}

// What the host sent: its lines, or the end of its output.
void attachment::fromHost() {
    bool more = link_.fill();
    if (keysAt_ || frozen_) watchFrozen();
    while (!over()) {
        auto line = link_.next();
        if (!line) break;
        handleLine(*line);
    }
    if (!more && !over()) linkLost();
}

// One line from the host, to the handler of its kind (its first field). The
// lines about one session are taken only for this one (the second field).
void attachment::handleLine(const std::string& line) {
    struct route {
        std::string_view kind;
        bool ofSession;
        lineHandler handle;
    };
    static constexpr route routes[] = {
        {"reply", false, &attachment::onReply},      {"event", false, &attachment::onEvent},
        {"data", true, &attachment::onData},         {"skip", true, &attachment::onSkip},
        {"screen", true, &attachment::onScreen},     {"spawned", true, &attachment::onSpawned},
        {"attached", true, &attachment::onAttached}, {"following", true, &attachment::onAttached},
        {"exit", true, &attachment::onExit},         {"detached", true, &attachment::onDetached},
        {"noattach", true, &attachment::onNoAttach}, {"error", true, &attachment::onError},
    };
    fields f(line);
    for (auto& r : routes)
        if (r.kind == f[0]) {
            if (!r.ofSession || f[1] == o_.name) (this->*r.handle)(f);
            return;
        }
}

// A reply: to the "init" of a new link, to the "list" that ends the replay,
// to "features", or to the check of the session list.
void attachment::onReply(const fields& f) {
    if (f[1] == initId_ && !initId_.empty()) {
        onInitAnswered();
    } else if (f[1] == markerId_ && !markerId_.empty()) {
        onReplayEnd();
    } else if (f[1] == "events") {
        onFeatures(b64decodeLenient(f[2]));
    } else if (f[1] == checkId_ && !checkId_.empty()) {
        checkId_.clear();
        onCheck(b64decodeLenient(f[2]));
    }
}

// A new link answers: resume from the byte reached.
void attachment::onInitAnswered() {
    initId_.clear();
    link_.send({watching() ? "follow" : "attach", o_.name, gen_, std::to_string(offset_)});
    sendSize(windowSize(STDOUT_FILENO));
    resuming_ = true;
}

// The replay has all gone into the model: it is shown.
void attachment::onReplayEnd() {
    markerId_.clear();
    replaying_ = false;
    winSize now = modelSize();
    model_.resize(now.cols, now.rows);
    present(initial_);
    // A replay that went on from the screen this terminal showed has the
    // program's drawing whole; any other may lack it, so programs are made
    // to repaint for a size they did not have, and the real size follows.
    if (continued_) return;
    winSize w = windowSize(STDOUT_FILENO);
    sendSize({w.cols, w.rows > 2 ? w.rows - 1 : w.rows + 1});
    shrunk_ = true;
    arm(restoreTimer_, repaintWait, &attachment::restoreSize);
}

// The size trick is over: the session gets this terminal's real size.
void attachment::restoreSize() {
    shrunk_ = false;
    sendSize(windowSize(STDOUT_FILENO));
}

// A host that sends events tells of a kill at once: no need to look for the
// session every second.
void attachment::onFeatures(std::string_view answer) {
    size_t on = answer.find("\"on\":[");
    events_ = on != std::string::npos && answer.find("\"events\"", on) < answer.find(']', on);
    screens_ = on != std::string::npos && answer.find("\"screen\"", on) < answer.find(']', on);
}

void attachment::onCheck(std::string_view answer) {
    auto list = parseList(answer);
    if (!list || !joined_) return;
    auto it = list->sessions.find(o_.name);
    bool gone = it == list->sessions.end() || it->second.gen != gen_;
    misses_ = gone ? misses_ + 1 : 0;
    // A session that ends on its own sends "exit", which may cross
    // the first check; only a second miss means it was killed.
    if (misses_ >= 2) {
        gone_ = true;
        finish(noted(1, "[" + shownName(o_.name) + " was killed]"));
    }
}

void attachment::onEvent(const fields& f) {
    // The service was asked to quit: every session ends with it, nothing to
    // reconnect to.
    if (f[1] == "quit") {
        gone_ = true;
        finish(noted(1, "[" + shownName(o_.name) + " ended with the service]"));
        return;
    }
    if (f[2] != o_.name) return;
    // A kill from elsewhere is told at once by a host that has events; the
    // check of the list every second finds it with any other host.
    if (f[1] == "killed" && joined_) {
        gone_ = true;
        finish(noted(1, "[" + shownName(o_.name) + " was killed]"));
    } else if (f[1] == "resized" && watching()) {
        // The owner's new size: the model follows as the host's does.
        ownerCols_ = int(parseDecimal(f[3]));
        ownerRows_ = int(parseDecimal(f[4]));
        model_.resize(ownerCols_, ownerRows_);
        if (!replaying_) show();
    } else if (f[1] == "resized" && !replaying_) {
        // The host resized its model here, between the output written for
        // the old size and that for the new one: this model does the same,
        // and the terminal, which reflowed on its own terms when the window
        // changed, is painted from it once it has the model's size.
        int cols = int(parseDecimal(f[3])), rows = int(parseDecimal(f[4]));
        if (model_.alternate()) mainStale_ = true;
        model_.resize(cols, rows);
        if (cols != win_.cols || rows != win_.rows) return;
        // The host's model reflowed with the scrollback it keeps, which this
        // one has not: its screen, without history, is taken over as it
        // stands, and the output goes on from there.
        if (screens_) {
            attachByScreen(0);
        } else {
            show();
        }
    }
}

void attachment::onData(const fields& f) {
    auto bytes = b64decode(f[2]);
    if (!bytes) return;
    if (replaying_) {
        model_.feed(*bytes);
    } else {
        output(*bytes);
    }
    offset_ += int64_t(bytes->size());
    // The program answers the smaller size: give it the real one now.
    if (shrunk_ && restoreTimer_) arm(restoreTimer_, 20ms, &attachment::restoreSize);
    shrunk_ = false;
}

// Output this terminal fell behind on is not sent: the screen as it stands
// comes next, then the output from there.
void attachment::onSkip(const fields& f) {
    offset_ = parseDecimal(f[2]);
    repaint_ = true;
}

void attachment::onScreen(const fields& f) {
    if (repaint_ && !replaying_) {
        // The latest screen in place of what was skipped: drawn over what
        // this terminal shows, without scrolling anything into its history.
        auto bytes = b64decode(f[4]);
        repaint_ = false;
        if (!bytes) return;
        ownerCols_ = int(parseDecimal(f[2]));
        ownerRows_ = int(parseDecimal(f[3]));
        model_ = screenModel(ownerCols_, ownerRows_);
        model_.feed(*bytes);
        show();
        painted_ = true;
    } else if (replaying_) {
        // The host's screen as it is, with the history asked for; what
        // follows is live output. No size trick is needed: the session was
        // given this terminal's size before the screen was made.
        auto bytes = b64decode(f[4]);
        if (!bytes) return;
        ownerCols_ = int(parseDecimal(f[2]));
        ownerRows_ = int(parseDecimal(f[3]));
        model_ = screenModel(ownerCols_, ownerRows_, initial_ ? history() : 0);
        model_.feed(*bytes);
        shownRows_ = 0;
        replaying_ = false;
        markerId_.clear();
        present(initial_);
    }
}

void attachment::onSpawned(const fields& f) {
    gen_ = std::string(f[3]);
    offset_ = 0;
    joined_ = true;
}

// "attached" for an owner, "following" for a watcher.
void attachment::onAttached(const fields& f) {
    int64_t from = parseDecimal(f[4]);
    bool gap = resuming_ && (std::string(f[3]) != gen_ || from != offset_);
    gen_ = std::string(f[3]);
    // Not from where this terminal left it: the screen it showed then
    // does not lead to this output.
    // A host with screens paints the program's drawing as it stands in
    // place of that replay, which may have lost it.
    continued_ = seen_ && !resuming_ && gen_ == seen_->gen && from == seen_->offset;
    bool byScreen = seen_ && !resuming_ && !continued_ && screens_;
    if (seen_ && !resuming_ && !continued_ && !screens_) {
        model_ = screenModel(model_.cols(), model_.rows(), history());
        shownRows_ = 0;
    }
    if (!resuming_) seen_.reset();
    offset_ = from;
    joined_ = true;
    if (resuming_ && down_) {
        // Back: the status line goes, the screen is as it was.
        down_ = false;
        if (painted_ && !viewing())
            (void)writeAll(STDOUT_FILENO, model_.paintRows(model_.rows() - 1, model_.rows()));
        else
            show();
        painted_ = true;
    }
    // The bytes missed are no longer kept: paint what is, the host's screen
    // where it has one.
    if (gap && screens_) {
        attachByScreen(0);
    } else if (gap) {
        replayFrom();
    }
    resuming_ = false;
    if (byScreen) attachByScreen(o_.history);
}

void attachment::onExit(const fields& f) {
    int64_t code = parseDecimal(f[2]);
    gone_ = true;
    if (code < 0) {
        finish(noted(255, "[" + shownName(o_.name) + " ended by a signal]"));
    } else {
        finish(noted(int(code & 0xff),
                     "[" + shownName(o_.name) + " exited with " + std::to_string(code) + "]"));
    }
}

void attachment::onDetached(const fields&) {
    finish(noted(0, "[" + shownName(o_.name) + " attached elsewhere]"));
}

void attachment::onNoAttach(const fields&) {
    gone_ = true;
    finish(
        failed(resuming_ ? "session " + shownName(o_.name) + " is gone" : noSessionText(o_.name)));
}

void attachment::onError(const fields& f) {
    gone_ = true;
    finish(failed("cannot start " + shownName(o_.name) + ": " + b64decodeLenient(f[2])));
}

// One caught signal.
void attachment::onSignal(int sig) {
    if (sig == SIGWINCH || sig == SIGCONT) {
        windowChanged(sig == SIGCONT);
    } else if (sig == SIGTSTP) {
        // The terminal is the shell's while this client is stopped.
        restoreTerminal();
        ::raise(SIGSTOP);
    } else {
        finish({1, "", "", sig});
    }
}

// The window's size may have changed, or the client is back from a stop.
void attachment::windowChanged(bool continued) {
    winSize w = windowSize(STDOUT_FILENO);
    bool wasViewing = viewing();
    win_ = w;
    // A watcher's model keeps the owner's size; it is shown anew. An
    // owner's model follows the host's, told by the "resized" event where
    // in the output the size changed; a host without events gets none.
    if (watching()) {
        if (!replaying_ && (wasViewing || viewing())) show();
    } else if (!events_ || replaying_) {
        model_.resize(w.cols, w.rows);
    }
    if (continued) {
        // Back from a stop: raw mode again, and the screen as it is.
        if (raw_) raw_->reenter();
        if (!replaying_) show();
        painted_ = !replaying_;
        if (down_ || frozen_) showStatus();
    }
    if (down_) return;
    if (restoreTimer_) {
        arm(restoreTimer_, 0ms, &attachment::restoreSize);  // the real size goes out at once
    } else {
        sendSize(w);
    }
}

// Keystrokes from the user.
void attachment::fromTerminal() {
    char buf[4096];
    ssize_t n = readSome(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        finish(failed("the terminal closed"));
        return;
    }
    auto split = splitAtKey(std::string_view(buf, size_t(n)), o_.detachKey);
    // Typing while the connection is lost goes nowhere: nothing is typed
    // into the session later on the user's behalf.
    // A read-only watcher's keys go nowhere.
    if (!split.before.empty() && !down_ && o_.watch != options::watching::readOnly) {
        link_.send({"write", o_.name, b64encode(split.before)});
        if (!keysAt_) {
            keysAt_ = clock_::now();
            arm(frozenTimer_, frozenAfter, &attachment::showFrozen);
        }
    }
    if (split.detach) {
        if (local_) {
            gone_ = true;
            finish(noted(1, "[" + shownName(o_.name) + " ended with this client]"));
        } else {
            if (!down_) link_.send({watching() ? "unfollow" : "release", o_.name});
            finish(noted(0, "[detached from " + shownName(o_.name) + "]"));
        }
        // The prompt comes back at once, even over a link that is frozen.
        leave();
    }
}

// Keys went out and nothing came back for frozenAfter.
void attachment::showFrozen() {
    if (frozen_ || down_) return;
    frozen_ = true;
    showStatus();
}

// The host's output ended. A local host that was killed ends the
// attachment, as does a service that quit; otherwise (the connection or the
// relay died) the client tries again with growing pauses for retryFor and
// resumes the session from the offset reached.
void attachment::linkLost() {
    int st = closeLink();
    err_.drain();
    std::string who = o_.relay.empty() ? "ostrel-host" : "the relay";
    if (!joined_ || (o_.relay.empty() && (st < 0 || WIFSIGNALED(st)))) {
        finish(
            failed("lost the connection to the host (" + who + " ended, " + statusText(st) + ")"));
        return;
    }
    if (local_) {
        finish(noted(1, "[" + shownName(o_.name) + " ended with the host]"));
        return;
    }
    // A service that quits takes its sessions along; starting another one
    // would only find the session gone.
    if (o_.relay.empty() && !serviceAnnounced(dataDir_)) {
        gone_ = true;
        finish(noted(1, "[" + shownName(o_.name) + " ended with the service]"));
        return;
    }
    auto now = clock_::now();
    if (!down_) {
        down_ = true;
        giveUpAt_ = now + retryFor;
        pause_ = firstRetry;
    }
    initId_.clear();
    keysAt_.reset();
    disarm(frozenTimer_);
    frozen_ = false;
    if (now >= giveUpAt_) {
        std::string last = err_.lastLine();
        finish(failed(
            "lost the connection to the host and could not reconnect in " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retryFor).count()) +
            " s" + (last.empty() ? "" : " (" + last + ")")));
        return;
    }
    arm(retryTimer_, msUntil(std::min(now + pause_, giveUpAt_)), &attachment::retry);
    pause_ = std::min<clock_::duration>(pause_ * 2, longestRetry);
    showStatus();
}

// Opens a new link (a connection, or a relay); its "init" answer leads to the attach.
void attachment::retry() {
    auto l = startLink(dataDir_, o_.relay, err_.writeFd());
    if (!l) {
        linkLost();
        return;
    }
    link_ = std::move(*l);
    watchLink();
    askForEvents();
    initId_ = link_.ask("init");
}

// Something came from the host: a link shown frozen is alive again.
void attachment::watchFrozen() {
    keysAt_.reset();
    disarm(frozenTimer_);
    if (!frozen_) return;
    frozen_ = false;
    if (!down_) (void)writeAll(STDOUT_FILENO, model_.paintRows(model_.rows() - 1, model_.rows()));
}

// One line at the bottom of the screen while the connection is lost or the
// link brings nothing back for keys sent.
void attachment::showStatus() {
    std::string text;
    if (down_) {
        auto left = std::chrono::duration_cast<std::chrono::seconds>(giveUpAt_ - clock_::now());
        std::string last = err_.lastLine();
        text = " ostrel: connection lost" + (last.empty() ? "" : " (" + last + ")") +
               "; reconnecting for " + std::to_string(std::max<int64_t>(left.count(), 0)) +
               " s more, " + detachKeyName(o_.detachKey) + " detaches ";
    } else {
        text = " ostrel: no answer from the host for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                  clock_::now() - (keysAt_ ? *keysAt_ : clock_::now()))
                                  .count()) +
               " s; " + detachKeyName(o_.detachKey) + " detaches ";
    }
    winSize w = windowSize(STDOUT_FILENO);
    if (int(text.size()) > w.cols) text.resize(size_t(w.cols));
    (void)writeAll(STDOUT_FILENO,
                   "\x1b"
                   "7\x1b[" +
                       std::to_string(w.rows) + "H\x1b[0;7m\x1b[2K" + text +
                       "\x1b[0m\x1b"
                       "8");
}

}  // namespace

keySplit splitAtKey(std::string_view input, int key) {
    if (key < 0) return {input, false};
    auto p = input.find(char(key));
    if (p == std::string_view::npos) return {input, false};
    return {input.substr(0, p), true};
}

std::string sessionTag(const options& o, const std::string& dataDir) {
    return o.name + "@" + (o.relay.empty() ? dataDir : o.relay);
}

bool sendSpawn(hostLink& l, const options& o, const std::string& dataDir, int cols, int rows) {
    auto argv = sessionCommand(o.argv, envOr("SHELL"));
    // A session on another machine starts in its home there unless a folder
    // is given: this machine's folder means nothing to it.
    std::string dir = o.folder;
    if (dir.empty() && o.relay.empty()) {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) dir = cwd;
    }
    std::string env = environmentLines(environ, !o.relay.empty());
    env += "OSTREL_SESSION=" + sessionTag(o, dataDir) + "\n";
    return l.send({"spawn", o.name, std::to_string(cols), std::to_string(rows),
                   b64encode(jsonStrings(argv)), b64encode(dir), b64encode(env)});
}

std::vector<std::string> sessionCommand(const std::vector<std::string>& argv,
                                        const std::string& shell) {
    if (!argv.empty()) return argv;
    return {shell.empty() ? "/bin/sh" : shell};
}

std::string environmentLines(char** env, bool onlyTerminal) {
    auto terminal = [](std::string_view name) {
        return name == "TERM" || name == "COLORTERM" || name == "TERM_PROGRAM" || name == "LANG" ||
               name.rfind("LC_", 0) == 0;
    };
    std::string out;
    for (; env && *env; env++) {
        std::string_view entry(*env);
        auto eq = entry.find('=');
        if (eq == 0 || eq == std::string_view::npos) continue;
        if (entry.find('\n') != std::string_view::npos) continue;
        if (onlyTerminal && !terminal(entry.substr(0, eq))) continue;
        out += entry;
        out += '\n';
    }
    return out;
}

int runAttach(const options& given, const std::string& dataDir) {
    options o = given;
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
        return fail(
            "attaching needs a terminal on standard input and output (new -d starts a "
            "session without one)");
    std::string inside = envOr("OSTREL_SESSION");
    if (inside == sessionTag(o, dataDir))
        return fail("already inside session " + shownName(o.name));
    // Said at once: without a service the session cannot outlive this client.
    auto warn = [&] {
        std::fprintf(stderr, "ostrel: warning: %s; session %s ends when this client exits\n",
                     localText(dataDir, o.relay).c_str(), shownName(o.name).c_str());
    };
    bool warned = o.relay.empty() && !dataDirProblem(dataDir).empty();
    if (warned) warn();
    errorPipe err;
    auto l = openLink(dataDir, o.relay, err.writeFd());
    auto showErr = [&] {
        err.drain();
        if (!err.text().empty()) (void)writeAll(STDERR_FILENO, err.text());
    };
    if (!l) {
        showErr();
        return fail(l.error().text());
    }
    // The rich list gives each session's size, which tells whether the
    // screen this terminal showed still leads to the session's output.
    l->send({"features", "rich", "richlist"});
    auto list = listSessions(*l);
    if (!list) {
        showErr();
        return fail(list.error().text());
    }
    bool local = list->mode == "local";
    if (local && !warned) warn();
    if (o.what == verb::attach) {
        std::vector<std::string> names;
        for (auto& [n, s] : list->sessions)
            names.push_back(n);
        auto m = resolveName(names, o.name);
        if (m.name.empty()) return fail(m.error);
        o.name = m.name;
    }
    bool exists = list->sessions.count(o.name) > 0;
    bool create = !exists;
    if (o.what == verb::create && exists)
        return fail("session " + shownName(o.name) +
                    " exists already (attach to it with: ostrel attach " + shownName(o.name) + ")");
    if (o.watch != options::watching::no && local)
        return fail("no service to watch " + shownName(o.name) +
                    " in: " + localText(dataDir, o.relay));
    // A client inside a session reads the keys the outer one lets through:
    // the outer one takes the detach key, so the inner one needs its own.
    if (!inside.empty() && inside != sessionTag(o, dataDir)) {
        std::string outer = inside;
        std::string suffix = "@" + (o.relay.empty() ? dataDir : o.relay);
        if (outer.size() > suffix.size() &&
            outer.compare(outer.size() - suffix.size(), suffix.size(), suffix) == 0)
            outer.resize(outer.size() - suffix.size());
        if (o.detachKey == 0x1c) o.detachKey = 0x1d;
        std::string key = detachKeyName(o.detachKey);
        if (!o.force)
            return fail("this terminal is inside session " + shownName(outer) + ": " +
                        shownName(o.name) + " would run nested in it, where " +
                        detachKeyName(0x1c) + " detaches " + shownName(outer) +
                        "; give -f to nest anyway (" + key + " then detaches " + shownName(o.name) +
                        ", -e KEY picks another key)");
        std::fprintf(stderr, "ostrel: nested in session %s: %s detaches %s\n",
                     shownName(outer).c_str(), key.c_str(), shownName(o.name).c_str());
    }

    std::string seenFile = seenPath(dataDir, sessionTag(o, dataDir));
    // The record is used only while the session has the size it had then:
    // the bytes from there on were written for that size and no other (a
    // resize since, by another client, would fall somewhere in them).
    std::optional<seenState> seen;
    if (exists) {
        const sessionInfo& info = list->sessions[o.name];
        if (auto s = loadSeen(seenFile);
            s && s->gen == info.gen && info.cols == s->cols && info.rows == s->rows)
            seen = s;
    }

    ending e;
    {
        attachment a(o, dataDir, std::move(*l), err, local, std::move(seen));
        e = a.run(create);
        a.restoreTerminal();
        if (auto shown = a.shown()) {
            saveSeen(seenFile, *shown);
        } else if (a.gone()) {
            forgetSeen(seenFile);
        }
        bool lineStart = a.atLineStart();
        // What the relays said goes out now that the terminal is back.
        err.drain();
        if (!err.text().empty()) {
            if (!lineStart) (void)writeAll(STDOUT_FILENO, "\r\n");
            lineStart = true;
            showErr();
        }
        // The line goes out before the relay has ended: that may take a moment.
        if (!e.error.empty()) {
            fail(e.error);
        } else if (!e.signal) {
            std::printf("%s%s\n", lineStart ? "" : "\n", e.note.c_str());
            std::fflush(stdout);
        }
    }
    if (e.signal) {
        ::signal(e.signal, SIG_DFL);
        ::raise(e.signal);
    }
    return e.error.empty() ? e.status : 1;
}
