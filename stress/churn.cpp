// Churn with checksums: front ends over TCP and through relays take sessions
// from each other, release them, kill them and reconnect, while the sessions
// flood known content. Every front end rebuilds every stream from the offsets
// it is given and checks each byte, the absence of repeats, that a gap only
// appears where the ring wrapped while it did not own the session, and that
// the front end that receives "exit" has every byte before it.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "stress.h"

namespace {

using namespace st;

// What the checks here take to be the size of the service's replay buffer per session: 2097152
// bytes. The gap checks in onAttached and the expected replay offset in sweep depend on it, so it
// has to match the service.
constexpr int64_t ringSize = 2 * 1024 * 1024;

// What all front ends together know about one session. spawn fills in seed, length, code and slot;
// the tag and pid come with the "spawned" line, and until then the empty tag keeps attachSome and
// sweep away from the session.
struct sessionRec {
    uint64_t seed = 0;
    int64_t length = 0;
    int code = 0;
    int slot = 0;
    std::string tag;
    pid_t pid = 0;
    bool killed = false;  // a kill was sent
    int exits = 0;        // "exit" lines received by any front end
    int64_t high = 0;     // highest offset any front end received
    bool noattach = false;
    bool mayLoseExit = false;  // owned by a front end when it went away
    bool pinned = false;       // its owner is stalling: others leave it alone
};

// Every session of the run, shared by the front ends.
struct registry {
    // Guards next and the records in s. It is not recursive, so holders keep it for short blocks
    // and call no method that locks it again. prog is set before the threads start and is read
    // without it.
    std::mutex mu;
    std::map<std::string, sessionRec> s;
    int next = 0;
    counters* prog = nullptr;
};

struct totals {
    std::mutex mu;
    int64_t bytes = 0, dataLines = 0, spawns = 0, attaches = 0, gaps = 0, gapBytes = 0,
            detaches = 0, releases = 0, kills = 0, exits = 0, drops = 0, reconnects = 0,
            noattach = 0, raceExits = 0, stalls = 0, writes = 0, writtenBytes = 0;
    std::vector<double> listMs;
    // Locks the sum but not o, so o's front end must have finished; main joins the threads first.
    void add(const totals& o) {
        std::lock_guard l(mu);
        bytes += o.bytes;
        dataLines += o.dataLines;
        spawns += o.spawns;
        attaches += o.attaches;
        gaps += o.gaps;
        gapBytes += o.gapBytes;
        detaches += o.detaches;
        releases += o.releases;
        kills += o.kills;
        exits += o.exits;
        drops += o.drops;
        reconnects += o.reconnects;
        noattach += o.noattach;
        raceExits += o.raceExits;
        stalls += o.stalls;
        writes += o.writes;
        writtenBytes += o.writtenBytes;
        listMs.insert(listMs.end(), o.listMs.begin(), o.listMs.end());
    }
};

struct config {
    std::string host, dir, counterFile;
    int liveTarget = 12;
    int64_t maxLength = 16 << 20;
};

// One front end's picture of one session.
struct view {
    std::string tag;
    uint64_t seed = 0;
    int64_t length = 0;
    int code = 0;
    int slot = 0;
    int64_t pos = 0;  // the offset of the next byte this front end expects
    bool owned = false;
    bool attachPending = false;
    int64_t requested = 0;  // the offset asked for by the pending attach
    int64_t highBefore = 0;
    bool releasing = false;  // released; a sync "list" is on its way
    bool killed = false;     // killed by this front end
    // The "list" sent after the kill was answered, or the connection is gone; from then on an
    // "exit" for the session is a violation.
    bool killSynced = false;
};

// One client connection, over TCP or through a relay, driven by a single thread in run. It
// alternates random actions from act with the lines the service sends, and handleLine checks each
// line against views_ and moves them along. views_ survive a reconnect, so an attach on the new
// connection asks for the offset reached before, and repeats and gaps across connections show. cfg
// and reg are held by reference and must outlive it.
class frontEnd {
  public:
    // A stalling front end now and then stops reading for a while, so the
    // service ends it once its output queue passes the bound.
    frontEnd(int idx, bool viaRelay, bool stalls, const config& cfg, registry& reg, uint64_t seed)
        : idx_(idx), relay_(viaRelay), stalls_(stalls), cfg_(cfg), reg_(reg), rnd_(seed) {}

    // Handles lines until the next action is due, then acts; actions are 5 to 44 ms apart. A
    // missing or ended connection is replaced first, because act and line need ln_.
    void run(clk::time_point until) {
        connect();
        auto nextAct = clk::now();
        while (clk::now() < until) {
            if (!ln_ || ln_->ended()) {
                lost();
                connect();
                continue;
            }
            auto wait = std::chrono::duration_cast<ms>(nextAct - clk::now());
            if (wait.count() <= 0) {
                act();
                nextAct = clk::now() + ms(5 + rnd_() % 40);
                continue;
            }
            if (auto l = ln_->line(wait)) handleLine(*l);
        }
        // Drain: a last sync, then leave.
        if (ln_ && !ln_->ended()) {
            std::string id = sync({});
            auto end = clk::now() + 20s;
            while (clk::now() < end && !ln_->ended() && syncs_.count(id))
                if (auto l = ln_->line(200ms)) handleLine(*l);
            if (syncs_.count(id)) violation(name() + ": no answer to the final list within 20 s");
        }
        hangUp();
    }

