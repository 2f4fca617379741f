/*
 * Builds the settings pane for the update channel and keeps it in step with the stored setting. A
 * click on a segment goes to select(), which writes the channel to the defaults; refresh() then
 * reads the stored value back and sets the segments, the description and the downgrade notice from
 * it. The defaults observer calls the same refresh(), so the stored value, not the buttons, is
 * what the pane follows. The constructor makes all the widgets before its first refresh(), which
 * uses them.
 */
#include "murmelo/ui/UpdatesSettingsView.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStyleOptionButton>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/seams/AppInfo.hpp"
#include "murmelo/seams/UserDefaults.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "murmelo/ui/FeedUpdater.hpp"
#include "murmelo/ui/FocusSignStyle.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

// Passes the size along, since a string_view need not end in a null character.
QString qt(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The segments' joined look: square inner edges, rounded outer ones.
QString segmentStyle(const QPalette& p, int index) {
  const QString radius = index == 0   ? "border-top-left-radius: 6px; border-bottom-left-radius: 6px;"
                         : index == 2 ? "border-top-right-radius: 6px; border-bottom-right-radius: 6px;"
                                      : "";
  const QColor button = p.color(QPalette::Button), highlight = p.color(QPalette::Highlight);
  return QStringLiteral(
             "QPushButton { padding: 4px 16px; border: 1px solid %1; background: %2; color: %3; %4 %5 }"
             "QPushButton:checked { background: %6; color: %7; }")
      .arg(p.color(QPalette::Mid).name(), button.name(),
           legibleOn(p.color(QPalette::ButtonText), button, kTextContrast).name(), radius,
           index > 0 ? "border-left: none;" : "", highlight.name(),
           legibleOn(p.color(QPalette::HighlightedText), highlight, kTextContrast).name());
}

// A segment shows the focus with the ring the other controls show, placed on
// what its style sheet painted: one colour at the border keeps 3:1 against
// neither a light selection and a dark border and window, nor a white one
// against a grey border on a light window, so the ring may lie inside the
// border, on the face alone.
class Segment final : public QPushButton {
 public:
  Segment(const QString& text, QWidget* parent) : QPushButton(text, parent) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The button is painted in full first; the ring goes on top of it.
    QPushButton::paintEvent(event);
    QStyleOptionButton option;
    initStyleOption(&option);
    // As buttons do: once the keyboard has moved the focus here.
    if (!(option.state & QStyle::State_HasFocus) || !(option.state & QStyle::State_KeyboardFocusChange)) return;
    // Without these flags the style draws no focus mark of its own into the face that the ring is
    // fitted to.
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange);
    const qreal ratio = devicePixelRatioF();
    // The image is sized in device pixels: a segment of 80 by 30 at a ratio of 1.5 needs 120 by
    // 45. It has no alpha channel, so the window colour filled in below stands behind the rounded
    // corners.
    QImage face((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
    face.setDevicePixelRatio(ratio);
    face.fill(palette().color(QPalette::Window));
    {
      // The inner block ends this painter before the image is handed to drawFocusRing().
      QPainter facePainter(&face);
      style()->drawControl(QStyle::CE_PushButtonBevel, &option, &facePainter, this);
    }
    QPainter painter(this);
    drawFocusRing(painter, rect(), face, palette());
  }
};

}  // namespace

