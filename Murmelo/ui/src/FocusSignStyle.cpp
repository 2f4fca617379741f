#include "murmelo/ui/FocusSignStyle.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QHashFunctions>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <vector>

#include "murmelo/ui/Appearance.hpp"

namespace murmelo::ui {

namespace {

constexpr int kRingWidth = 2;
// The room a check box or a radio button keeps on each side for the ring,
// which then lies on the window beside its box, never across the box's edge
// (light and dark lines that no one colour keeps 3:1 against).
constexpr int kRingRoom = kRingWidth + 1;
// How far in from the control's edge the ring may move, to lie on one shade
// (past a frame of light and dark lines).
constexpr int kMaxInset = 3;
constexpr const char* kWrappedProperty = "murmeloFocusSigns";

// The colours painted where the ring goes, each with the number of its pixels.
using Ground = std::map<QRgb, int>;

struct Choice {
  QColor colour;
  double share = 0;  // of the ground's pixels it keeps 3:1 against
};

// The highlight colour, moved towards white or black only as far as it takes
// to keep 3:1 against every colour under the ring; where no colour does (an
// edge of both very light and very dark lines), the one that keeps it
// against the most pixels.
Choice choose(const QColor& wanted, const Ground& ground) {
  QColor highlight = wanted;
  highlight.setAlpha(255);
  // Each colour's luminance once: the search below holds many colours against it.
  int total = 0;
  std::vector<double> luminances;
  luminances.reserve(ground.size());
  for (const auto& [under, count] : ground) {
    total += count;
    luminances.push_back(relativeLuminance(QColor(under)));
  }
  // A little beyond the least, so that smoothed edges, and a ground a shade
  // off the one known (a tinted box under a flat button), stay above it.
  const double aim = kGraphicContrast + 0.3;
  const auto keepsAll = [aim](const QColor& c, const std::vector<double>& unders) {
    const double l = relativeLuminance(c);
    return std::all_of(unders.begin(), unders.end(), [&](double under) { return luminanceContrast(l, under) >= aim; });
  };
  if (keepsAll(highlight, luminances)) return {highlight, 1};
  Choice best{highlight, -1};
  double bestStep = 2;
  for (const QColor end : {QColor(Qt::white), QColor(Qt::black)}) {
    const double endLuminance = relativeLuminance(end);
    std::vector<double> reachable;
    int covered = 0;
    auto luminance = luminances.begin();
    for (const auto& entry : ground) {
      const double under = *luminance++;
      if (luminanceContrast(endLuminance, under) < aim) continue;
      reachable.push_back(under);
      covered += entry.second;
    }
    if (reachable.empty()) continue;
    // The least step towards the end that is enough, found by halving.
    double low = 0, high = 1;
    for (int i = 0; i < 16; ++i) {
      const double mid = (low + high) / 2;
      (keepsAll(mixed(end, highlight, mid), reachable) ? high : low) = mid;
    }
    const double share = total ? double(covered) / total : 1;
    if (share > best.share || (share == best.share && high < bestStep)) {
      best = {mixed(end, highlight, high), share};
      bestStep = high;
    }
  }
  return best;
}

QRect insideRingRoom(const QRect& rect) { return rect.adjusted(kRingRoom, kRingRoom, -kRingRoom, -kRingRoom); }

// Where the ring crosses pixels its colour does not keep 3:1 against (a
// light line across a dark frame), it takes another colour there: the
// device pixels it covers in `area` (in the control's coordinates).
struct Patch {
  QColor colour;
  QPainterPath area;
};

struct Ring {
  int inset = 0;
  QColor colour;
  int width = kRingWidth;
  std::vector<Patch> patches;
};

Ring uniformRing(const QColor& wanted, const QColor& ground) {
  return {0, choose(wanted, {{ground.rgb(), 1}}).colour, kRingWidth, {}};
}

// A control without a face of its own (a flat button, a check box) shows
// what is behind it: the window colour, or a box a shade off it (a tinted
// panel, the sidebar), which the ring keeps its contrast against too.
Ring ringOnWindow(const QPalette& palette) {
  const QColor window = palette.color(QPalette::Window);
  const QColor shaded = mixed(palette.color(QPalette::WindowText), window, 0.1);
  return {0, choose(palette.color(QPalette::Highlight), {{window.rgb(), 1}, {shaded.rgb(), 1}}).colour, kRingWidth, {}};
}

// The colours of the band from `from` to `to` device pixels in from the image's edge.
Ground band(const QImage& image, int from, int to) {
  Ground ground;
  const int w = image.width(), h = image.height();
  for (int y = from; y < h - from; ++y) {
    const bool edgeRow = y < to || y >= h - to;
    for (int x = from; x < w - from; ++x) {
      if (edgeRow || x < to || x >= w - to) ++ground[image.pixel(x, y)];
    }
  }
  return ground;
}

// The pixels of the ring's band (partly covered ones too) that `colour`
// keeps less than 3:1 against, patched with a colour of their own; the
// colour chosen for those may leave some again (light and dark among them),
// which the next patch takes.
std::vector<Patch> patchesFor(const QImage& plain, qreal ratio, const QColor& highlight, const Ring& ring) {
  const int from = int(ring.inset * ratio), to = int(std::ceil((ring.inset + ring.width) * ratio));
  const int w = plain.width(), h = plain.height();
  std::vector<QPoint> left;
  for (int y = from; y < h - from; ++y) {
    const bool edgeRow = y < to || y >= h - to;
    for (int x = from; x < w - from; ++x) {
      if (edgeRow || x < to || x >= w - to) left.emplace_back(x, y);
    }
  }
  std::vector<Patch> patches;
  QColor colour = ring.colour;
  for (int round = 0; round < 4 && !left.empty(); ++round) {
    const double luminance = relativeLuminance(colour);
    std::vector<QPoint> under;
    for (const QPoint& p : left) {
      if (luminanceContrast(luminance, relativeLuminance(QColor(plain.pixel(p)))) < kGraphicContrast)
        under.push_back(p);
    }
    if (round > 0 && under.size() < left.size()) {
      // The pixels `colour` keeps 3:1 against, in runs along each row.
      Patch patch{colour, {}};
      std::vector<QPoint> kept;
      std::set_difference(
          left.begin(), left.end(), under.begin(), under.end(), std::back_inserter(kept),
          [](const QPoint& a, const QPoint& b) { return std::pair(a.y(), a.x()) < std::pair(b.y(), b.x()); });
      for (std::size_t i = 0; i < kept.size();) {
        std::size_t end = i + 1;
        while (end < kept.size() && kept[end].y() == kept[i].y() && kept[end].x() == kept[end - 1].x() + 1) ++end;
        patch.area.addRect(QRectF(kept[i].x() / ratio, kept[i].y() / ratio, qreal(end - i) / ratio, 1 / ratio));
        i = end;
      }
      patches.push_back(std::move(patch));
    }
    left = std::move(under);
    if (left.empty()) break;
    Ground ground;
    for (const QPoint& p : left) ++ground[plain.pixel(p)];
    colour = choose(highlight, ground).colour;
  }
  return patches;
}

// Where the ring goes on a control drawn without the focus into `plain`,
// and its colour: the nearest inset from the edge (up to `maxInset`) where
// one colour keeps 3:1 against all that lies under it, else the one where it
// does against most, with patches of other colours where it does not.
Ring placeRing(const QImage& plain, qreal ratio, const QColor& highlight, int width = kRingWidth,
               int maxInset = kMaxInset) {
  Ring best{0, highlight, width, {}};
  double bestShare = -1;
  for (int inset = 0; inset <= maxInset; ++inset) {
    const int from = int(inset * ratio + 0.5), to = int((inset + width) * ratio + 0.5);
    if (2 * to >= std::min(plain.width(), plain.height())) break;
    const Choice choice = choose(highlight, band(plain, from, to));
    if (choice.share > bestShare) {
      best = {inset, choice.colour, width, {}};
      bestShare = choice.share;
    }
    if (choice.share >= 1) break;
  }
  if (bestShare < 0) return best;
  best.patches = patchesFor(plain, ratio, highlight, best);
  return best;
}

// The rings placed lately, by what they were placed on: a focused field is
// painted again, unchanged, on each blink of its cursor. Main thread only, as
// the style is.
class PlacedRings {
 public:
  Ring place(const QImage& plain, qreal ratio, const QColor& highlight, int width, int maxInset) {
    const Key key{qHashBits(plain.constBits(), size_t(plain.sizeInBytes())),
                  plain.size(),
                  plain.format(),
                  ratio,
                  quint64(highlight.rgba64()),
                  width,
                  maxInset};
    for (const auto& [known, ring] : rings_) {
      if (known == key) return ring;
    }
    // Kept small: a few controls show the focus in turn.
    if (rings_.size() >= kMaxRings) rings_.clear();
    const Ring ring = placeRing(plain, ratio, highlight, width, maxInset);
    rings_.emplace_back(key, ring);
    return ring;
  }

