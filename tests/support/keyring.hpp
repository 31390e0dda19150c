// Looking into and arranging the real keyring of a test run (see with-keyring):
// secret-tool for items, gdbus to lock, gnome-keyring-daemon to unlock again, and a
// private bus on which no Secret Service can start.
#pragma once

#include <optional>
#include <string>

#include "support/command.hpp"

namespace testing_support {

// The value of the item with these attributes; nullopt when there is none.
std::optional<std::string> keyring_lookup(const std::string& service, const std::string& account);
// Stores `value` exactly as given (any bytes, any size).
void keyring_plant(const std::string& service, const std::string& account, const std::string& value);
// How many items carry these attributes.
int keyring_count(const std::string& service, const std::string& account);
void keyring_lock();
void keyring_unlock();

// A D-Bus session bus of its own with no services to start; ended with the object.
class EmptyBus {
 public:
  EmptyBus();
  ~EmptyBus();
  EmptyBus(const EmptyBus&) = delete;
  EmptyBus& operator=(const EmptyBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::string address_;
  int pid_ = -1;
};

}  // namespace testing_support
