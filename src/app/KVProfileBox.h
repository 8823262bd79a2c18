// The "Profile" box of the Let's Encrypt page: "CA default" and the certificate profiles the
// CA's directory offers (meta.profiles), each with its description as its tooltip. The list is
// read from the directory when the box is opened (or Refresh is called) for an address it has
// not read yet; a base address, or a directory that cannot be read, offers "CA default" only.
#pragma once

#include <QComboBox>
#include <functional>
#include <string>

class QGridLayout;
class QLabel;

namespace kv {

class TKVActivityIndicator;

class TKVProfileBox : public QComboBox {
 public:
  explicit TKVProfileBox(QWidget* parent = nullptr);

  // The CA's address; a new one empties the list back to "CA default" (the choice of a
  // profile of the same name is kept when it is read again).
  void SetDirectory(const QString& AURL);
  // Reads the directory's profiles now (away from the window's thread, the window painted
  // meanwhile, `AIndicator` turning when given).
  void Refresh();
  void SetIndicator(TKVActivityIndicator* AIndicator) { FIndicator = AIndicator; }
  // The profile chosen: empty for "CA default".
  std::string SelectedProfile() const;
  // Chooses the profile of that name when the list holds it (else "CA default").
  void SelectProfile(const QString& AName);
  // The text under the box: the chosen profile's description, or what the list is.
  QString Note() const;

  // A new row at the end of `grid`: the caption "Profile", the box named `name` and a note
  // under it with the chosen profile's description.
  static TKVProfileBox* AddRow(QGridLayout* grid, const QString& name);

  void showPopup() override;

 private:
  void Fill(const QString& AURL, const std::vector<std::pair<std::string, std::string>>& AProfiles,
            const QString& AProblem);

  std::function<void()> FOnNote;  // shows Note() again
  QString FURL;
  QString FReadURL;  // the address the list was read from (empty: not read)
  QString FProblem;
  QString FWanted;  // the profile to choose once the list is read
  TKVActivityIndicator* FIndicator = nullptr;
};

}  // namespace kv