    ~frontEnd() {
        if (trace_) std::fclose(trace_);
    }

    totals t;

  private:
    std::string name() const {
        return std::string(relay_ ? "relay" : "tcp") + std::to_string(idx_);
    }

    void connect() {
        // With STRESS_TRACE set, every line in and out goes to a file per
        // front end, to read the history behind a violation.
        if (!trace_ && std::getenv("STRESS_TRACE"))
            trace_ = std::fopen(("/tmp/churn-" + name() + ".trace").c_str(), "w");
        // Up to 50 attempts with 100 ms after each failure, so a connection has some 5 s to come
        // about before its absence is a violation.
        for (int i = 0; i < 50 && !ln_; i++) {
            ln_ = relay_ ? endpoint::relay(cfg_.host, cfg_.dir) : endpoint::tcp(cfg_.dir);
            if (!ln_) std::this_thread::sleep_for(100ms);
        }
        if (!ln_) {
            violation(name() + ": cannot connect to the service");
            std::this_thread::sleep_for(1s);
            return;
        }
        // The echo sessions given up by abandonEchoes are killed now, since the old connection
        // could no longer carry the kill.
        for (auto& id : abandoned_)
            out("kill\t" + id);
        abandoned_.clear();
    }

    // The link ended without our asking: the service dropped us (or died).
    void lost() {
        if (!ln_) return;
        t.drops++;
        if (relay_) {
            // A relay has to tell a lost service connection, status 3, from the end of its own
            // input, status 0; hangUp checks the other side of this.
            int st = ln_->proc()->wait(5s);
            if (st != 3)
                violation(name() + ": a relay whose service connection ended exited with " +
                          std::to_string(st) + " instead of 3");
        }
        note(name() + ": connection ended by the service; reconnecting");
        forgetOwnership();
        abandonEchoes();
        ln_.reset();
    }

    // Writes the service had not read yet are lost with a dropped connection,
    // so the echo sessions this front end fed can no longer be checked: they
    // are killed once it is connected again.
    void abandonEchoes() {
        std::lock_guard g(reg_.mu);
        for (auto& e : echoes_) {
            // Marked in the registry at once, though the kill goes out only after the reconnect,
            // so no other front end attaches to the session meanwhile.
            reg_.s[e.id].killed = true;
            // Both flags together, because this front end has no ownership left: an "exit" for the
            // session on the new connection would be a violation.
            views_[e.id].killed = views_[e.id].killSynced = true;
            abandoned_.push_back(e.id);
        }
        echoes_.clear();
    }

    // Leaves on purpose, for a reconnect or at the end of the run. For a relay, the end of its
    // input must make it exit with 0.
    void hangUp() {
        if (!ln_) return;
        ln_->hangUp();
        if (relay_) {
            int st = ln_->proc()->wait(5s);
            // 3 when the service dropped it at that moment.
            if (st == 3) {
                t.drops++;
                // Only status 3 means that writes may be lost. With status 0 echoes_ is kept, and
                // pump carries on at wpos after a reconnect.
                abandonEchoes();
            }
            if (st != 0 && st != 3)
                violation(name() + ": relay exited with " + std::to_string(st) +
                          " after its input ended (want 0)");
        }
        forgetOwnership();
        ln_.reset();
    }

    // Once the connection is gone no session belongs to this front end. pos stays, so a later
    // attach goes on from there; syncs_ is emptied because the replies can no longer come.
    void forgetOwnership() {
        std::lock_guard g(reg_.mu);
        for (auto& [id, v] : views_) {
            // An "exit" on its way to a departing front end is lost with it.
            if (v.owned || v.releasing || v.attachPending) reg_.s[id].mayLoseExit = true;
            v.owned = v.attachPending = v.releasing = false;
            if (v.killed) v.killSynced = true;
        }
        syncs_.clear();
    }

    // Sends "list" as a marker in the stream: the checks take its reply to mean that the service
    // has dealt with what was sent before it. ids are the sessions whose state waits for that, and
    // the "reply" branch of handleLine settles them. seq_ runs on across reconnects, so a front
    // end uses no id twice.
    std::string sync(std::vector<std::string> ids) {
        std::string id = "r" + std::to_string(++seq_);
        syncs_[id] = {clk::now(), std::move(ids)};
        out("list\t" + id);
        return id;
    }

    template <typename F>
    std::vector<std::string> pick(F pred) {
        std::vector<std::string> out;
        for (auto& [id, v] : views_)
            if (pred(v)) out.push_back(id);
        return out;
    }