 private:
  struct Key {
    size_t pixels;
    QSize size;
    QImage::Format format;
    qreal ratio;
    quint64 highlight;
    int width, maxInset;
    bool operator==(const Key&) const = default;
  };
  static constexpr std::size_t kMaxRings = 64;
  std::vector<std::pair<Key, Ring>> rings_;
};

// The ring for a control as the style paints it without the focus: `draw`
// paints it, at `rect`, with the painter given (onto the window colour).
template <typename Draw>
Ring ringFor(PlacedRings& rings, const QRect& rect, const QPalette& palette, const QPainter* onto, Draw draw,
             int width = kRingWidth, int maxInset = kMaxInset) {
  const QPaintDevice* device = onto ? onto->device() : nullptr;
  const qreal ratio = device ? device->devicePixelRatioF() : qApp->devicePixelRatio();
  const QSize pixels = (QSizeF(rect.size()) * ratio).toSize();
  const QColor highlight = palette.color(QPalette::Highlight);
  if (pixels.isEmpty()) return uniformRing(highlight, palette.color(QPalette::Window));
  QImage image(pixels, QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(palette.color(QPalette::Window));
  {
    QPainter painter(&image);
    painter.translate(-rect.topLeft());
    draw(painter);
  }
  return rings.place(image, ratio, highlight, width, maxInset);
}

// The ring itself: `ring.width` pixels wide, `ring.inset` inside `rect`.
void drawRing(QPainter* painter, const QRect& rect, const Ring& ring) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setBrush(Qt::NoBrush);
  const double in = ring.inset + ring.width / 2.0;
  const QRectF line = QRectF(rect).adjusted(in, in, -in, -in);
  painter->setPen(QPen(ring.colour, ring.width));
  painter->drawRoundedRect(line, 3, 3);
  for (const Patch& patch : ring.patches) {
    painter->save();
    painter->setClipPath(patch.area.translated(rect.topLeft()), Qt::IntersectClip);
    painter->setPen(QPen(patch.colour, ring.width));
    painter->drawRoundedRect(line, 3, 3);
    painter->restore();
  }
  painter->restore();
}

template <typename Option>
Option withoutFocus(const Option& option) {
  Option plain = option;
  plain.state &= ~(QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange);
  return plain;
}

class FocusSignStyle final : public QProxyStyle {
 public:
  explicit FocusSignStyle(QStyle* base) : QProxyStyle(base) { setProperty(kWrappedProperty, true); }

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_FrameFocusRect) {
      drawFocusRect(option, painter, widget);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_PanelLineEdit || !(option->state & State_HasFocus)) return;
    // A framed field (a frameless one sits in a control that shows the focus).
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (!frame || frame->lineWidth <= 0) return;
    const QStyleOptionFrame plain = withoutFocus(*frame);
    drawRing(painter, option->rect, ringFor(rings_, option->rect, option->palette, painter, [&](QPainter& p) {
               QProxyStyle::drawPrimitive(element, &plain, &p, widget);
             }));
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (!(option->state & State_HasFocus)) return;
    if (control == CC_ComboBox) {
      if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option)) {
        ringAround(*combo, control, painter, widget);
      }
    } else if (control == CC_SpinBox) {
      if (const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option)) {
        ringAround(*spin, control, painter, widget);
      }
    }
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (element == CE_CheckBox || element == CE_RadioButton) {
      if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
        // Inside the room kept for the ring, which drawFocusRect puts
        // around the whole control.
        QStyleOptionButton inside = *button;
        inside.rect = insideRingRoom(button->rect);
        QProxyStyle::drawControl(element, &inside, painter, widget);
        return;
      }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
    if (!(option->state & State_HasFocus)) return;
    if (element == CE_PushButton) {
      // As the styles do: a button shows the focus once the keyboard has
      // moved it there, not after a click.
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      if (!button || !(option->state & State_KeyboardFocusChange)) return;
      const QStyleOptionButton plain = withoutFocus(*button);
      drawRing(painter, option->rect, ringFor(rings_, option->rect, option->palette, painter, [&](QPainter& p) {
                 QProxyStyle::drawControl(CE_PushButtonBevel, &plain, &p, widget);
               }));
    } else if (element == CE_ShapedFrame) {
      // A scroll area's frame (a list, a text box): the ring in the frame.
      const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
      if (!frame || frame->frameShape == QFrame::NoFrame || !qobject_cast<const QAbstractScrollArea*>(widget)) return;
      const QStyleOptionFrame plain = withoutFocus(*frame);
      // What lies further in than the frame is the view's, drawn over it.
      const int width = std::max(1, std::min(kRingWidth, frame->lineWidth));
      drawRing(painter, option->rect,
               ringFor(
                   rings_, option->rect, option->palette, painter,
                   [&](QPainter& p) { QProxyStyle::drawControl(element, &plain, &p, widget); }, width,
                   std::max(0, frame->lineWidth - width)));
    }
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                       const QWidget* widget) const override {
    QRect rect = QProxyStyle::subControlRect(control, option, sub, widget);
    if (control == CC_ComboBox && sub == SC_ComboBoxEditField) {
      // The label (drawn after the control and its ring) clear of the ring,
      // however far in it lies: it would cover the ring's inner line.
      const int clear = kMaxInset + kRingWidth;
      rect.setLeft(std::max(rect.left(), option->rect.left() + clear));
      rect.setRight(std::min(rect.right(), option->rect.right() - clear));
    }
    return rect;
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    const QSize base = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_CheckBox && type != CT_RadioButton) return base;
    return base + QSize(2 * kRingRoom, 2 * kRingRoom);
  }

  QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override {
    switch (element) {
      case SE_CheckBoxIndicator:
      case SE_CheckBoxContents:
      case SE_CheckBoxFocusRect:
      case SE_CheckBoxClickRect:
      case SE_RadioButtonIndicator:
      case SE_RadioButtonContents:
      case SE_RadioButtonFocusRect:
      case SE_RadioButtonClickRect:
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
          QStyleOptionButton inside = *button;
          inside.rect = insideRingRoom(button->rect);
          return QProxyStyle::subElementRect(element, &inside, widget);
        }
        break;
      default: break;
    }
    return QProxyStyle::subElementRect(element, option, widget);
  }

 private:
  template <typename Option>
  void ringAround(const Option& option, ComplexControl control, QPainter* painter, const QWidget* widget) const {
    const Option plain = withoutFocus(option);
    drawRing(painter, option.rect, ringFor(rings_, option.rect, option.palette, painter, [&](QPainter& p) {
               QProxyStyle::drawComplexControl(control, &plain, &p, widget);
             }));
  }

  void drawFocusRect(const QStyleOption* option, QPainter* painter, const QWidget* widget) const {
    // As the styles do: a button or an item shows the focus once the
    // keyboard has moved it, not after a click.
    if (!(option->state & State_KeyboardFocusChange)) return;
    const QColor highlight = option->palette.color(QPalette::Highlight);
    if (qobject_cast<const QAbstractItemView*>(widget)) {
      // An item's: on the item's own background (the selection's, when chosen).
      const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option);
      const QColor ground =
          focus && focus->backgroundColor.isValid() ? focus->backgroundColor : option->palette.color(QPalette::Base);
      drawRing(painter, option->rect, uniformRing(highlight, ground));
      return;
    }
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    // A push button's ring comes with the button (CE_PushButton), or, where
    // a style sheet gives it a look, from the style sheet's focus rules.
    if (qobject_cast<const QPushButton*>(widget)) return;
    if (button && button->style() != this) {
      // A style sheet gives this button its look: the style's own mark.
      QProxyStyle::drawPrimitive(PE_FrameFocusRect, option, painter, widget);
      return;
    }
    if (!button) {
      drawRing(painter, option->rect, ringOnWindow(option->palette));
      return;
    }
    // A tool button, a check box or a radio button: around the whole of it,
    // on its face as the style paints it (a check box's and a radio button's
    // is the window: they keep room for the ring beside their box).
    const QRect rect = button->rect();
    const auto* tool = qobject_cast<const QToolButton*>(button);
    if (tool && !tool->autoRaise()) {
      QStyleOptionButton panel;
      panel.initFrom(button);
      panel.rect = rect;
      panel.state = withoutFocus(panel).state | State_Raised;
      if (button->isDown()) panel.state |= State_Sunken;
      drawRing(painter, rect, ringFor(rings_, rect, option->palette, painter, [&](QPainter& p) {
                 QProxyStyle::drawPrimitive(PE_PanelButtonTool, &panel, &p, button);
               }));
    } else {
      drawRing(painter, rect, ringOnWindow(option->palette));
    }
  }

  mutable PlacedRings rings_;
};

}  // namespace

QStyle* makeFocusSignStyle(QStyle* base) { return new FocusSignStyle(base); }

void drawFocusRing(QPainter& painter, const QRect& rect, const QImage& plain, const QPalette& palette) {
  drawRing(&painter, rect, placeRing(plain, plain.devicePixelRatio(), palette.color(QPalette::Highlight)));
}

void installFocusSignStyle() {
  QStyle* current = QApplication::style();
  if (!current || current->property(kWrappedProperty).toBool()) return;
  // A fresh one of the same style: the application deletes the one it has.
  QStyle* base = QStyleFactory::create(current->name());
  if (!base) return;
  QApplication::setStyle(makeFocusSignStyle(base));
}

}  // namespace murmelo::ui
