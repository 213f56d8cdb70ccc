/*
 * Connects the tray menu to the gateway. The constructor fills in default actions and sends every
 * facility click into a queue. Run hands the facility onReady, which builds the icon and menu and
 * starts a thread that works through that queue. UpdateIcon may be called from any thread at any
 * time; a state that arrives before the menu exists is remembered and shown in onReady. Choosing
 * Exit ends the click thread and calls Quit, after which Run joins the thread and returns.
 */
#include "tray/tray.h"

#include <fmt/format.h>

#include "base/open_url.h"
#include "startup/autostart.h"

namespace haldrix::tray {

std::string StateTooltip(std::string_view version, std::string_view state) {
  // authenticating counts as connecting; every other state, the empty one included, reads
  // Disconnected.
  if (state == "connected") {
    return fmt::format("HALDRIX Gateway v{} — Connected", version);
  }
  if (state == "connecting" || state == "authenticating") {
    return fmt::format("HALDRIX Gateway v{} — Connecting...", version);
  }
  return fmt::format("HALDRIX Gateway v{} — Disconnected", version);
}

UI::UI(Facility& facility, logging::Logger logger, Options options, const Icons& icons)
    : facility_(facility), logger_(std::move(logger)), options_(std::move(options)), icons_(icons) {
  if (!options_.open) {
    options_.open = [](const std::string& target) { (void)base::OpenURL(target); };
  }
  if (!options_.enableAutoStart) {
    options_.enableAutoStart = startup::Enable;
  }
  if (!options_.disableAutoStart) {
    options_.disableAutoStart = startup::Disable;
  }
  // The handler only queues the id and wakes the click thread, so the facility's thread never
  // waits on a browser opening or an auto-start change.
  facility_.OnClick([this](Facility::ItemID item) {
    {
      std::lock_guard lock(mu_);
      clicks_.push_back(item);
    }
    cv_.notify_all();
  });
}

UI::~UI() {
  // clicksThread_ is the last member, so it is destroyed, and joined, before the mutex and the
  // queue it uses.
  clicksThread_.request_stop();
  cv_.notify_all();
}

base::Status UI::Run() {
  // Blocks until the facility's loop ends; onReady runs on this thread before that loop starts.
  auto st = facility_.Run([this] { onReady(); }, [this] { logger_.Info("tray exiting"); });
  // The click thread is stopped and joined here, so no click is handled once Run has returned.
  clicksThread_.request_stop();
  cv_.notify_all();
  if (clicksThread_.joinable()) {
    clicksThread_.join();
  }
  return st;
}

void UI::onReady() {
  facility_.SetIcon(icons_.connecting);
  facility_.SetTooltip(fmt::format("HALDRIX Edge Gateway v{}", options_.version));
  // The ids come back at once from the facility's counter, even though the items are made later.
  // On a fresh facility Dashboard is 1, Auto-start 2, View Log 3 and Exit 4; separators take none.
  dashboard_ = facility_.AddItem("Dashboard", "Open gateway dashboard in browser");
  facility_.AddSeparator();
  checked_ = options_.autoStart;
  autoStart_ = facility_.AddCheckItem("Auto-start on Login", "Toggle auto-start", checked_);
  viewLog_ = facility_.AddItem("View Log", "Open log file");
  facility_.AddSeparator();
  exit_ = facility_.AddItem("Exit", "Shut down the gateway");
  // A state reported before the icon existed (a quick connection) is shown
  // now rather than "connecting" until the next change, which may be hours.
  {
    std::lock_guard lock(iconMu_);
    ready_ = true;
    if (lastState_) {
      showState(*lastState_);
    }
  }
  clicksThread_ = std::jthread([this](const std::stop_token& stop) { clickLoop(stop); });
}

void UI::clickLoop(const std::stop_token& stop) {
  for (;;) {
    Facility::ItemID item = -1;
    {
      std::unique_lock lock(mu_);
      // Returns false only when a stop was requested and the queue is empty, so clicks already
      // queued are still handled first.
      if (!cv_.wait(lock, stop, [&] { return !clicks_.empty(); })) {
        return;
      }
      item = clicks_.front();
      clicks_.pop_front();
    }
    if (item == dashboard_) {
      logger_.Info("opening dashboard");
      options_.open(options_.dashboardURL);
    } else if (item == autoStart_) {
      // checked_ is read and flipped only on this thread, so it needs no lock.
      checked_ = !checked_;
      facility_.SetChecked(autoStart_, checked_);
      // The mark and the log line follow the click even when registering fails.
      if (checked_) {
        (void)options_.enableAutoStart();
        logger_.Info("auto-start enabled");
      } else {
        (void)options_.disableAutoStart();
        logger_.Info("auto-start disabled");
      }
    } else if (item == viewLog_) {
      options_.open(options_.logFile);
    } else if (item == exit_) {
      logger_.Info("shutdown requested from tray");
      if (options_.onExit) {
        options_.onExit();
      }
      // Returning here means clicks still queued after Exit are not handled.
      facility_.Quit();
      return;
    }
  }
}

void UI::UpdateIcon(std::string_view state) {
  // One lock around recording and showing, so an older state never lands
  // after a newer one. The facility only queues, so holding it is cheap.
  std::lock_guard lock(iconMu_);
  lastState_ = std::string(state);
  if (ready_) {
    showState(state);
  }
}

// Uses the same state mapping as StateTooltip, so the icon and the tooltip always agree.
void UI::showState(std::string_view state) {
  if (state == "connected") {
    facility_.SetIcon(icons_.connected);
  } else if (state == "connecting" || state == "authenticating") {
    facility_.SetIcon(icons_.connecting);
  } else {
    facility_.SetIcon(icons_.disconnected);
  }
  facility_.SetTooltip(StateTooltip(options_.version, state));
}

}  // namespace haldrix::tray
