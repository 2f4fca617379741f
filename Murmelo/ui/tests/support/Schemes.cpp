/*
 * Supplies palettes and styles to show widgets in, and measures on pictures of them how clearly
 * focus and text stand out. SchemeInUse and StyleInUse change the look of the whole application
 * for as long as they live. focusShots pictures a window before and after a control takes the
 * focus, and the ring and sign measures compare the two pictures pixel by pixel with
 * contrastRatio. Pictures count device pixels, so widget geometry is scaled by the device pixel
 * ratio before it is used on them.
 */
#include "support/Schemes.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <algorithm>
#include <initializer_list>
#include <vector>

#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/FocusSignStyle.hpp"

namespace murmelo::ui::uitest {

namespace {

// setColor without a group sets the active, inactive and disabled colours alike, so disabled text
// looks the same as enabled text in these palettes. A role missing from the list is not set here.
QPalette fromRoles(std::initializer_list<std::pair<QPalette::ColorRole, QColor>> roles) {
  QPalette palette;
  for (const auto& [role, c] : roles) palette.setColor(role, c);
  return palette;
}

}  // namespace

std::vector<std::pair<std::string, QPalette>> schemes() {
  using P = QPalette;
  // The first entry is asked of the style in use at the time of the call, so a list made under
  // another style may start with another palette. The others are fixed.
  return {
      {"light", QApplication::style()->standardPalette()},
      {"darker", fromRoles({{P::WindowText, "#ffffff"},
                            {P::Button, "#424245"},
                            {P::Light, "#979797"},
                            {P::Midlight, "#5e5c5b"},
                            {P::Dark, "#302f2e"},
                            {P::Mid, "#4a4947"},
                            {P::Text, "#ffffff"},
                            {P::BrightText, "#ffffff"},
                            {P::ButtonText, "#ffffff"},
                            {P::Base, "#3d3d3d"},
                            {P::Window, "#222020"},
                            {P::Shadow, "#e7e4e0"},
                            {P::Highlight, "#12608a"},
                            {P::HighlightedText, "#f9f9f9"},
                            {P::Link, "#0986d3"},
                            {P::AlternateBase, "#5c5b5a"}})},
      {"dark", fromRoles({{P::WindowText, "#eeeeee"},
                          {P::Button, "#353535"},
                          {P::Light, "#505050"},
                          {P::Midlight, "#404040"},
                          {P::Dark, "#232323"},
                          {P::Mid, "#2c2c2c"},
                          {P::Text, "#eeeeee"},
                          {P::ButtonText, "#eeeeee"},
                          {P::Base, "#2a2a2a"},
                          {P::Window, "#353535"},
                          {P::Highlight, "#2a82da"},
                          {P::HighlightedText, "#ffffff"}})},
      // KDE's own dark scheme: white text on a light selection colour.
      {"Breeze dark", fromRoles({{P::WindowText, "#fcfcfc"},
                                 {P::Button, "#31363b"},
                                 {P::Light, "#474d54"},
                                 {P::Midlight, "#3c4248"},
                                 {P::Dark, "#1d2023"},
                                 {P::Mid, "#2c3034"},
                                 {P::Text, "#fcfcfc"},
                                 {P::ButtonText, "#fcfcfc"},
                                 {P::Base, "#1b1e20"},
                                 {P::Window, "#2a2e32"},
                                 {P::Shadow, "#0f1012"},
                                 {P::Highlight, "#3daee9"},
                                 {P::HighlightedText, "#fcfcfc"}})},
      {"high contrast light", fromRoles({{P::WindowText, "#000000"},
                                         {P::Button, "#ffffff"},
                                         {P::Light, "#ffffff"},
                                         {P::Midlight, "#ffffff"},
                                         {P::Dark, "#000000"},
                                         {P::Mid, "#000000"},
                                         {P::Text, "#000000"},
                                         {P::ButtonText, "#000000"},
                                         {P::Base, "#ffffff"},
                                         {P::Window, "#ffffff"},
                                         {P::Highlight, "#1a1aff"},
                                         {P::HighlightedText, "#ffffff"}})},
      {"high contrast dark", fromRoles({{P::WindowText, "#ffffff"},
                                        {P::Button, "#000000"},
                                        {P::Light, "#ffffff"},
                                        {P::Midlight, "#000000"},
                                        {P::Dark, "#ffffff"},
                                        {P::Mid, "#ffffff"},
                                        {P::Text, "#ffffff"},
                                        {P::ButtonText, "#ffffff"},
                                        {P::Base, "#000000"},
                                        {P::Window, "#000000"},
                                        {P::Highlight, "#ffff00"},
                                        {P::HighlightedText, "#000000"}})},
  };
}

// Both are built into Qt, so QStyleFactory can create them without a style plugin.
QStringList styles() { return {QStringLiteral("Fusion"), QStringLiteral("Windows")}; }

// The old palette is copied before the body replaces it. Nested objects must go in reverse order
// of their making, as scopes do, or an inner palette would be put back last.
SchemeInUse::SchemeInUse(const QPalette& palette) : saved_(QApplication::palette()) {
  QApplication::setPalette(palette);
}

SchemeInUse::~SchemeInUse() { QApplication::setPalette(saved_); }

// Keeps the name and not the pointer: setStyle deletes the style it replaces. The destructor
// therefore creates a new style from that name, without the wrapper of makeFocusSignStyle.
StyleInUse::StyleInUse(const QString& name) : saved_(QApplication::style()->name()) {
  QApplication::setStyle(makeFocusSignStyle(QStyleFactory::create(name)));
}

StyleInUse::~StyleInUse() { QApplication::setStyle(QStyleFactory::create(saved_)); }

// Pending layout, focus and repaint events run first, so that the picture shows their result.
QImage shot(QWidget& widget) {
  QApplication::processEvents();
  return widget.grab().toImage();
}

// Starts from `ground`, so an empty or plain area gives `ground` back. QRect's right and bottom
// are its last pixels, hence the <= in both loops; `area` is in pixels of the image.
QColor strongest(const QImage& image, const QRect& area, const QColor& ground) {
  QColor best = ground;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (contrastRatio(c, ground) > contrastRatio(best, ground)) best = c;
    }
  }
  return best;
}

