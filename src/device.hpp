// The device-trust flow's shared state.
#pragma once

#include <mutex>

namespace device {

struct DeviceRuntime {
  // Held for the whole of one device operation, backend and secret-store calls included.
  std::mutex gate;
};

}  // namespace device
