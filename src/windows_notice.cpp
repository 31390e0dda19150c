/*
 * Chooses a text by game phase and hands it to the application; the phases without a text return
 * before anything is posted.
 */
#include "windows_notice.hpp"

#include <string>

namespace windows_notice {

void show(shell::AppHandle& app, game::Phase phase) {
  std::string_view text;
  switch (phase) {
    case game::Phase::RUNNING: text = kRunning; break;
    case game::Phase::FAILED: text = kFailed; break;
    case game::Phase::STARTING:
    case game::Phase::STOPPED: return;
  }
  app.notify(std::string(kTitle), std::string(text));
}

}  // namespace windows_notice
