// A listener on 127.0.0.1 that plays a service for clients under test: it
// takes one connection at a time, keeps every byte it receives, answers the
// first line of each connection with a fixed text, and counts connections.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kit {

class standIn {
  public:
    // answer: written once the first line of a connection has arrived
    // (nothing when empty).
    explicit standIn(std::string answer);
    ~standIn();
    standIn(const standIn&) = delete;
    standIn& operator=(const standIn&) = delete;

    int port() const { return port_; }
    // A discovery file's text that points at this listener.
    std::string announcement(const std::string& token) const;
    // Everything received, over every connection.
    std::string received();
    int accepted() const { return accepts_; }
    int closed() const { return closes_; }
    // Writes bytes to the connection being served.
    void write(const std::string& bytes);
    // Ends the connection being served.
    void hangUp();

  private:
    void serve();

    std::string answer_;
    int lfd_ = -1;
    int port_ = 0;
    std::thread t_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepts_{0}, closes_{0};
    std::mutex mu_;
    std::string got_;  // guarded by mu_
    int cfd_ = -1;     // guarded by mu_
};

}  // namespace kit
