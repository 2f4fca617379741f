/*
 * Draws a small floating card with a busy indicator and a label, in a panel that takes neither
 * focus nor clicks. show() works out the panel's place in bottom-up screen coordinates from a
 * fresh currentLayout(), builds a new panel around a RevisingSpinnerView and converts the place to
 * Qt's coordinates just before moving it. panel_ owns the panel and, through Qt's parent links,
 * the widgets inside it; hide() destroys them, so nothing carries over from one show() to the
 * next.
 */
#include "murmelo/ui/RevisingSpinner.hpp"

#include <QBoxLayout>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include "X11Windows.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/BusyIndicator.hpp"
#include "murmelo/ui/ScreenGeometry.hpp"

namespace murmelo::ui {

RevisingSpinnerView::RevisingSpinnerView(const QString& label, QWidget* parent) : QWidget(parent), label_(label) {
  setObjectName("revisingSpinner");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(10);
  // This stretch and the equal one after the label keep the indicator and the text centred as a
  // pair, however short the label is.
  row->addStretch(1);
  row->addWidget(new BusyIndicator(16, this), 0, Qt::AlignVCenter);
  auto* text = new QLabel(label, this);
  ui::setFont(text, TextStyle::subheadline);
  setTextColor(text, ColorRole::primary);
  row->addWidget(text, 0, Qt::AlignVCenter);
  row->addStretch(1);
}

void RevisingSpinnerView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The pen below is 0.5 wide and centred on the path, so 0.25 of it falls outside; the inset of
  // 0.25 keeps that half within the widget.
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
  // A light or dark card after the palette, nearly opaque, as a material.
  QColor fill = palette().color(QPalette::Window);
  fill.setAlphaF(0.94f);
  p.fillPath(card, fill);
  QColor line(Qt::black);
  line.setAlphaF(0.08f);
  p.setPen(QPen(line, 0.5));
  p.drawPath(card);
}

QtPromptModeSpinner::QtPromptModeSpinner() = default;

QtPromptModeSpinner::~QtPromptModeSpinner() = default;

ScreenLayout QtPromptModeSpinner::currentLayout() {
  ScreenLayout layout;
  const auto screens = QGuiApplication::screens();
  // With no screen there is nothing to measure against, so the layout goes back as constructed.
  if (screens.isEmpty()) return layout;
  const QRect first = screens.front()->geometry();
  for (QScreen* screen : screens) {
    layout.screens.push_back({fromQtGeometry(QRectF(screen->geometry()), first),
                              fromQtGeometry(QRectF(screen->availableGeometry()), first)});
  }
  // The pointer passes as a rectangle of no size: with a height of 0 the conversion only flips its
  // y.
  const ScreenRect pointer = fromQtGeometry(QRectF(QCursor::pos(), QSizeF(0, 0)), first);
  layout.mainScreen = ScreenLayout::mainScreenFor(layout.screens, {pointer.x, pointer.y});
  return layout;
}

void QtPromptModeSpinner::show(const std::string& label, const std::optional<ScreenRect>& near) {
  hide();
  const ScreenPoint origin = panelOrigin(near, kWidth, kHeight, currentLayout());
  // Past the window manager: a frame it would put around the panel takes the
  // clicks that the panel itself lets through.
  auto panel = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                      Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                                                      Qt::BypassWindowManagerHint);
  panel->setObjectName("revisingPanel");
  panel->setAttribute(Qt::WA_ShowWithoutActivating);
  panel->setAttribute(Qt::WA_TranslucentBackground);
  panel->setAttribute(Qt::WA_TransparentForMouseEvents);
  panel->setFocusPolicy(Qt::NoFocus);
  auto* layout = new QVBoxLayout(panel.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new RevisingSpinnerView(QString::fromStdString(label), panel.get()));
  // The size has to match the one given to panelOrigin and to the conversion below, or the panel's
  // bottom edge would miss the computed origin.
  panel->setFixedSize(kWidth, kHeight);
  // Placed in Qt's coordinates only now.
  const QRectF geometry = toQtGeometry(ScreenRect{origin.x, origin.y, double(kWidth), double(kHeight)});
  panel->move(geometry.topLeft().toPoint());
  x11::markStickyAndAbove(*panel);
  panel->show();
  panel->raise();
  panel_ = std::move(panel);
}

void QtPromptModeSpinner::hide() {
  if (!panel_) return;
  panel_->close();
  panel_.reset();
}

}  // namespace murmelo::ui
