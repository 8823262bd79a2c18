/*
 * Fills a combo box with certificate profiles read from an ACME directory and keeps the wanted
 * name across reloads. SetDirectory empties the list and Refresh fetches it on a worker through
 * RunAwayFromGui; Fill then rebuilds the items and restores the choice. FReadURL compared with
 * FURL tells showPopup whether a read is due, and FWanted holds a name the list does not have yet.
 * FOnNote redraws the note after each rebuild.
 */
#include "KVProfileBox.h"

#include <QGridLayout>
#include <QLabel>

#include "KVBackground.h"
#include "KVLEDirectoryInfo.h"

namespace kv {

namespace {

// A directory that does not answer within this time offers no profiles.
constexpr int32_t kDirectoryDeadlineMs = 15000;

QString DefaultText() {
  return QStringLiteral("CA default");
}

}  // namespace

TKVProfileBox::TKVProfileBox(QWidget* parent) : QComboBox(parent) {
  setToolTip(QStringLiteral(
      "The certificate profile the order asks for: the CA's default, or one of the profiles its "
      "directory offers (Let's Encrypt: classic, tlsserver with 45-day certificates, shortlived "
      "with 6-day certificates). The renewals keep it."));
  addItem(DefaultText(), QString());
}

void TKVProfileBox::SetDirectory(const QString& AURL) {
  const QString url = AURL.trimmed();
  if (url == FURL) return;
  // Taken before clear() drops the current item. With "CA default" chosen, an earlier FWanted
  // stays in place.
  if (!SelectedProfile().empty()) FWanted = QString::fromStdString(SelectedProfile());
  FURL = url;
  FReadURL.clear();
  FProblem.clear();
  clear();
  addItem(DefaultText(), QString());
  if (FOnNote) FOnNote();
}

void TKVProfileBox::Refresh() {
  // A base address counts as read without any request, and Fill leaves the default entry alone.
  if (FURL.isEmpty() || FURL.endsWith(QLatin1Char('/'))) {
    Fill(FURL, {}, QString());
    return;
  }
  const std::string url = FURL.toStdString();
  std::vector<std::pair<std::string, std::string>> profiles;
  QString problem;
  RunAwayFromGui(FIndicator, [&] {
    try {
      for (const TKVLEProfile& p : FetchDirectoryInfo(url, kDirectoryDeadlineMs).Profiles)
        profiles.emplace_back(p.Name, p.Description);
    } catch (const std::exception& e) {
      problem = QString::fromUtf8(e.what());
    }
  });
  // A failed read also sets FReadURL, so opening the box again does not repeat the wait; Refresh
  // or a new address does.
  Fill(FURL, profiles, problem);
}

void TKVProfileBox::Fill(const QString& AURL,
                         const std::vector<std::pair<std::string, std::string>>& AProfiles,
                         const QString& AProblem) {
  // Read before clear(), which would lose the current item's data.
  const QString keep =
      SelectedProfile().empty() ? FWanted : QString::fromStdString(SelectedProfile());
  clear();
  addItem(DefaultText(), QString());
  setItemData(0, QStringLiteral("The profile the CA issues when the order names none"),
              Qt::ToolTipRole);
  for (const auto& [name, description] : AProfiles) {
    const QString n = QString::fromStdString(name);
    const QString d = QString::fromUtf8(description);
    // The item's data is the bare name, which findData and SelectedProfile rely on; the label may
    // carry the description too.
    addItem(d.isEmpty() ? n : n + QStringLiteral(" \u2014 ") + d, n);
    setItemData(count() - 1, d, Qt::ToolTipRole);
  }
  FReadURL = AURL;
  FProblem = AProblem;
  SelectProfile(keep);
  // Needed even if the index stays 0, when no change signal comes after the last assignments.
  if (FOnNote) FOnNote();
}

std::string TKVProfileBox::SelectedProfile() const {
  return currentData().toString().toStdString();
}

void TKVProfileBox::SelectProfile(const QString& AName) {
  // Before the list is read, "shortlived" gives -1: entry 0 is shown and FWanted keeps the name
  // for the next Fill.
  const int index = AName.isEmpty() ? 0 : findData(AName);
  setCurrentIndex(index < 0 ? 0 : index);
  FWanted = index < 0 ? AName : QString();
}

QString TKVProfileBox::Note() const {
  if (!FProblem.isEmpty())
    return QStringLiteral("The CA's profiles could not be read: ") + FProblem;
  if (currentIndex() > 0) return itemData(currentIndex(), Qt::ToolTipRole).toString();
  if (FReadURL.isEmpty() || FURL.isEmpty()) return QString();
  // Entry 0 is the default, so a count of 4 means 3 profiles.
  return count() > 1
             ? QStringLiteral("The CA offers %1 profiles; without one it issues its default.")
                   .arg(count() - 1)
             : QStringLiteral("The CA offers no profiles.");
}

void TKVProfileBox::showPopup() {
  if (FReadURL != FURL || FURL.isEmpty()) Refresh();
  QComboBox::showPopup();
}

TKVProfileBox* TKVProfileBox::AddRow(QGridLayout* grid, const QString& name) {
  auto* box = new TKVProfileBox(grid->parentWidget());
  box->setObjectName(name);
  auto* caption = new QLabel(QStringLiteral("Profile"), grid->parentWidget());
  caption->setObjectName(QStringLiteral("lbl") + name);
  caption->setBuddy(box);
  auto* note = new QLabel(grid->parentWidget());
  note->setObjectName(QStringLiteral("lbl") + name + QStringLiteral("Note"));
  note->setWordWrap(true);
  note->setProperty("kvRole", QStringLiteral("note"));
  // Read once, before adding widgets makes the grid grow.
  const int row = grid->rowCount();
  grid->addWidget(caption, row, 0);
  grid->addWidget(box, row, 1);
  grid->addWidget(note, row + 1, 1);
  auto update = [box, note] {
    note->setText(box->Note());
    note->setVisible(!note->text().isEmpty());
  };
  QObject::connect(box, &QComboBox::currentIndexChanged, note, update);
  box->FOnNote = update;
  update();
  return box;
}

}  // namespace kv