    // Feeds the echo sessions this front end started, keeping what their
    // commands have not echoed yet well below the input bound, so the writes
    // never hold up this front end's commands.
    void pump() {
        for (auto it = echoes_.begin(); it != echoes_.end();) {
            bool gone;
            {
                std::lock_guard g(reg_.mu);
                auto& r = reg_.s[it->id];
                gone = r.killed || r.exits > 0;
            }
            if (gone || it->wpos >= it->length) {
                it = echoes_.erase(it);
                continue;
            }
            if (!it->ready)
                it->ready = ::access(echoReadyPath(cfg_.counterFile, it->slot).c_str(), F_OK) == 0;
            // The bound is tested before the write, so one piece of up to 16 KiB can go beyond it.
            // With wpos 300000 and a progress of 40000 the difference is 260000, below 262144, and
            // another piece goes out; with a progress of 37000 it is 263000 and the session waits.
            if (it->ready && it->wpos - reg_.prog->get(it->slot) < 256 * 1024) {
                size_t n = size_t(std::min<int64_t>(it->length - it->wpos, 1 + rnd_() % 16384));
                out("write\t" + it->id + "\t" + b64encode(streamBytes(it->seed, it->wpos, n)));
                it->wpos += int64_t(n);
                t.writes++;
                t.writtenBytes += int64_t(n);
            }
            ++it;
        }
    }

    // One random step, after the echo sessions have been fed. Of 100 draws 35 attach, 15 release,
    // 12 spawn, 3 kill, 1 reconnects and 6 ask for a plain list; 3 more stall a front end built
    // for it, and the rest do nothing further.
    void act() {
        pump();
        int r = int(rnd_() % 100);
        if (r < 35) {
            attachSome();
        } else if (r < 50) {
            auto ids = pick([](const view& v) { return v.owned && !v.killed; });
            if (ids.empty()) return;
            auto& id = ids[rnd_() % ids.size()];
            // Data sent before the service read the release may still come, so the view goes from
            // owned to releasing, where onData and onExit accept it until the reply to sync.
            views_[id].releasing = true;
            views_[id].owned = false;
            out("release\t" + id);
            t.releases++;
            sync({id});
        } else if (r < 62) {
            spawn();
        } else if (r < 65) {
            auto ids = pick([](const view& v) { return v.owned && !v.killed; });
            if (ids.empty()) return;
            auto& id = ids[rnd_() % ids.size()];
            {
                std::lock_guard l(reg_.mu);
                // Set before the kill is sent, so that other front ends stop attaching and the
                // sweep and the final noattach check leave the session out.
                reg_.s[id].killed = true;
            }
            // owned is left as it is: a command that ends by itself just before the kill can still
            // report its "exit", which onExit counts in raceExits.
            views_[id].killed = true;
            out("kill\t" + id);
            t.kills++;
            sync({id});
        } else if (r < 66) {
            t.reconnects++;
            hangUp();
            connect();
        } else if (r < 72) {
            sync({});
        } else if (r < 75 && stalls_ &&
                   !pick([](const view& v) { return v.owned && !v.killed; }).empty()) {
            // Others leave its sessions alone meanwhile, so its queue fills.
            auto mine = pick([](const view& v) { return v.owned && !v.killed; });
            setPinned(mine, true);
            if (trace_) {
                std::string list;
                for (auto& id : mine)
                    list += id + "@" + std::to_string(views_[id].pos) + " ";
                std::fprintf(trace_, "%.3f stall owning %s\n", elapsed() / 1000, list.c_str());
            }
            t.stalls++;
            // No line is read for 1 to 5 s. If the service ends the connection meanwhile, run
            // notices it and lost counts a drop, not a violation.
            std::this_thread::sleep_for(ms(1000 + rnd_() % 4000));
            setPinned(mine, false);
        }
    }

    void setPinned(const std::vector<std::string>& ids, bool on) {
        std::lock_guard g(reg_.mu);
        for (auto& id : ids)
            reg_.s[id].pinned = on;
    }

    // Takes a session that may belong to another front end, or to none, at the offset this front
    // end last reached. A random one is drawn from those that are alive, have a tag and are
    // neither pinned nor already owned or asked for here.
    void attachSome() {
        std::string id;
        sessionRec rec;
        {
            std::lock_guard l(reg_.mu);
            std::vector<std::string> ids;
            for (auto& [k, s] : reg_.s) {
                if (s.killed || s.exits > 0 || s.tag.empty() || s.pinned) continue;
                auto it = views_.find(k);
                // A second attach while one is pending would overwrite requested, and onAttached
                // could not tell which answer it has.
                if (it != views_.end() && (it->second.owned || it->second.attachPending)) continue;
                ids.push_back(k);
            }
            if (ids.empty()) return;
            id = ids[rnd_() % ids.size()];
            rec = reg_.s[id];
        }
        view& v = views_[id];
        // On first sight the view has an empty tag, which differs from the record's, so it is
        // filled from the registry with pos 0. Later attaches find the same tag and keep pos.
        if (v.tag != rec.tag) {
            v = view{};
            v.tag = rec.tag;
            v.seed = rec.seed;
            v.length = rec.length;
            v.code = rec.code;
            v.slot = rec.slot;
        }
        v.attachPending = true;
        v.requested = v.pos;
        // Copied at the time of the request: other front ends can raise high afterwards, and the
        // service may have chosen the start offset before that.
        v.highBefore = rec.high;
        out("attach\t" + id + "\t" + v.tag + "\t" + std::to_string(v.pos));
    }

