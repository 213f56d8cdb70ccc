/*
 * Drives the tray UI against a fake tray facility. FakeFacility records the icon, the tooltip, the
 * menu lines and each check change. Its Run calls onReady, signals readiness, blocks until Quit
 * and then calls onExit. TrayTest::run starts UI::Run on another thread and waits for that
 * readiness. It then runs the test's steps, which click menu items by title prefix, and requires
 * Run to return a success within 10 seconds. The UI's callbacks append to a locked call list that
 * the test checks afterwards.
 */
#include "tray/tray.h"

#include <future>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace haldrix::tray {
namespace {

using namespace std::chrono_literals;

// Records what the UI asks of the tray; a test clicks through Click().
class FakeFacility final : public Facility {
 public:
  base::Status Run(std::function<void()> onReady, std::function<void()> onExit) override {
    // onReady runs before the promise is set, so WaitReady returns only once the UI has built its
    // menu and set its first icon.
    onReady();
    ready_.set_value();
    std::unique_lock lock(mu_);
    // Blocks the UI thread until Quit sets quit_. If a test never clicks Exit, Run never returns
    // and the 10-second wait in run fails.
    cv_.wait(lock, [&] { return quit_; });
    lock.unlock();
    onExit();
    return {};
  }
  void SetIcon(std::string_view ico) override {
    std::lock_guard lock(mu_);
    icon_ = ico;
  }
  void SetTooltip(std::string_view text) override {
    std::lock_guard lock(mu_);
    tooltip_ = text;
  }
  ItemID AddItem(std::string_view title, std::string_view tooltip) override {
    // Each menu entry becomes one "title (tooltip)" line, so a test can compare the whole menu as
    // plain strings.
    return add(fmt::format("{} ({})", title, tooltip));
  }
  ItemID AddCheckItem(std::string_view title, std::string_view tooltip, bool checked) override {
    return add(fmt::format("{} ({}) [{}]", title, tooltip, checked ? "x" : " "));
  }
  void AddSeparator() override { add("--"); }
  // The item id is ignored; only the sequence of checked values is kept.
  void SetChecked(ItemID, bool checked) override {
    std::lock_guard lock(mu_);
    checks_.push_back(checked);
  }
  void OnClick(ClickHandler handler) override { click_ = std::move(handler); }
  void Quit() override {
    std::lock_guard lock(mu_);
    // Quit calls are counted so a test can require exactly one.
    ++quits_;
    quit_ = true;
    cv_.notify_all();
  }

  // A promise's future can be taken only once, so WaitReady may be called only once per facility.
  void WaitReady() { ready_.get_future().wait(); }
  // Clicks the first line starting with `title`. Separators hold positions too, which matters
  // because ids are menu indices. The handler runs on the calling test thread.
  void Click(std::string_view title) {
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      if (menu_[i].starts_with(title)) {
        click_(static_cast<ItemID>(i));
        return;
      }
    }
    FAIL() << "no item " << title;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::promise<void> ready_;
  std::vector<std::string> menu_;
  std::vector<bool> checks_;
  std::string icon_;
  std::string tooltip_;
  int quits_ = 0;
  bool quit_ = false;
  ClickHandler click_;

