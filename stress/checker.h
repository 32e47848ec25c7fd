// A front end's reader for the stress programs: a thread that reads every
// line of one endpoint and checks each stream against its producer.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "stress.h"

namespace st {

// Reads one front end's lines on a thread of its own and checks every stream
// it owns against the producer's content.
class checker {
  public:
    struct stream {
        uint64_t seed = 0;
        bool check = true;  // the content is a producer's stream
        int slot = 0;
        std::string tag;
        pid_t pid = 0;
        int64_t pos = 0;
        bool exited = false;
        int code = 0;
        std::string text;  // the first bytes of a stream that is not checked
        std::string textAtExit;
    };

    checker(endpoint& ln, std::string name) : ln_(ln), name_(std::move(name)) {
        th_ = std::thread([this] { loop(); });
    }
    ~checker() { stopNow(); }
    void stopNow() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }

    // Expects a session with this seed under id (before sending spawn or attach).
    void expect(const std::string& id, uint64_t seed, int slot, int64_t pos = 0,
                bool check = true) {
        std::lock_guard l(mu_);
        auto& s = s_[id];
        s.check = check;
        s.seed = seed;
        s.slot = slot;
        s.pos = pos;
    }
    stream get(const std::string& id) {
        std::lock_guard l(mu_);
        return s_[id];
    }
    // Waits until pred(stream) holds.
    template <typename P>
    bool waitFor(const std::string& id, P pred, ms timeout) {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, timeout, [&] { return pred(s_[id]); });
    }
    // Sends "list" and waits for its reply; the round trip in ms, or -1.
    double list(ms timeout, std::string* payload = nullptr) {
        std::string id = "q" + std::to_string(++seq_);
        auto t0 = clk::now();
        ln_.send("list\t" + id);
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, timeout, [&] { return replies_.count(id) > 0; })) return -1;
        if (payload) *payload = replies_[id];
        return std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    }
    bool ended() {
        std::lock_guard l(mu_);
        return ended_;
    }
    int64_t bytes() {
        std::lock_guard l(mu_);
        return bytes_;
    }
    // Lines taken so far, of any kind.
    int64_t lines() {
        std::lock_guard l(mu_);
        return lines_;
    }

  private:
    void loop() {
        while (!stop_) {
            auto l = ln_.line(100ms);
            if (!l) {
                if (ln_.ended()) {
                    std::lock_guard g(mu_);
                    ended_ = true;
                    cv_.notify_all();
                    return;
                }
                continue;
            }
            take(*l);
        }
    }

    void take(const std::string& l) {
        auto f = split(l);
        std::lock_guard g(mu_);
        lines_++;
        std::string id = f.size() > 1 ? f[1] : "";
        if (f[0] == "data" && f.size() > 2) {
            auto it = s_.find(id);
            auto b = b64decode(f[2]);
            if (it == s_.end() || !b) {
                violation(name_ + ": unexpected data for " + id);
                return;
            }
            if (int64_t bad =
                    it->second.check ? firstMismatch(it->second.seed, it->second.pos, *b) : -1;
                bad >= 0)
                violation(name_ + ": wrong byte in " + id + " at offset " + std::to_string(bad));
            it->second.pos += int64_t(b->size());
            if (!it->second.check && it->second.text.size() < 4096) it->second.text += *b;
            bytes_ += int64_t(b->size());
        } else if (f[0] == "spawned" && f.size() > 3) {
            s_[id].tag = f[3];
            s_[id].pid = pid_t(std::stol(f[2]));
        } else if (f[0] == "attached" && f.size() > 4) {
            auto& s = s_[id];
            int64_t start = std::stoll(f[4]);
            if (start != s.pos)
                violation(name_ + ": attached " + id + " at " + f[4] + ", asked for " +
                          std::to_string(s.pos));
            s.tag = f[3];
            s.pos = start;
        } else if (f[0] == "exit" && f.size() > 2) {
            s_[id].exited = true;
            s_[id].textAtExit = s_[id].text;
            s_[id].code = std::atoi(f[2].c_str());
        } else if (f[0] == "reply" && f.size() > 1) {
            replies_[id] = f.size() > 2 ? b64decode(f[2]).value_or("") : "";
        } else if (f[0] == "error") {
            violation(name_ + ": " + l.substr(0, 200));
        }
        cv_.notify_all();
    }

    endpoint& ln_;
    std::string name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, stream> s_;
    std::map<std::string, std::string> replies_;
    bool ended_ = false;
    int64_t bytes_ = 0;
    int64_t lines_ = 0;
    std::atomic<int> seq_{0};
    std::atomic<bool> stop_{false};
    std::thread th_;
};

}  // namespace st
