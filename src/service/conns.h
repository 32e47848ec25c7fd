// The service's connections: accepting them within the handshake's limits,
// the handshake itself, and the front ends they become, whose lines go to the
// dispatcher. Records live in the list until a connection has ended and
// nothing of it runs any more.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "fd.h"
#include "frontend.h"
#include "loop.h"
#include "source.h"

struct host;

// One accepted connection: its reader, and once it has passed the handshake,
// its output channel.
struct connection {
    fd sock;
    lineSource in;
    frontRef fe;  // set by the handshake
    timerId helloTimer = 0;
    bool ended = false;
    std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
};
using connRef = std::shared_ptr<connection>;

struct connections {
    host* h = nullptr;
    std::list<connRef> all;           // in the order they were accepted
    std::string token;                // what a hello must carry
    bool closing = false;             // the service ends: nothing new is accepted or run
    int listenFd = -1, localFd = -1;  // the listening sockets (the service's)
    size_t unprovenLimit = 0;
    bool waitsForDescriptors = false, waitsForHellos = false;
    bool ended = false;  // a connection ended since the last look (connsTakeEnded)
};

// Starts accepting on the listening sockets of cs (localFd -1: none).
void connsStart(connections& cs, host& h);
// Records a connection and reads it: its first line is the handshake.
connRef connsAdd(connections& cs, fd sock);
// Makes c, carried over an upgrade, a connected front end without a
// handshake; false when its output cannot be set up.
bool connsAdmit(connections& cs, const connRef& c);
// Ends a connection. At the end of its input (clean) what is queued for it is
// still written; otherwise, or when the front end stalled, the connection is
// reset at once. Its sessions lose their owner and keep running.
void connsEnd(connections& cs, const connRef& c, bool clean);
// Connected front ends.
size_t connsClients(const connections& cs);
// Ends the front ends that took nothing while output waited too long.
void connsEndStalled(connections& cs);
// Whether a connection ended since the last call.
bool connsTakeEnded(connections& cs);
// Sends line to every front end but sender; one that has too much queued
// already is ended instead.
void connsBroadcast(connections& cs, const frontRef& sender, std::string_view line);