    // Starts a session if fewer than liveTarget are alive. The count and the new record are made
    // under one lock, so two front ends cannot both take the last place or the same number.
    void spawn() {
        std::string id;
        sessionRec rec;
        {
            std::lock_guard l(reg_.mu);
            int live = 0;
            for (auto& [k, s] : reg_.s)
                if (!s.killed && s.exits == 0) live++;
            if (live >= cfg_.liveTarget) return;
            // The number serves both as id and as slot in the counter file: the progress of
            // session "s7" is read from slot 7.
            id = "s" + std::to_string(reg_.next);
            rec.slot = reg_.next++;
            rec.seed = rnd_();
            // A quarter flood as fast as they can; the others at a set rate.
            rec.length = 64 * 1024 + int64_t(rnd_() % uint64_t(cfg_.maxLength));
            // 1 to 200, so never 0, and derived from the seed: a seed of 1234 gives 1234 % 200 + 1
            // = 35.
            rec.code = int(rec.seed % 200) + 1;
            reg_.s[id] = rec;
        }
        // A fifth echo what this front end writes to them, a fifth flood as
        // fast as they can, the others write at a set rate.
        int kind = int(rnd_() % 5);
        // kind 0 is the echo session with rate -1 and kind 1 floods with rate 0; the others get a
        // rate from 262144 to 3407871.
        int64_t rate = kind == 0 ? -1 : kind == 1 ? 0 : int64_t(256 * 1024 + rnd_() % (3 << 20));
        if (kind == 0) {
            std::lock_guard l(reg_.mu);
            // The record is already visible to other front ends with the earlier length, but its
            // empty tag keeps them from copying it until "spawned" has come.
            rec.length = reg_.s[id].length = 1 + int64_t(rnd_() % (4 << 20));
            echoes_.push_back({id, rec.seed, rec.length, rec.slot});
        }
        view v;
        v.seed = rec.seed;
        v.length = rec.length;
        v.code = rec.code;
        v.slot = rec.slot;
        v.attachPending = true;  // "spawned" plays the part of "attached" at 0
        views_[id] = v;
        out(spawnLine(
            id, producerArgv(rec.seed, rec.length, rate, rec.code, cfg_.counterFile, rec.slot)));
        t.spawns++;
    }

    void out(const std::string& l) {
        if (trace_) std::fprintf(trace_, "%.3f > %s\n", elapsed() / 1000, l.substr(0, 80).c_str());
        ln_->send(l);
    }

    // The lines from the service pass through here. The first field is the kind and the second the
    // session or the id of a "list"; what a kind allows depends on the view, and a violation is
    // reported while the run goes on.
    void handleLine(const std::string& l) {
        if (trace_) std::fprintf(trace_, "%.3f < %s\n", elapsed() / 1000, l.substr(0, 80).c_str());
        auto f = split(l);
        const std::string& kind = f[0];
        std::string id = f.size() > 1 ? f[1] : "";
        if (kind == "data") {
            onData(id, f.size() > 2 ? f[2] : "");
        } else if (kind == "spawned") {
            auto it = views_.find(id);
            if (it == views_.end() || f.size() < 4) {
                violation(name() + ": unexpected " + l);
                return;
            }
            view& v = it->second;
            v.tag = f[3];
            v.attachPending = false;
            v.owned = true;
            v.pos = 0;
            std::lock_guard g(reg_.mu);
            // Publishing the tag opens the session to attachSome of the other front ends.
            reg_.s[id].tag = f[3];
            reg_.s[id].pid = pid_t(std::stol(f[2]));
        } else if (kind == "attached") {
            onAttached(id, f);
        } else if (kind == "detached") {
            auto it = views_.find(id);
            // A session taken by another front end is announced with "detached". Crossing with a
            // release is allowed: the service may have sent the line before it read the release.
            if (it == views_.end() || !(it->second.owned || it->second.releasing)) {
                violation(name() + ": detached for " + id + " which it did not own");
                return;
            }
            it->second.owned = false;
            t.detaches++;
        } else if (kind == "exit") {
            onExit(id, f.size() > 2 ? f[2] : "");
        } else if (kind == "noattach") {
            auto it = views_.find(id);
            if (it != views_.end()) it->second.attachPending = false;
            t.noattach++;
            std::lock_guard g(reg_.mu);
            reg_.s[id].noattach = true;
        } else if (kind == "reply") {
            auto it = syncs_.find(id);
            if (it == syncs_.end()) return;
            t.listMs.push_back(
                std::chrono::duration<double, std::milli>(clk::now() - it->second.first).count());
            for (auto& s : it->second.second) {
                view& v = views_[s];
                // From here on data for a released session is a violation in onData, and an "exit"
                // for a killed one in onExit.
                v.releasing = false;
                if (v.killed) v.killSynced = true;
            }
            syncs_.erase(it);
        } else if (kind == "error") {
            violation(name() + ": " + l.substr(0, 200));
            views_.erase(id);
            std::lock_guard g(reg_.mu);
            reg_.s[id].killed = true;
        } else {
            violation(name() + ": unknown line " + l.substr(0, 100));
        }
    }

