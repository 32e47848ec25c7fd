// One host: everything that serves front ends on one event loop. main (local
// and relay mode) and the service each make one and pass it in; nothing of
// it is process-wide, so two hosts can live in one process.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frontend.h"
#include "loop.h"
#include "mirror.h"

struct session;
using sessionRef = std::shared_ptr<session>;

// What the service's keeper hears of a session.
enum class sessionChange {
    started,  // now in the table: its terminal and ring are to be held
    resized,
    closed,  // its terminal is closed: the held copy goes too
    killed,  // out of the table, its hard kill due
    gone,    // its child is collected: nothing of it is held any longer
};

// What the service adds to three commands; empty in local and relay mode.
// Set by the service before it accepts front ends.
struct serviceHooks {
    // "bus": the line to every other connected front end.
    std::function<void(const frontRef& sender, std::string_view line)> broadcast;
    // "quit": ends the service and every session.
    std::function<void()> quit;
    // "upgrade": replaces the service's program, keeping every session; the
    // answer goes to u as a reply with request id.
    std::function<void(const frontRef& u, std::string_view id, std::string program)> upgrade;
    // Each change of a session the keeper holds.
    std::function<void(session& s, sessionChange c)> kept;
};

struct host {
    // screensProgram: the program run as the model process (empty: no
    // screen models).
    host(eventLoop& loop, std::string screensProgram);
    // Kills every session's and every doomed group at once, collects their
    // children and ends the model process. Call it on the loop's thread, with the
    // loop still alive; the loop runs nothing of this host afterwards.
    ~host();
    host(const host&) = delete;
    host& operator=(const host&) = delete;

    eventLoop& loop;
    // "local" from the start; "service" once the service process holds its lock.
    const char* mode = "local";
    serviceHooks hooks;

    std::map<std::string, sessionRef, std::less<>> sessions;  // by id
    // Sessions hung up and waiting for their hard kill. The reference keeps
    // each child unreaped, so its group cannot be anyone else's, until the
    // kill is sent.
    std::map<timerId, sessionRef> doomed;
    std::vector<sessionRef> restored;  // put back by an upgrade and not yet run
    bool ending = false;               // the sessions are being shut down

    // Front ends that asked for events, in the order they asked.
    std::vector<std::weak_ptr<frontEnd>> listeners;

    modelLinkRef screens;  // the model process of every session's screen

    // Every session's output goes through this one buffer: the loop reads
    // one terminal at a time.
    static constexpr size_t readSize = 65536;
    std::unique_ptr<char[]> readBuf{new char[readSize]};
};
