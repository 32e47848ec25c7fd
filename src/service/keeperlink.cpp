#include "keeperlink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "host.h"
#include "proc.h"
#include "session.h"
#include "state.h"
#include "system.h"

namespace {

// A session as the keeper holds it for a take-over.
std::string keptRecord(const session& s) {
    savedSession x;
    x.id = s.id;
    x.gen = s.gen;
    x.pid = s.pid;
    x.argv = s.argv;
    x.folder = s.folder;
    x.createdMs = s.createdMs;
    x.cols = s.cols;
    x.rows = s.rows;
    return encodeKeptSession(x);
}

// The keeper ended: the service goes on without one.
void lost(keeperLink& k) {
    k.h->loop.unwatch(k.sock.get());
    k.sock.reset();
    k.behind = false;
    k.life.reset();
    k.process.reset();
}

// Sends one message; false when the link is behind or ended.
bool put(keeperLink& k, keptKind kind, pid_t pid, std::string_view record = {},
         const std::vector<int>& fds = {}, uint32_t flags = 0) {
    if (!k.sock.valid() || k.behind) return false;
    if (keptSend(k.sock.get(), kind, pid, record, fds, flags)) return true;
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS || e == ETOOMANYREFS || e == ENOMEM) {
        k.behind = true;
        k.h->loop.want(k.sock.get(), onRead | onWrite);
        return false;
    }
    lost(k);
    return false;
}

// What the keeper holds of s: its record and descriptors.
bool hold(keeperLink& k, session& s) {
    std::string record = keptRecord(s);
    // A session whose record does not fit (an id or folder of tens of KiB)
    // is not kept; the others are.
    if (record.size() > keptRecordLimit) return true;
    std::vector<int> fds;
    uint32_t flags = 0;
    if (int r = ringDescriptor(*s.out); r >= 0) fds.push_back(r), flags |= keptRing;
    if (s.pty.valid()) fds.push_back(s.pty.get()), flags |= keptPty;
    // The child is unreaped (this process's, or the keeper's until the
    // session is gone), so its number names it here.
    auto proc = processHandle(s.pid);
    if (proc) fds.push_back(proc->get()), flags |= keptProc;
    return put(k, keptKind::hold, s.pid, record, fds, flags);
}

bool putService(keeperLink& k) {
    return put(k, keptKind::service, 0, k.record, k.fds, k.flags);
}

// The keeper's process: the creator of the socket pair, while it is still
// this process's parent (so the descriptor names it, not a process that
// took its number).
std::optional<fd> keeperItself(int sock) {
#if defined(SO_PEERCRED)
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 1)
        return std::nullopt;
    auto p = processHandle(cred.pid);
    if (p && ::getppid() == cred.pid) return p;
#else
    (void)sock;
#endif
    return std::nullopt;
}

// What the keeper says: the life page, and the end of a child it took over
// from an earlier service.
void heard(keeperLink& k) {
    for (;;) {
        pollfd w{k.sock.get(), POLLIN, 0};
        if (::poll(&w, 1, 0) <= 0) return;
        bool wouldBlock = false;
        auto m = keptReceive(k.sock.get(), nullptr, &wouldBlock);
        if (!m && wouldBlock) continue;
        if (!m) return lost(k);
        if (m->kind == keptKind::beat && !m->fds.empty()) {
            k.life = lifePageAttach(std::move(m->fds[0]));
            keeperLinkBeat(k);
            continue;
        }
        if (m->kind != keptKind::ended) continue;
        for (auto& [id, s] : k.h->sessions)
            if (s->pid == m->pid) sessionAdoptedEnded(*s, m->status);
        for (auto& [timer, s] : k.h->doomed)
            if (s->pid == m->pid) sessionAdoptedEnded(*s, m->status);
    }
}

}  // namespace

void keeperLinkStart(keeperLink& k, host& h, std::string record, std::vector<int> fds,
                     uint32_t flags) {
    k.h = &h;
    k.record = std::move(record);
    k.fds = std::move(fds);
    k.flags = flags;
    if (!k.sock.valid()) return;
    // Sends never wait: a keeper that stops reading puts the link behind.
    ::fcntl(k.sock.get(), F_SETFL, ::fcntl(k.sock.get(), F_GETFL) | O_NONBLOCK);
    k.process = keeperItself(k.sock.get());
    k.parent = ::getppid();
    h.loop.watch(k.sock.get(), onRead, [&k](unsigned ev) {
        if (ev & onWrite) keeperLinkRelink(k);
        if (k.sock.valid()) heard(k);
    });
    (void)putService(k);
}

void keeperLinkTell(keeperLink& k, session& s, sessionChange c) {
    switch (c) {
        case sessionChange::started:
            (void)hold(k, s);
            return;
        case sessionChange::resized: {
            std::string record = keptRecord(s);
            if (record.size() <= keptRecordLimit) (void)put(k, keptKind::update, s.pid, record);
            return;
        }
        case sessionChange::closed:
            (void)put(k, keptKind::closed, s.pid);
            return;
        case sessionChange::killed:
            (void)put(k, keptKind::killed, s.pid);
            return;
        case sessionChange::gone:
            (void)put(k, keptKind::gone, s.pid);
            return;
    }
}

void keeperLinkRelink(keeperLink& k) {
    if (!k.sock.valid()) return;
    // Cut short by a full link, the copy is sent again whole the next time.
    k.behind = false;
    bool ok = put(k, keptKind::relink, 0) && putService(k);
    for (auto it = k.h->sessions.begin(); ok && it != k.h->sessions.end(); ++it)
        ok = hold(k, *it->second);
    for (auto it = k.h->doomed.begin(); ok && it != k.h->doomed.end(); ++it)
        ok = hold(k, *it->second) && put(k, keptKind::killed, it->second->pid);
    if (ok && put(k, keptKind::relinked, 0) && k.sock.valid()) k.h->loop.want(k.sock.get(), onRead);
}

void keeperLinkForget(keeperLink& k, pid_t pid) {
    (void)put(k, keptKind::gone, pid);
}

void keeperLinkBeat(keeperLink& k) {
    if (k.life) k.life->page->beats.fetch_add(1);
}

void keeperLinkBye(keeperLink& k) {
    if (k.life) k.life->page->bye.store(1);
    if (put(k, keptKind::bye, 0) || !k.sock.valid()) return;
#if OSTREL_HAS_PIDFD
    if (k.process) (void)::syscall(SYS_pidfd_send_signal, k.process->get(), SIGKILL, nullptr, 0);
#else
    // By its number, while it is still this process's parent: until it has
    // ended nobody else can have that number.
    if (k.parent > 1 && ::getppid() == k.parent) ::kill(k.parent, SIGKILL);
#endif
}
