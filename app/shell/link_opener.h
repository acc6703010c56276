#pragma once

// Delivers links into the main window: links of the program's own URL
// scheme opened from inside the program (QDesktopServices calls `open`),
// and links that a second start hands over. A link that arrives before the
// window exists is kept, the newest one only, until the window is set.
// GUI thread, except `open`, which any thread may call.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

namespace tolvenbridge::app {

class LinkOpener : public QObject {
    Q_OBJECT

public:
    // Installs this object as the handler of the scheme "tolvenbridge"; the
    // destructor removes it.
    LinkOpener();
    ~LinkOpener() override;

    // Called once by the start-up; delivers a kept link.
    void setWindow(QObject* window);

public slots:
    void open(const QUrl& url);

private:
    friend bool open_link_in_window(LinkOpener& opener, const QString& link);

    QPointer<QObject> mainWindow_;
    QString pendingLink_;
};

// Whether the main window took the link: its `openLink(link)` (a direct
// meta-object call with one variant) answered true. A taken link shows the
// window: not minimised, shown, raised and asked for activation (a window
// manager may refuse). Without a window the link is kept and the answer is
// false. The link is never logged.
bool open_link_in_window(LinkOpener& opener, const QString& link);

}  // namespace tolvenbridge::app