 private:
  // Ids are positions in menu_, in the order the UI added its entries.
  ItemID add(std::string line) {
    menu_.push_back(std::move(line));
    return static_cast<ItemID>(menu_.size() - 1);
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // The UI gets fixed version and path strings, and its callbacks only record what was asked. This
  // lets a test compare the calls list, the exit count and the log afterwards.
  void run(bool autoStart, std::function<void(FakeFacility&, UI&)> steps) {
    UI ui(facility_, log_.logger,
          {.version = "2.1.41",
           .dashboardURL = "http://127.0.0.1:9876",
           .autoStart = autoStart,
           .logFile = "/data/gateway.log",
           .onExit = [this] { ++exits_; },
           .open = [this](const std::string& t) { record("open " + t); },
           .enableAutoStart =
               [this] {
                 record("enable");
                 return base::Status();
               },
           .disableAutoStart =
               [this] {
                 record("disable");
                 return base::Status();
               }},
          icons_);
    auto running = std::async(std::launch::async, [&] { return ui.Run(); });
    facility_.WaitReady();
    steps(facility_, ui);
    // Bounds the wait so a UI that never quits fails the test instead of hanging it.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(running.get().has_value());
  }
  void record(std::string what) {
    // Callbacks may run on a thread other than the one reading calls(), so both sides lock mu_.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Placeholder bytes stand in for the icons, so tests can tell by name which icon was set.
  Icons icons_{"ICO-connected", "ICO-connecting", "ICO-disconnected"};
  FakeFacility facility_;
  testing::CapturedLogger log_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  int exits_ = 0;
};

// Starts with auto-start off, so the check item is unchecked. Two clicks then give enable followed
// by disable, with the checked values true and then false.
TEST_F(TrayTest, MenuClicksAndExit) {
  run(false, [&](FakeFacility& f, UI&) {
    EXPECT_EQ(f.icon_, "ICO-connecting");
    EXPECT_EQ(f.tooltip_, "HALDRIX Edge Gateway v2.1.41");
    EXPECT_EQ(f.menu_, (std::vector<std::string>{
                           "Dashboard (Open gateway dashboard in browser)", "--",
                           "Auto-start on Login (Toggle auto-start) [ ]",
                           "View Log (Open log file)", "--", "Exit (Shut down the gateway)"}));
    f.Click("Dashboard");
    f.Click("Auto-start");
    f.Click("Auto-start");
    f.Click("View Log");
    f.Click("Exit");
  });
  EXPECT_EQ(calls(), (std::vector<std::string>{"open http://127.0.0.1:9876", "enable", "disable",
                                               "open /data/gateway.log"}));
  EXPECT_EQ(facility_.checks_, (std::vector<bool>{true, false}));
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(facility_.quits_, 1);
  // Each expected log message must appear exactly once, not merely at least once.
  for (const char* line : {"opening dashboard", "auto-start enabled", "auto-start disabled",
                           "shutdown requested from tray", "tray exiting"}) {
    EXPECT_EQ(log_.capture->Matching(fmt::format("msg=\"{}\"", line)).size(), 1U) << line;
  }
}

// A state that arrived before the icon existed shows once it does.
TEST_F(TrayTest, EarlyStateShownAtReady) {
  // The UI is built outside run so that a state can be set before Run starts.
  UI ui(facility_, log_.logger, {.version = "2.1.41"}, icons_);
  ui.UpdateIcon("connected");
  // Before Run, UpdateIcon must not touch the facility. The state is held and applied once the
  // tray is ready.
  EXPECT_EQ(facility_.icon_, "");
  auto running = std::async(std::launch::async, [&] { return ui.Run(); });
  facility_.WaitReady();
  EXPECT_EQ(facility_.icon_, "ICO-connected");
  // A tooltip with a state uses a different product wording than the initial stateless tooltip
  // checked in MenuClicksAndExit.
  EXPECT_EQ(facility_.tooltip_, "HALDRIX Gateway v2.1.41 — Connected");
  facility_.Click("Exit");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
}

TEST_F(TrayTest, IconAndTooltipFollowTheState) {
  run(true, [&](FakeFacility& f, UI& ui) {
    // autoStart=true builds the check item already checked.
    EXPECT_EQ(f.menu_[2], "Auto-start on Login (Toggle auto-start) [x]");
    const struct {
      const char* state;
      const char* icon;
      const char* tooltip;
    } cases[] = {
        {"connected", "ICO-connected", "HALDRIX Gateway v2.1.41 — Connected"},
        {"authenticating", "ICO-connecting", "HALDRIX Gateway v2.1.41 — Connecting..."},
        {"connecting", "ICO-connecting", "HALDRIX Gateway v2.1.41 — Connecting..."},
        {"disconnected", "ICO-disconnected", "HALDRIX Gateway v2.1.41 — Disconnected"},
        {"bogus", "ICO-disconnected", "HALDRIX Gateway v2.1.41 — Disconnected"},
    };
    for (const auto& c : cases) {
      ui.UpdateIcon(c.state);
      EXPECT_EQ(f.icon_, c.icon);
      EXPECT_EQ(f.tooltip_, c.tooltip);
    }
    f.Click("Auto-start");  // starts checked: the first click clears it
    f.Click("Exit");
  });
  // Only one toggle happened, so the only recorded call is the disable.
  EXPECT_EQ(calls(), std::vector<std::string>{"disable"});
}

}  // namespace
}  // namespace haldrix::tray
