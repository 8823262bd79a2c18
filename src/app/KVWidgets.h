// The window's own widget kinds, and the layout loader that creates them by class name.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QUiLoader>
#include <QWidget>

#include "KVListView.h"

class QAction;
class QMenu;
class QTimer;

namespace kv {

// Animated busy indicator: a ring of dots turning while `animate` is set; draws nothing when
// stopped.
class TKVActivityIndicator : public QWidget {
  Q_OBJECT
  Q_PROPERTY(bool animate READ Animate WRITE setAnimate)

 public:
  explicit TKVActivityIndicator(QWidget* parent = nullptr);

  bool Animate() const { return FAnimate; }
  void setAnimate(bool on);
  void StartAnimation() { setAnimate(true); }
  void StopAnimation() { setAnimate(false); }

  QSize sizeHint() const override { return {32, 32}; }

 signals:
  // The indicator started (true) or stopped (false).
  void AnimationChanged(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer* FTimer;
  bool FAnimate = false;
  int FFrame = 0;
};

// An edit with a button at its right end (`buttonKind`: "folder", "file", "pick" or
// "generate" picks the button's picture). A click on the button emits RightButtonClick with
// the edit as sender.
class TKVButtonedEdit : public QLineEdit {
  Q_OBJECT
  Q_PROPERTY(QString buttonKind READ ButtonKind WRITE setButtonKind)
  Q_PROPERTY(QString buttonToolTip READ ButtonToolTip WRITE setButtonToolTip)
  Q_PROPERTY(bool rightButtonVisible READ RightButtonVisible WRITE setRightButtonVisible)

 public:
  explicit TKVButtonedEdit(QWidget* parent = nullptr);

  QString ButtonKind() const { return FKind; }
  void setButtonKind(const QString& kind);
  QString ButtonToolTip() const;
  void setButtonToolTip(const QString& tip);
  bool RightButtonVisible() const;
  void setRightButtonVisible(bool visible);
  // The button's action (tests trigger it like a click).
  QAction* RightButton() const { return FButton; }

 signals:
  void RightButtonClick(QObject* Sender);

 private:
  QAction* FButton;
  QString FKind;
};

// A picture; a click emits Click. `artwork` names one of the program's own pictures.
class TKVImage : public QLabel {
  Q_OBJECT
  Q_PROPERTY(QString artwork READ Artwork WRITE setArtwork)

 public:
  explicit TKVImage(QWidget* parent = nullptr);
  QString Artwork() const { return FArtwork; }
  void setArtwork(const QString& name);

 signals:
  void Click();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString FArtwork;
};

// QUiLoader that also creates the widget kinds above, and QTabBar.
class TKVUiLoader : public QUiLoader {
 public:
  using QUiLoader::QUiLoader;
  QWidget* createWidget(const QString& className, QWidget* parent = nullptr,
                        const QString& name = QString()) override;
};

}  // namespace kv
