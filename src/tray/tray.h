#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "logging/logger.h"
#include "tray/icons.h"

namespace haldrix::tray {

// What the UI asks of the platform's notification-area icon. Every call but
// Run may come from any thread.
class Facility {
 public:
  using ItemID = int;
  using ClickHandler = std::function<void(ItemID)>;

  virtual ~Facility() = default;
  // Runs the facility's loop on the calling thread until Quit: onReady once
  // the icon can be set up, onExit when the loop has ended. An error, at
  // once, when there is no display or no tray to show an icon in.
  virtual base::Status Run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(std::string_view text) = 0;
  virtual ItemID AddItem(std::string_view title, std::string_view tooltip) = 0;
  virtual ItemID AddCheckItem(std::string_view title, std::string_view tooltip, bool checked) = 0;
  virtual void AddSeparator() = 0;
  virtual void SetChecked(ItemID item, bool checked) = 0;
  // One call per click. Set before Run.
  virtual void OnClick(ClickHandler handler) = 0;
  // Ends the loop; idempotent.
  virtual void Quit() = 0;
};

// The facility of this platform: GTK with an AppIndicator (or an XEmbed tray
// icon) on Linux, Shell_NotifyIconW on Windows.
[[nodiscard]] std::unique_ptr<Facility> NewPlatformFacility(logging::Logger logger);

// The tray icon and its menu: the icon and tooltip follow the connection
// state; Dashboard, Auto-start on Login, View Log and Exit.
class UI {
 public:
  struct Options {
    std::string version;
    std::string dashboardURL;  // empty when the local API is off
    bool autoStart = false;    // the check mark's first state
    std::string logFile;
    std::function<void()> onExit;  // may be empty
    // Stand-ins for tests; by default the desktop opener and the login
    // registration of this platform.
    std::function<void(const std::string& target)> open;
    std::function<base::Status()> enableAutoStart;
    std::function<base::Status()> disableAutoStart;
  };

  UI(Facility& facility, logging::Logger logger, Options options, const Icons& icons);
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // On the main thread; returns when the tray has quit. An error when the
  // facility cannot show an icon.
  base::Status Run();
  // Any thread, at any time.
  void UpdateIcon(std::string_view state);

 private:
  void onReady();
  void clickLoop(const std::stop_token& stop);
  void showState(std::string_view state);

  Facility& facility_;
  logging::Logger logger_;
  Options options_;
  const Icons& icons_;
  Facility::ItemID dashboard_ = -1;
  Facility::ItemID autoStart_ = -1;
  Facility::ItemID viewLog_ = -1;
  Facility::ItemID exit_ = -1;
  bool checked_ = false;  // click loop only

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Facility::ItemID> clicks_;  // guarded by mu_
  std::mutex iconMu_;
  std::optional<std::string> lastState_;  // guarded by iconMu_
  bool ready_ = false;                    // guarded by iconMu_
  std::jthread clicksThread_;
};

// "HALDRIX Gateway v2.1.41 — Connected" and the two others.
[[nodiscard]] std::string StateTooltip(std::string_view version, std::string_view state);

}  // namespace haldrix::tray