    // Checks the offset the service resumes at. If it equals the asked offset, the stream just
    // goes on; if it is lower, bytes would repeat; if it is higher, bytes were skipped, which only
    // a wrapped ring can excuse.
    void onAttached(const std::string& id, const std::vector<std::string>& f) {
        auto it = views_.find(id);
        if (it == views_.end() || !it->second.attachPending || f.size() < 5) {
            violation(name() + ": unexpected attached for " + id);
            return;
        }
        view& v = it->second;
        v.attachPending = false;
        v.owned = true;
        t.attaches++;
        int64_t start = std::stoll(f[4]);
        // The counter trails the terminal by at most one write of the command
        // (the command stores it after its write returned).
        int64_t produced = reg_.prog->get(v.slot) + 65536;
        if (f[3] != v.tag) {
            violation(name() + ": attached " + id + " with tag " + f[3] + ", want " + v.tag);
            return;
        }
        // With the counter at 5000000, produced is 5065536, and the ring must hold what the
        // command wrote from 5065536 - 2097152 = 2968384 on. An asked offset of 3000000 then has
        // to be met exactly, while 2000000 may be skipped.
        if (start < v.requested) {
            violation(name() + ": attached " + id + " at " + std::to_string(start) +
                      " below the asked offset " + std::to_string(v.requested) +
                      ": bytes would repeat");
        } else if (start > v.requested) {
            // Legal only when the ring no longer held the asked offset, that is
            // when it lies more than the ring's size behind the end; the end is
            // at most what the producer has written by now.
            if (v.requested >= produced - ringSize)
                violation(name() + ": attached " + id + " at " + std::to_string(start) +
                          " skipping from " + std::to_string(v.requested) +
                          " although the ring still held it (producer below " +
                          std::to_string(produced) + ")");
            // The ring's end was at highBefore or later when the service answered, so it cannot
            // start more than ringSize before that: with highBefore at 6000000 the start must be
            // 3902848 or more.
            if (start < v.highBefore - ringSize)
                violation(name() + ": attached " + id + " at " + std::to_string(start) +
                          ", older than the ring can hold (another front end had " +
                          std::to_string(v.highBefore) + ")");
            t.gaps++;
            t.gapBytes += start - v.requested;
        }
        if (start > produced)
            violation(name() + ": attached " + id + " at " + std::to_string(start) +
                      " beyond what the command wrote (below " + std::to_string(produced) + ")");
        v.pos = start;
    }

    // Takes one chunk of a stream. No offset comes with it, so v.pos, moved along by each chunk,
    // says where the bytes belong; firstMismatch compares them with the content that the seed
    // gives there.
    void onData(const std::string& id, const std::string& payload) {
        auto it = views_.find(id);
        if (it == views_.end()) {
            violation(name() + ": data for " + id + " that it never owned");
            return;
        }
        view& v = it->second;
        bool mayReceive = v.owned || v.releasing || (v.killed && !v.killSynced);
        // A read in progress when "kill" closed the terminal is still sent.
        if (!mayReceive && !v.killed) {
            violation(name() + ": data for " + id + " which it does not own (at " +
                      std::to_string(v.pos) + ")");
            return;
        }
        auto bytes = b64decode(payload);
        if (!bytes) {
            violation(name() + ": data for " + id + " is not base64");
            return;
        }
        int64_t bad = firstMismatch(v.seed, v.pos, *bytes);
        if (bad >= 0) {
            violation(name() + ": wrong byte in " + id + " at offset " + std::to_string(bad) +
                      " (chunk of " + std::to_string(bytes->size()) + " at " +
                      std::to_string(v.pos) + ")");
            // Resynchronise is impossible; skip the chunk.
        }
        v.pos += int64_t(bytes->size());
        if (v.pos > v.length)
            violation(name() + ": " + id + " received up to " + std::to_string(v.pos) +
                      ", beyond the command's " + std::to_string(v.length) + " bytes");
        t.bytes += int64_t(bytes->size());
        t.dataLines++;
        std::lock_guard g(reg_.mu);
        auto& r = reg_.s[id];
        // high only grows; max is needed because a front end that replays older bytes is behind
        // what another has received.
        r.high = std::max(r.high, v.pos);
    }

