/*
 * Tracks open connections as raw pointers in a mutex-guarded set and shuts their sockets down on
 * request. An entry joins in add and leaves in its own destructor, so a shutdown never shrinks the
 * set. Entries keep the registry alive; it owns none of them.
 */
#include "http/connection_registry.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace quillfen::http {

ConnectionActivity::ConnectionActivity(std::shared_ptr<ConnectionRegistry> registry, int fd)
    : registry_(std::move(registry)), fd_(fd >= 0 ? ::dup(fd) : -1) {}

ConnectionActivity::~ConnectionActivity() {
  // Must come first: it waits for the registry's lock, so no closing loop can still use this
  // pointer or fd_ afterwards.
  registry_->remove(this);
  if (fd_ >= 0) ::close(fd_);
}

bool ConnectionActivity::draining() const { return registry_->draining(); }

void ConnectionActivity::shut_down() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::shared_ptr<ConnectionActivity> ConnectionRegistry::add(int fd) {
  auto activity = std::make_shared<ConnectionActivity>(shared_from_this(), fd);
  std::lock_guard lock(mu_);
  live_.insert(activity.get());
  // A connection accepted just as the drain began is idle: close it like the others.
  if (draining()) activity->shut_down();
  return activity;
}

void ConnectionRegistry::remove(ConnectionActivity* activity) {
  std::lock_guard lock(mu_);
  live_.erase(activity);
}

std::size_t ConnectionRegistry::start_drain() {
  // Set before close_idle locks, so a concurrent add is either in the set for that pass or sees
  // the flag.
  draining_.store(true, std::memory_order_release);
  return close_idle();
}

std::size_t ConnectionRegistry::close_idle() {
  std::lock_guard lock(mu_);
  std::size_t closed = 0;
  for (auto* activity : live_) {
    if (activity->idle()) {
      activity->shut_down();
      // An entry shut down earlier but still registered counts again.
      ++closed;
    }
  }
  return closed;
}

std::size_t ConnectionRegistry::close_all() {
  std::lock_guard lock(mu_);
  for (auto* activity : live_) activity->shut_down();
  return live_.size();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

}  // namespace quillfen::http
