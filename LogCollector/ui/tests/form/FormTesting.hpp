// What the form tests share: one offscreen application, a scripted picker,
// and fixture files.
#pragma once

#include <unistd.h>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>

#include "logcollector/ui/FilePicker.hpp"

namespace logcollector::ui::testing {

// The offscreen screen is 1024 by 600: lower than the form's least height,
// as a laptop's screen at a large scale is.
inline QApplication& application() {
  static int argc = 1;
  static char name[] = "logcollector_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    const std::filesystem::path screens =
        std::filesystem::temp_directory_path() / ("logcollector-ui-screens-" + std::to_string(::getpid()) + ".json");
    std::ofstream(screens) << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1024, "height": 600,)"
                              R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    const std::string platform = "offscreen:configfile=" + screens.string();
    ::setenv("QT_QPA_PLATFORM", platform.c_str(), 0);
    auto* application = new QApplication(argc, argv);
    std::filesystem::remove(screens);
    return application;
  }();
  return *app;
}

// Answers each pick with the next scripted result.
class ScriptedPicker : public FilePicker {
 public:
  void answer(std::optional<FilePickResult> result) { answers_.push_back(std::move(result)); }
  std::optional<FilePickResult> pick(QWidget*) override {
    ++calls;
    if (answers_.empty()) return std::nullopt;
    auto next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  int calls = 0;

 private:
  std::deque<std::optional<FilePickResult>> answers_;
};

// A folder of fixture files that goes away with the object.
class FixtureFolder {
 public:
  explicit FixtureFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~FixtureFolder() { std::filesystem::remove_all(path_); }

  // A file with `content`, or a sparse file of `size` bytes.
  QString file(const std::string& name, const std::string& content) {
    std::ofstream(path_ / name, std::ios::binary) << content;
    return QString::fromStdString((path_ / name).string());
  }
  QString sized(const std::string& name, std::uintmax_t size) {
    std::ofstream(path_ / name, std::ios::binary).flush();
    std::filesystem::resize_file(path_ / name, size);
    return QString::fromStdString((path_ / name).string());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The colour of one pixel of a widget as drawn.
inline QColor pixelAt(QWidget& widget, QPoint at) { return widget.grab().toImage().pixelColor(at); }

}  // namespace logcollector::ui::testing