UpdatesSettingsView::UpdatesSettingsView(UserDefaults& defaults, const AppInfo& appInfo, QWidget* parent)
    : QWidget(parent), defaults_(defaults), appInfo_(appInfo) {
  setObjectName("updatesPane");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(20, 20, 20, 20);
  page->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("Updates"), this);
  QFont headingFont = ui::font(TextStyle::headline);
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
  heading->setFont(headingFont);
  page->addWidget(heading);

  auto* section = new QGroupBox(QStringLiteral("Update Channel"), this);
  auto* rows = new QVBoxLayout(section);
  rows->setSpacing(8);
  auto* pickerRow = new QHBoxLayout();
  pickerRow->addWidget(new QLabel(QStringLiteral("Channel"), section));
  pickerRow->addStretch(1);
  auto* group = new QButtonGroup(section);
  group->setExclusive(true);
  auto* segments = new QHBoxLayout();
  segments->setSpacing(0);
  for (const UpdateChannel channel : UpdateChannel::allCases) {
    // One number serves as the place in the joined look, the button's id in the group and the slot
    // in segments_. The channel values therefore have to run from 0 to 2 in the order of allCases,
    // or the rounded edges land on the wrong segments.
    const int index = int(UpdateChannel::Value(channel));
    auto* button = new Segment(qt(channel.title()), section);
    button->setObjectName(qt(channel.rawValue()));
    button->setCheckable(true);
    button->setStyleSheet(segmentStyle(palette(), index));
    group->addButton(button, index);
    segments->addWidget(button);
    segments_[std::size_t(index)] = button;
    // The clicked signal comes from the user's clicks and not from setChecked(), so refresh() can
    // set the buttons without writing the setting again.
    QObject::connect(button, &QPushButton::clicked, this, [this, channel] { select(channel); });
  }
  pickerRow->addLayout(segments);
  rows->addLayout(pickerRow);

  description_ = new QLabel(section);
  description_->setObjectName("channelDescription");
  description_->setWordWrap(true);
  ui::setFont(description_, TextStyle::footnote);
  setTextColor(description_, ColorRole::secondary);
  rows->addWidget(description_);

  noticeRow_ = new QWidget(section);
  auto* noticeLayout = new QHBoxLayout(noticeRow_);
  noticeLayout->setContentsMargins(0, 0, 0, 0);
  noticeLayout->setSpacing(6);
  auto* icon = new QLabel(noticeRow_);
  const QColor orange = color(ColorRole::warning, palette());
  icon->setPixmap(symbolIcon("exclamationmark.triangle", orange).pixmap(16, 16));
  icon->setAlignment(Qt::AlignTop);
  noticeLayout->addWidget(icon);
  notice_ = new QLabel(noticeRow_);
  notice_->setObjectName("downgradeNotice");
  notice_->setWordWrap(true);
  ui::setFont(notice_, TextStyle::footnote);
  setTextColor(notice_, ColorRole::warning);
  // The stretch gives the text the rest of the row to wrap in, beside the icon.
  noticeLayout->addWidget(notice_, 1);
  rows->addWidget(noticeRow_);

  page->addWidget(section);
  page->addStretch(1);

  // A change from elsewhere (another window, murmelo-defaults) shows at once.
  defaultsObserver_ = defaults_.observe([self = QPointer<UpdatesSettingsView>(this)] {
    if (self) self->refresh();
  });
  refresh();
}

QString UpdatesSettingsView::updateChannelRaw() const {
  // With nothing stored the channel is "release"; an unknown stored text is returned unchanged,
  // and the callers deal with it.
  return QString::fromStdString(defaults_.stringValue(defaults_keys::kUpdateChannel).value_or("release"));
}

// The click has already checked the button by now. If storing fails, the error is logged and
// refresh() puts the selection back to the channel that is still stored.
void UpdatesSettingsView::select(UpdateChannel channel) {
  try {
    defaults_.set(defaults_keys::kUpdateChannel, std::string(channel.rawValue()));
  } catch (const std::exception& error) {
    unilog::Logger("com.kelvra.murmelo", "updater")
        .error(std::string("the update channel was not stored: ") + error.what());
  }
  refresh();
}

std::optional<QString> UpdatesSettingsView::downgradeNotice() const {
  const auto notice =
      murmelo::downgradeNotice(UpdateChannel::running(appInfo_), updateChannelRaw().toStdString(), kUpdaterName);
  if (!notice) return std::nullopt;
  return QString::fromStdString(*notice);
}

void UpdatesSettingsView::refresh() {
  const auto selected = UpdateChannel::fromRaw(updateChannelRaw().toStdString());
  for (const UpdateChannel channel : UpdateChannel::allCases) {
    QAbstractButton* button = segment(channel);
    // An unknown stored value selects no segment.
    const bool checked = selected && UpdateChannel::Value(*selected) == UpdateChannel::Value(channel);
    if (button->isChecked() != checked) {
      auto* group = button->group();
      // An exclusive group does not let its checked button be unchecked directly, so exclusivity
      // is lifted for that one call. When the choice moves from the first segment to the last, the
      // first is cleared here and the last is checked later in the loop; the other way round,
      // checking the first makes the group clear the last.
      if (group && !checked) {
        group->setExclusive(false);
        button->setChecked(false);
        group->setExclusive(true);
      } else {
        button->setChecked(checked);
      }
    }
  }
  // An unknown stored value shows the release description, although no segment is selected.
  description_->setText(qt(selected.value_or(UpdateChannel::release).description()));
  const auto notice = downgradeNotice();
  notice_->setText(notice.value_or(QString()));
  // Hides the whole row, so the warning icon goes together with the text.
  noticeRow_->setVisible(notice.has_value());
}

}  // namespace murmelo::ui