    // The front end that gets "exit" must have reached the end: pos has to equal length, also
    // after gaps, since onAttached moved pos past them. An "exit" after a kill is accepted until
    // the kill's sync is answered, but must still come with the full stream and the command's own
    // code.
    void onExit(const std::string& id, const std::string& code) {
        auto it = views_.find(id);
        if (it == views_.end()) {
            violation(name() + ": exit for " + id + " that it never owned");
            return;
        }
        view& v = it->second;
        if (v.killed && v.killSynced) {
            violation(name() + ": exit for " + id + " after its kill was done");
        } else if (!(v.owned || v.releasing || v.killed)) {
            violation(name() + ": exit for " + id + " which it does not own");
        }
        if (v.pos != v.length)
            violation(name() + ": exit for " + id + " after " + std::to_string(v.pos) + " of " +
                      std::to_string(v.length) + " bytes");
        if (code != std::to_string(v.code))
            violation(name() + ": exit code " + code + " for " + id + ", want " +
                      std::to_string(v.code));
        t.exits++;
        if (v.killed) t.raceExits++;
        v.owned = false;
        std::lock_guard g(reg_.mu);
        // Counted across all front ends, so a second "exit" is found even when it goes to another
        // connection.
        if (++reg_.s[id].exits > 1) violation(name() + ": a second exit for " + id);
    }