FocusShots focusShots(QWidget& control) {
  QWidget* window = control.window();
  QApplication::setActiveWindow(window);
  // A control that already has the focus would carry its mark in the first picture too, and the
  // two would not differ.
  if (QWidget* focused = window->focusWidget()) focused->clearFocus();
  FocusShots shots;
  shots.before = shot(*window);
  // As a press of Tab marks it: styles show a button's focus only then.
  window->setAttribute(Qt::WA_KeyboardFocusChange);
  control.setFocus(Qt::TabFocusReason);
  // An EXPECT, since ASSERT cannot be used in a function that returns a value; the pictures are
  // returned even if the focus did not arrive.
  EXPECT_TRUE(control.hasFocus()) << control.objectName().toStdString();
  shots.after = shot(*window);
  const qreal ratio = shots.after.devicePixelRatio();
  const QRect at(control.mapTo(window, QPoint(0, 0)), control.size());
  // From logical to device pixels: at ratio 2 a control at (10, 20) of 80 by 24 lies at (20, 40)
  // with 160 by 48 in the pictures.
  shots.control = QRect((QPointF(at.topLeft()) * ratio).toPoint(), (QSizeF(at.size()) * ratio).toSize());
  return shots;
}

// Counts over the whole window, so a change outside the control counts as well. Both pictures must
// have the same size, as the loops take theirs from the first.
int focusSign(const FocusShots& shots) {
  int changed = 0;
  for (int y = 0; y < shots.before.height(); ++y) {
    for (int x = 0; x < shots.before.width(); ++x) {
      if (contrastRatio(shots.before.pixelColor(x, y), shots.after.pixelColor(x, y)) >= 3.0) ++changed;
    }
  }
  return changed;
}

int focusSign(QWidget& control) { return focusSign(focusShots(control)); }

// Walks inward from the middle of each side and takes the first run of changed pixels as the ring
// there; the result is the least change among the four runs. Corners and the rest of each side are
// not looked at.
RingCrossing weakestRingPixel(const FocusShots& shots, std::optional<QRect> area) {
  const qreal ratio = shots.after.devicePixelRatio();
  QRect in = shots.control;
  // `area` is in logical pixels from the control's corner: at ratio 2, with the control at (20,
  // 40), an area at (5, 3) starts at (30, 46).
  if (area) {
    in = QRect(shots.control.topLeft() + (QPointF(area->topLeft()) * ratio).toPoint(),
               (QSizeF(area->size()) * ratio).toSize());
  }
  // A change this small is no part of a ring.
  constexpr double kSeen = 1.25;
  // Two logical pixels, rounded to device pixels: 2 at ratio 1, 3 at 1.25 or 1.5, 4 at 2.
  const int ringWidth = int(2 * ratio + 0.5);
  struct Side {
    const char* name;
    QPoint edge, inward;
  };
  const Side sides[] = {{"left", {in.left(), in.center().y()}, {1, 0}},
                        {"right", {in.right(), in.center().y()}, {-1, 0}},
                        {"top", {in.center().x(), in.top()}, {0, 1}},
                        {"bottom", {in.center().x(), in.bottom()}, {0, -1}}};
  RingCrossing weakest{100, ""};
  for (const Side& side : sides) {
    // Up to the middle: a row's ring may begin after its icon.
    const int depth = side.inward.x() ? in.width() / 2 : in.height() / 2;
    std::vector<QPoint> ring;
    // Unchanged pixels before the ring are skipped; once it has begun, the first unchanged one
    // ends it. The cap keeps a changed background behind the ring out of it.
    for (int step = 0; step < depth && int(ring.size()) < ringWidth; ++step) {
      const QPoint p = side.edge + side.inward * step;
      if (!shots.after.rect().contains(p)) break;
      if (contrastRatio(shots.before.pixelColor(p), shots.after.pixelColor(p)) >= kSeen) {
        ring.push_back(p);
      } else if (!ring.empty()) {
        break;
      }
    }
    // A side without a ring counts as 1, which no ring pixel can undercut, as those changed by at
    // least kSeen. The first such side keeps its message.
    if (ring.empty() && weakest.least > 1) weakest = {1, std::string(side.name) + ": nothing changed"};
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const QColor before = shots.before.pixelColor(ring[i]), after = shots.after.pixelColor(ring[i]);
      const double change = contrastRatio(before, after);
      if (change >= weakest.least) continue;
      weakest = {change, std::string(side.name) + ": pixel " + std::to_string(i + 1) + " of " +
                             std::to_string(ring.size()) + ", " + before.name().toStdString() + " became " +
                             after.name().toStdString()};
    }
  }
  return weakest;
}

