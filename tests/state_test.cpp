// The state format that crosses an upgrade: everything written is read back,
// and a state that is cut, damaged or of an unknown format is refused.

#include <gtest/gtest.h>

#include <string>

#include "state.h"

namespace {

hostState sample() {
    hostState s;
    s.dataDir = "/tmp/data";
    s.listenFd = 5;
    s.lockFd = 3;
    s.localFd = 6;
    s.port = 40123;
    s.token = std::string(48, 'f');
    s.idleChecks = 7;
    savedConn c;
    c.sock = 9;
    c.unread = "list\tL\nwrite\ts\tYQ==\n";
    c.out.push_back({false, "data\ts\tYQ==\n", "", 0, 0});
    c.out.push_back({true, "", "s", 10, 20});
    s.conns.push_back(c);
    s.conns.push_back({11, 5, "", {}});
    savedSession x;
    x.id = "s";
    x.gen = "0a1b2c3d";
    x.pid = 4242;
    x.pty = 12;
    x.owner = 1;
    x.out->buf.assign(16384, 'r');
    x.out->total = 300;
    x.outputEnded = true;
    x.input.push_back({"typed", 0});
    x.input.push_back({"more", -1});
    x.argv = {"vim", "notes.txt"};
    x.folder = "/home/me";
    x.createdMs = 1797000000000;
    x.cols = 120;
    x.rows = 40;
    x.followers = {0};
    s.sessions.push_back(x);
    savedSession kept;
    kept.id = "k";
    kept.pid = 4243;
    kept.hasExit = true;
    kept.exitCode = 5;
    s.sessions.push_back(kept);
    // Taken over from a service that died: a ring by descriptor, the child
    // the keeper's, its status known.
    savedSession adopted;
    adopted.id = "a";
    adopted.pid = 4245;
    adopted.pty = 14;
    adopted.ringFd = 15;
    adopted.out->total = 5 << 20;
    adopted.adopted = true;
    adopted.hasStatus = true;
    adopted.status = 7 << 8;
    s.sessions.push_back(adopted);
    s.keeperFd = 16;
    s.kills.push_back({4244, 1200});
    s.askers.push_back({0, "up-1"});
    return s;
}

// Little-endian numbers and texts as the state lays them out, for states
// written by hand.
struct bytes {
    std::string out;
    bytes& num(int64_t v) {
        for (int i = 0; i < 8; i++)
            out.push_back(char((uint64_t(v) >> (8 * i)) & 0xff));
        return *this;
    }
    bytes& text(std::string_view t) {
        num(int64_t(t.size()));
        out.append(t);
        return *this;
    }
};

// The sample with its first session 70,000 columns wide, which no session
// can be: its columns' number patched in the written state.
std::string sizeBeyond16Bits() {
    hostState s = sample();
    s.sessions[0].cols = 0xabcd;
    std::string text = encodeState(s);
    std::string was = bytes().num(0xabcd).num(40).out;
    auto at = text.find(was);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, was.size(), bytes().num(70000).num(40).out);
    return text;
}

// The sample as format 6 laid it out: a session's facts apart, the first
// three before its terminal, the rest after its input.
std::string sampleInFormat6() {
    hostState st = sample();
    bytes b;
    b.out = "ostrel-host state\n";
    b.out.append(std::string("\x06\0\0\0", 4));
    b.text(st.dataDir).num(st.listenFd).num(st.lockFd).num(st.port).text(st.token);
    b.num(st.idleChecks).num(int64_t(st.conns.size()));
    for (auto& c : st.conns) {
        b.num(c.sock).num(c.features).text(c.unread).num(int64_t(c.out.size()));
        for (auto& it : c.out)
            b.num(it.range).text(it.line).text(it.id).num(it.from).num(it.to);
    }
    b.num(int64_t(st.sessions.size()));
    for (auto& x : st.sessions) {
        b.text(x.id).text(x.gen).num(x.pid).num(x.pty).num(x.owner);
        b.text(x.ringFd >= 0 ? std::string_view()
                             : std::string_view(x.out->buf.data(), x.out->buf.size()));
        b.num(x.out->total).num(x.hasExit).num(x.exitCode).num(x.outputEnded);
        b.num(int64_t(x.input.size()));
        for (auto& in : x.input)
            b.text(in.bytes).num(in.from);
        b.num(int64_t(x.argv.size()));
        for (auto& a : x.argv)
            b.text(a);
        b.text(x.folder).num(x.createdMs).num(x.cols).num(x.rows).num(x.exitSignal);
        b.num(x.screen.kept).num(x.screen.cols).num(x.screen.rows).num(x.screen.offset);
        b.text(x.screen.bytes).num(int64_t(x.followers.size()));
        for (int32_t f : x.followers)
            b.num(f);
        b.num(x.ringFd).num(x.adopted).num(x.hasStatus).num(x.status);
    }
    b.num(int64_t(st.kills.size()));
    for (auto& k : st.kills)
        b.num(k.pid).num(k.msLeft);
    b.num(int64_t(st.askers.size()));
    for (auto& a : st.askers)
        b.num(a.conn).text(a.id);
    b.num(st.localFd).num(st.keeperFd);
    return b.out;
}