    int idx_;
    bool relay_;
    bool stalls_;
    const config& cfg_;
    registry& reg_;
    std::mt19937_64 rnd_;
    std::unique_ptr<endpoint> ln_;
    std::map<std::string, view> views_;
    struct echo {
        std::string id;
        uint64_t seed;
        int64_t length;
        int slot;
        int64_t wpos = 0;
        bool ready = false;
    };
    std::vector<echo> echoes_;
    std::vector<std::string> abandoned_;
    std::map<std::string, std::pair<clk::time_point, std::vector<std::string>>> syncs_;
    int seq_ = 0;
    FILE* trace_ = nullptr;
};

// Samples the service's figures while the run lasts.
struct monitor {
    pid_t pid;
    procStats peak;
    std::atomic<bool> stop{false};
    std::thread th;
    explicit monitor(pid_t p) : pid(p) {
        th = std::thread([this] {
            while (!stop) {
                auto s = statsOf(pid);
                if (s.ok) {
                    peak.ok = true;
                    // Each figure keeps its own maximum, so the peaks need not come from one
                    // moment; a failed sample is left out.
                    peak.fds = std::max(peak.fds, s.fds);
                    peak.threads = std::max(peak.threads, s.threads);
                    peak.children = std::max(peak.children, s.children);
                    peak.zombies = std::max(peak.zombies, s.zombies);
                    peak.rssKb = std::max(peak.rssKb, s.rssKb);
                }
                std::this_thread::sleep_for(250ms);
            }
        });
    }
    ~monitor() {
        // Must be set before join, or the loop would not end.
        stop = true;
        th.join();
    }
};

// Attaches to every session left at the end: finished ones must replay to
// their last byte and report their exit code; running ones are killed.
void sweep(const config& cfg, registry& reg) {
    auto ln = endpoint::tcp(cfg.dir);
    if (!ln) {
        violation("sweep: cannot connect");
        return;
    }
    std::map<std::string, sessionRec> left;
    {
        std::lock_guard l(reg.mu);
        // Copied out so that the lock is not held during the waits below, which can take 10 s per
        // session.
        for (auto& [id, s] : reg.s)
            if (!s.killed && s.exits == 0 && !s.tag.empty()) left[id] = s;
    }
    int collected = 0, killed = 0;
    for (auto& [id, s] : left) {
        // The counter says whether the command has written everything. An echo session whose
        // feeding stopped early stays below length as well and is killed here.
        if (reg.prog->get(s.slot) < s.length) {
            ln->send("kill\t" + id);
            killed++;
            continue;
        }
        ln->send("attach\t" + id + "\t" + s.tag + "\t0");
        int64_t pos = -1;
        bool done = false;
        auto end = clk::now() + 10s;
        while (!done && clk::now() < end) {
            auto l = ln->line(500ms);
            if (!l) continue;
            auto f = split(*l);
            if (f.size() < 2 || f[1] != id) continue;
            if (f[0] == "noattach") {
                // An exit sent to a front end that was just leaving is lost with it, so "noattach"
                // is accepted for such a session.
                if (!s.mayLoseExit)
                    violation("sweep: " + id + " finished but was not collected, and is gone");
                done = true;
            } else if (f[0] == "attached" && f.size() > 4) {
                pos = std::stoll(f[4]);
                // The attach asks for 0, so the replay must begin with the oldest byte the ring
                // holds: 0 for a stream of 1 MiB, 5242880 - 2097152 = 3145728 for one of 5 MiB.
                if (pos != std::max<int64_t>(0, s.length - ringSize))
                    violation("sweep: " + id + " replays from " + f[4] + ", want " +
                              std::to_string(std::max<int64_t>(0, s.length - ringSize)));
            } else if (f[0] == "data" && f.size() > 2 && pos >= 0) {
                auto b = b64decode(f[2]).value_or("");
                if (int64_t bad = firstMismatch(s.seed, pos, b); bad >= 0)
                    violation("sweep: wrong byte in " + id + " at " + std::to_string(bad));
                pos += int64_t(b.size());
            } else if (f[0] == "exit") {
                if (pos != s.length)
                    violation("sweep: exit for " + id + " after " + std::to_string(pos) + " of " +
                              std::to_string(s.length) + " bytes");
                if (f.size() < 3 || f[2] != std::to_string(s.code))
                    violation("sweep: wrong exit code for " + id);
                collected++;
                done = true;
            }
        }
        if (!done) violation("sweep: no exit for finished session " + id + " within 10 s");
    }
    figure("sweep: finished sessions collected", std::to_string(collected));
    figure("sweep: running sessions killed", std::to_string(killed));
    if (!ln->list(5s)) violation("sweep: no list reply");
}

// Sessions that ended while nobody owned them, attached by two front ends at
// the same moment: each must report its exit exactly once.
void keptExitRace(const config& cfg, int rounds) {
    int sessions = 0, doubled = 0, lost = 0;
    for (int r = 0; r < rounds; r++) {
        std::vector<std::string> ids;
        {
            auto a = endpoint::tcp(cfg.dir);
            if (!a) {
                violation("kept-exit race: cannot connect");
                return;
            }
            for (int i = 0; i < 40; i++) {
                std::string id = "k" + std::to_string(r) + "-" + std::to_string(i);
                // The shell waits for a line of input, so the session stays alive until the write
                // below, after its front end has left.
                a->send(spawnLine(id, {"sh", "-c", "read x; exit 7"}));
                ids.push_back(id);
            }
            for (auto& id : ids)
                if (!a->expect("spawned", id, 10s)) violation("kept-exit race: no spawned " + id);
            // Leaving orphans the sessions.
        }
        // They end now, unowned, and keep their exit code.
        if (auto w = endpoint::tcp(cfg.dir)) {
            for (auto& id : ids)
                w->send("write\t" + id + "\t" + b64encode("\n"));
            // Waiting for the reply keeps w connected until the service has got through the
            // writes, because unread writes are lost with the connection.
            w->list(5s);
        }
        std::this_thread::sleep_for(1000ms);
        std::map<std::string, int> exits;
        std::map<std::string, std::string> story;  // what each front end saw, per session
        std::mutex mu;
        // Run by two threads at once. It attaches to all sessions in one go and then counts
        // answers, "exit" or "noattach", until there are as many as sessions or 10 s are over;
        // "detached" is no answer. exits and story are shared by the threads, hence the lock on
        // mu.
        auto attacher = [&](char who) {
            auto b = endpoint::tcp(cfg.dir);
            if (!b) return;
            for (auto& id : ids)
                b->send("attach\t" + id + "\t-\t0");
            int answers = 0;
            auto end = clk::now() + 10s;
            while (answers < int(ids.size()) && clk::now() < end) {
                auto l = b->line(500ms);
                if (!l) continue;
                auto f = split(*l);
                if (f.size() > 1 && f[0] != "data") {
                    std::lock_guard g(mu);
                    story[f[1]] += std::string(1, who) + ":" + f[0] + " ";
                }
                if (f[0] == "noattach" || f[0] == "detached") {
                    if (f[0] == "noattach") answers++;
                } else if (f[0] == "exit") {
                    answers++;
                    std::lock_guard g(mu);
                    exits[f[1]]++;
                }
            }
        };
        std::thread t1(attacher, 'A'), t2(attacher, 'B');
        t1.join();
        t2.join();
        for (auto& id : ids) {
            sessions++;
            // The count covers both front ends: above 1 the exit was reported more than once, at 0
            // neither of them got it.
            if (exits[id] > 1) doubled++;
            if (exits[id] == 0) lost++;
            if (exits[id] != 1) note("kept-exit race: " + id + ": " + story[id]);
        }
    }
    figure("kept-exit race: sessions", std::to_string(sessions));
    if (doubled)
        violation("kept-exit race: " + std::to_string(doubled) + " of " + std::to_string(sessions) +
                  " sessions reported exit to both front ends");
    if (lost)
        violation("kept-exit race: " + std::to_string(lost) + " of " + std::to_string(sessions) +
                  " sessions reported no exit to either front end");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: a process started as a producer runs only produce and sets up no churn run
    // of its own.
    if (producerMode(argc, argv)) return produce(argc, argv);
    auto opt = setup(argc, argv);
    std::printf("== churn with checksums\n");
    tempDir dir("churn");
    config cfg;
    cfg.host = opt.host;
    cfg.dir = dir.path();
    cfg.counterFile = dir.path() + "/progress";
    // With "race" the front ends get 0 s: they connect, sync and leave, and keptExitRace does the
    // real work.
    int seconds = opt.only == "race" ? 0 : opt.full ? 180 : 12;
    int tcpEnds = opt.full ? 3 : 2, relayEnds = opt.full ? 3 : 2;
    cfg.liveTarget = opt.full ? 16 : 8;
    cfg.maxLength = opt.full ? (24 << 20) : (8 << 20);
    counters prog(cfg.counterFile, 100000);
    registry reg;
    reg.prog = &prog;

    auto svc = startService(opt.host, cfg.dir);
    if (!svc) {
        violation("the service did not start");
        return finish("churn");
    }
    pid_t svcPid = svc->pid();
    auto base = statsOf(svcPid);
    totals all;
    auto t0 = clk::now();
    {
        monitor mon(svcPid);
        std::vector<std::unique_ptr<frontEnd>> fes;
        // The first tcpEnds front ends use TCP and the rest relays; the first of each kind stalls.
        // With 2 + 2, numbers 0 and 1 are TCP, 2 and 3 relays, and 0 and 2 stall. Each gets a seed
        // of its own, so their draws differ.
        for (int i = 0; i < tcpEnds + relayEnds; i++)
            fes.push_back(std::make_unique<frontEnd>(i, i >= tcpEnds, i == 0 || i == tcpEnds, cfg,
                                                     reg, opt.seed + i));
        std::vector<std::thread> ths;
        auto until = clk::now() + std::chrono::seconds(seconds);
        for (auto& fe : fes)
            ths.emplace_back([&fe, until] { fe->run(until); });
        for (auto& th : ths)
            th.join();
        for (auto& fe : fes)
            all.add(fe->t);
        if (!svc->running()) violation("the service died during the run");
        figure("service at start", show(base));
        figure("service peak during the run", "fds " + std::to_string(mon.peak.fds) + ", threads " +
                                                  std::to_string(mon.peak.threads) + ", children " +
                                                  std::to_string(mon.peak.children) + ", RSS " +
                                                  std::to_string(mon.peak.rssKb) + " KiB");
    }
    // Taken before the sweep and the race, so the MiB/s figure covers only the churn with its
    // drain.
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    sweep(cfg, reg);
    keptExitRace(cfg, opt.full ? 20 : 1);

    // Quit: the service ends and no process of any session survives it.
    std::vector<pid_t> groups;
    {
        std::lock_guard l(reg.mu);
        for (auto& [id, s] : reg.s)
            if (s.pid > 0) groups.push_back(s.pid);
    }
    if (auto ln = endpoint::tcp(cfg.dir)) ln->send("quit");
    int st = svc->wait(10s);
    if (st != 0) violation("service after quit: status " + std::to_string(st) + " (want 0)");
    std::this_thread::sleep_for(2s);
    if (auto left = inGroups(groups); !left.empty())
        violation(std::to_string(left.size()) + " session processes alive 2 s after quit (pid " +
                  std::to_string(left[0]) + ")");

    figure("front ends (tcp + relay)", std::to_string(tcpEnds) + " + " + std::to_string(relayEnds));
    figure("duration", fmt(secs, 0) + " s");
    figure("sessions started", std::to_string(all.spawns));
    figure("exits received (with every byte)", std::to_string(all.exits));
    figure("kills", std::to_string(all.kills) +
                        " (exits that raced a kill: " + std::to_string(all.raceExits) + ")");
    figure("bytes checked", fmt(double(all.bytes) / 1048576, 1) + " MiB in " +
                                std::to_string(all.dataLines) + " data lines (" +
                                fmt(double(all.bytes) / 1048576 / secs, 1) + " MiB/s)");
    figure("written to echo sessions", fmt(double(all.writtenBytes) / 1048576, 1) + " MiB in " +
                                           std::to_string(all.writes) + " writes");
    figure("attaches / detaches / releases", std::to_string(all.attaches) + " / " +
                                                 std::to_string(all.detaches) + " / " +
                                                 std::to_string(all.releases));
    figure(
        "gaps where the ring had wrapped",
        std::to_string(all.gaps) + " (" + fmt(double(all.gapBytes) / 1048576, 1) + " MiB skipped)");
    figure("noattach (session already gone)", std::to_string(all.noattach));
    figure("stalls / dropped by the service / reconnects", std::to_string(all.stalls) + " / " +
                                                               std::to_string(all.drops) + " / " +
                                                               std::to_string(all.reconnects));
    figure("list round trip p50 / p99 / max", fmt(percentile(all.listMs, 50)) + " / " +
                                                  fmt(percentile(all.listMs, 99)) + " / " +
                                                  fmt(percentile(all.listMs, 100)) + " ms");
    {
        std::lock_guard l(reg.mu);
        // A "noattach" is in order for a session that was killed, has reported its exit, or may
        // have lost it with a departing front end. It is judged only here because a kill or an
        // exit can become known after the answer.
        for (auto& [id, s] : reg.s)
            if (s.noattach && !s.killed && s.exits == 0 && !s.mayLoseExit)
                violation(id + " answered noattach but was neither killed nor collected");
    }
    return finish("churn");
}