// Unlike weakestRingPixel, draws the expected ring itself and checks all the pixels it covers
// whole, round the corners too. A gap in the ring thus shows as a pixel that hardly changed.
RingCrossing weakestCoveredRingPixel(const FocusShots& shots) {
  const qreal ratio = shots.before.devicePixelRatio();
  const QSizeF size = QSizeF(shots.control.size()) / ratio;
  // The pixels a ring `inset` in covers whole.
  const auto coveredAt = [&](int inset) {
    QImage ring(shots.control.size(), QImage::Format_ARGB32_Premultiplied);
    // Lets the painter below work in logical pixels, as `size` does, while the loops read device
    // pixels.
    ring.setDevicePixelRatio(ratio);
    ring.fill(Qt::transparent);
    QPainter painter(&ring);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 2));
    // A pen of 2 reaches 1 to either side of its path, so the path lies 1 further in: at inset 0
    // it runs at 1 and the stroke covers 0 to 2.
    const double in = inset + 1;
    painter.drawRoundedRect(QRectF(QPointF(0, 0), size).adjusted(in, in, -in, -in), 3, 3);
    painter.end();
    std::vector<QPoint> covered;
    for (int y = 0; y < ring.height(); ++y) {
      for (int x = 0; x < ring.width(); ++x) {
        // Pixels the smoothed edge covers in part mix ring and background, and would make a strong
        // ring look weak.
        if (qAlpha(ring.pixel(x, y)) == 255) covered.push_back(shots.control.topLeft() + QPoint(x, y));
      }
    }
    return covered;
  };
  const auto changed = [&](const QPoint& p) {
    return contrastRatio(shots.before.pixelColor(p), shots.after.pixelColor(p)) >= 1.25;
  };
  // The ring lies at the inset where most of its pixels changed.
  std::vector<QPoint> ring;
  std::ptrdiff_t most = 0;
  for (int inset = 0; inset <= 3; ++inset) {
    std::vector<QPoint> covered = coveredAt(inset);
    const std::ptrdiff_t count = std::count_if(covered.begin(), covered.end(), changed);
    // A tie keeps the smaller inset. For a ring at inset 1, the drawing at 0 shares about half its
    // pixels and the one at 1 all of them, so 1 wins. Without any change `ring` stays empty.
    if (count > most) {
      most = count;
      ring = std::move(covered);
    }
  }
  if (ring.empty()) return {1, "no ring"};
  RingCrossing weakest{100, ""};
  for (const QPoint& at : ring) {
    const QColor before = shots.before.pixelColor(at), after = shots.after.pixelColor(at);
    const double change = contrastRatio(before, after);
    if (change < weakest.least) {
      const QPoint in = at - shots.control.topLeft();
      weakest = {change, "pixel (" + std::to_string(in.x()) + ", " + std::to_string(in.y()) + ") of the control, " +
                             before.name().toStdString() + " became " + after.name().toStdString()};
    }
  }
  return weakest;
}

// Takes the strongest contrast of each row and drops rows below 1.5 as blank, such as the space
// between lines. Of the rows left, counts the inner ones that stay under `least`.
int rowsWithoutSolidInk(const QImage& image, const QRect& area, const QColor& ground, double least) {
  std::vector<double> rows;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    double best = 1;
    for (int x = area.left(); x <= area.right(); ++x)
      best = std::max(best, contrastRatio(image.pixelColor(x, y), ground));
    if (best >= 1.5) rows.push_back(best);
  }
  // The first and the last row with ink are where the strokes end, smoothed.
  int faint = 0;
  // With rows 2, 9, 3, 8, 2 and `least` 4.5 the result is 1, for the 3. Writing i + 1 < size()
  // keeps an empty list from wrapping round; fewer than three rows give 0.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) faint += rows[i] < least;
  return faint;
}

}  // namespace murmelo::ui::uitest