// A state the program before wrote (format 6) is read as it was written,
// and gives the same state as this format.
TEST(State, TheFormatBeforeIsReadAsItWasWritten) {
    std::string why;
    auto back = decodeState(sampleInFormat6(), why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(encodeState(*back), encodeState(sample()));
    EXPECT_EQ(back->sessions[0].argv, sample().sessions[0].argv);
    EXPECT_EQ(back->sessions[0].cols, 120);
    EXPECT_EQ(back->sessions[0].folder, "/home/me");
}

TEST(State, WhatIsWrittenIsReadBack) {
    std::string text = encodeState(sample());
    std::string why;
    auto back = decodeState(text, why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(encodeState(*back), text);
    EXPECT_EQ(back->token, sample().token);
    ASSERT_EQ(back->sessions.size(), 3u);
    EXPECT_EQ(back->sessions[0].input[1].bytes, "more");
    EXPECT_EQ(back->sessions[1].exitCode, 5);
    ASSERT_EQ(back->conns[0].out.size(), 2u);
    EXPECT_TRUE(back->conns[0].out[1].range);
    EXPECT_EQ(back->conns[0].out[1].to, 20);
    EXPECT_EQ(back->askers[0].id, "up-1");
    EXPECT_EQ(back->sessions[0].argv[1], "notes.txt");
    EXPECT_EQ(back->sessions[0].rows, 40);
    EXPECT_EQ(back->sessions[0].followers, std::vector<int32_t>{0});
    EXPECT_EQ(back->localFd, 6);
    EXPECT_EQ(back->keeperFd, 16);
    auto& a = back->sessions[2];
    EXPECT_EQ(a.ringFd, 15);
    EXPECT_TRUE(a.out->buf.empty());
    EXPECT_EQ(a.out->total, 5 << 20);
    EXPECT_TRUE(a.adopted && a.hasStatus);
    EXPECT_EQ(a.status, 7 << 8);
    EXPECT_EQ(back->sessions[0].ringFd, -1);
}

TEST(State, KeptRecordsAreReadBackAndAnythingElseIsNot) {
    hostState s = sample();
    hostState svc;
    ASSERT_TRUE(decodeKeptService(encodeKeptService(s), svc));
    EXPECT_EQ(svc.dataDir, s.dataDir);
    EXPECT_EQ(svc.port, s.port);
    EXPECT_EQ(svc.token, s.token);
    auto x = decodeKeptSession(encodeKeptSession(s.sessions[0]));
    ASSERT_TRUE(x);
    EXPECT_EQ(x->id, "s");
    EXPECT_EQ(x->gen, "0a1b2c3d");
    EXPECT_EQ(x->pid, 4242);
    EXPECT_EQ(x->argv, s.sessions[0].argv);
    EXPECT_EQ(x->folder, "/home/me");
    EXPECT_EQ(x->createdMs, 1797000000000);
    EXPECT_EQ(x->cols, 120);
    EXPECT_EQ(x->rows, 40);
    // Arguments beyond what is kept are left out, the program's name never.
    savedSession big = s.sessions[0];
    big.argv = {"cat", std::string(40 << 10, 'a'), std::string(40 << 10, 'b')};
    auto cut = decodeKeptSession(encodeKeptSession(big));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->argv.size(), 2u);
    std::string text = encodeKeptSession(s.sessions[0]);
    for (size_t n : {size_t(0), size_t(8), text.size() - 1})
        EXPECT_FALSE(decodeKeptSession(text.substr(0, n))) << n;
    EXPECT_FALSE(decodeKeptSession(text + "x"));
    EXPECT_FALSE(decodeKeptService(text, svc));
}

TEST(State, CutOrDamagedStatesAreRefused) {
    std::string text = encodeState(sample());
    std::string why;
    // Every proper prefix is refused, with a reason.
    for (size_t n = 0; n < text.size(); n += (n < 200 ? 1 : 997)) {
        why.clear();
        EXPECT_FALSE(decodeState(text.substr(0, n), why)) << n;
        EXPECT_FALSE(why.empty());
    }
    EXPECT_FALSE(decodeState(text + "x", why)) << "bytes after the last field";

    auto with = [&](auto change) {
        hostState s = sample();
        change(s);
        return encodeState(s);
    };
    struct badCase {
        const char* name;
        std::string text;
    };
    const std::vector<badCase> cases = {
        {"owner out of range", with([](hostState& s) { s.sessions[0].owner = 2; })},
        {"input sender out of range", with([](hostState& s) { s.sessions[0].input[0].from = 7; })},
        {"asker out of range", with([](hostState& s) { s.askers[0].conn = -1 - 1; })},
        {"no process", with([](hostState& s) { s.sessions[1].pid = 0; })},
        {"small ring that wrapped", with([](hostState& s) { s.sessions[0].out->total = 20000; })},
        {"range backwards", with([](hostState& s) { s.conns[0].out[1].from = 30; })},
        {"descriptor below -1", with([](hostState& s) { s.listenFd = -2; })},
        {"size beyond 16 bits", sizeBeyond16Bits()},
    };
    for (auto& c : cases) {
        why.clear();
        EXPECT_FALSE(decodeState(c.text, why)) << c.name;
        EXPECT_EQ(why, "the state is damaged") << c.name;
    }
}

TEST(State, OnlyKnownFormatsAreRead) {
    std::string text = encodeState(sample());
    size_t at = text.find('\n') + 1;  // the format follows the magic line
    std::string why;
    for (uint32_t format : {0u, stateFormat + 1, 0xffffffffu}) {
        // A fresh copy gets just its four format bytes overwritten, lowest first, so the refusal
        // is due to the number alone.
        std::string t = text;
        for (int i = 0; i < 4; i++)
            t[at + size_t(i)] = char((format >> (8 * i)) & 0xff);
        EXPECT_FALSE(decodeState(t, why)) << format;
        EXPECT_NE(why.find("not one this program reads"), std::string::npos) << why;
    }
    EXPECT_TRUE(readsStateFormat(stateFormat));
    EXPECT_FALSE(decodeState("ostrel-host status\n", why));
    EXPECT_EQ(why, "not a host state");
}

}  // namespace
