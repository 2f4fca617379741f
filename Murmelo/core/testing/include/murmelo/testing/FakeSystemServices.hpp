// The login item, the Services registration, the glossary popup, the updater,
// the app's information and the windows the menu opens.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "murmelo/seams/AppInfo.hpp"
#include "murmelo/seams/AppWindows.hpp"
#include "murmelo/seams/GlossaryPopup.hpp"
#include "murmelo/seams/LoginItem.hpp"
#include "murmelo/seams/ServicesRegistration.hpp"
#include "murmelo/seams/SettingsWindow.hpp"
#include "murmelo/seams/Updater.hpp"

namespace murmelo::testing {

// Answers the app's calls to small system seams from plain fields and counts or stores what was
// asked, so a test can check it afterwards. Objects passed by reference are kept as bare pointers,
// null until the first call and usable only while the caller's object lives. Only the updater
// calls back into the app, through the observers registered with it.
class FakeLoginItem final : public LoginItem {
 public:
  void registerMainApplication() override {
    // Counted before the throw, so failed attempts show up in the count too.
    ++registrations;
    if (fails) throw std::runtime_error("login items are not available");
  }
  bool fails = false;
  int registrations = 0;
};

class FakeServicesRegistration final : public ServicesRegistration {
 public:
  void setServicesProvider(GlossaryServiceProvider& p) override { provider = &p; }
  void updateDynamicServices() override { ++updates; }
  GlossaryServiceProvider* provider = nullptr;
  int updates = 0;
};

class FakeGlossaryPopup final : public GlossaryPopup {
 public:
  void show(const std::string& initialHeard, GlossarySettings& glossary) override {
    shown.push_back(initialHeard);
    lastGlossary = &glossary;
  }
  std::vector<std::string> shown;
  GlossarySettings* lastGlossary = nullptr;
};

class FakeUpdater final : public Updater {
 public:
  void checkForUpdates() override { ++checks; }
  bool canCheckForUpdates() const override { return canCheck; }
  Subscription observeCanCheckForUpdates(std::function<void(bool)> onChange) override {
    // The observer hears the present value before it is registered; this has to come before the
    // move below, which empties `onChange`.
    onChange(canCheck);
    const int id = next_++;
    observers_->emplace(id, std::move(onChange));
    // Holds the map weakly, so a subscription may end after the updater is gone and then does
    // nothing.
    return Subscription([weak = std::weak_ptr(observers_), id] {
      if (auto o = weak.lock()) o->erase(id);
    });
  }
  void setCanCheck(bool value) {
    // Set first, so an observer that asks canCheckForUpdates() gets the new value. Assigning the
    // field directly tells nobody.
    canCheck = value;
    // Iterates over a copy, since an observer may subscribe or unsubscribe while being told; one
    // removed midway is still called this round.
    const auto current = *observers_;
    for (const auto& [id, observer] : current) observer(value);
  }

  bool canCheck = true;
  int checks = 0;

 private:
  int next_ = 1;
  std::shared_ptr<std::map<int, std::function<void(bool)>>> observers_ =
      std::make_shared<std::map<int, std::function<void(bool)>>>();
};

class FakeAppInfo final : public AppInfo {
 public:
  std::optional<std::string> bundleName() const override { return name; }
  std::optional<std::string> shortVersion() const override { return version; }
  std::optional<std::string> name = "Murmelo";
  std::optional<std::string> version = "1.4.0";
};

class FakeSettingsWindow final : public SettingsWindow {
 public:
  void show(PromptModeSettings& p, GlossarySettings& g) override {
    ++shows;
    promptModeSettings = &p;
    glossary = &g;
  }
  int shows = 0;
  PromptModeSettings* promptModeSettings = nullptr;
  GlossarySettings* glossary = nullptr;
};

class FakeAudioFilePanel final : public AudioFilePanel {
 public:
  void show() override { ++shows; }
  int shows = 0;
};

class FakeBugReportWindow final : public BugReportWindow {
 public:
  void show() override { ++shows; }
  int shows = 0;
};

}  // namespace murmelo::testing
