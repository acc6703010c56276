// One start of the program's hand-over for the shell's tests, over
// tb_app_shell:
//   shell_probe listen DATA [RUNTIME] [refuse]   listen; print "listening" or
//       "not listening" on standard output; every link the stand-in window
//       is given goes to standard error as "link:<text>"; runs until ended.
//   shell_probe start DATA LINK [RUNTIME]        a start: exit 0 when the link
//       was handed over, else listen as `listen` does and exit 3 at once.
// The log goes to standard output, so a test can tell a logged link.

#include "app/shell/link_opener.h"
#include "app/shell/single_instance.h"

#include <QGuiApplication>
#include <QObject>
#include <QVariant>

#include <cstdio>
#include <cstring>

namespace {

class StandInWindow : public QObject {
    Q_OBJECT

public:
    explicit StandInWindow(bool answer) : answer_(answer) {}

    Q_INVOKABLE QVariant openLink(const QVariant& link) {
        std::fprintf(stderr, "link:%s\n", link.toString().toUtf8().constData());
        std::fflush(stderr);
        return answer_;
    }

private:
    bool answer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    using tolvenbridge::app::LinkOpener;
    using tolvenbridge::app::SingleInstance;
    const bool start = std::strcmp(argv[1], "start") == 0;
    if (start && argc < 4) return 2;
    const int runtime_at = start ? 4 : 3;
    const QString runtime = argc > runtime_at ? QString::fromLocal8Bit(argv[runtime_at]) : QString();
    const bool refuse = argc > runtime_at + 1 && std::strcmp(argv[runtime_at + 1], "refuse") == 0;

    LinkOpener opener;
    SingleInstance instance(QString::fromLocal8Bit(argv[2]), runtime);
    if (start && instance.handOver(QString::fromUtf8(argv[3]))) return 0;
    instance.listen(&opener);
    StandInWindow window(!refuse);
    opener.setWindow(&window);
    std::printf("%s\n", instance.isListening() ? "listening" : "not listening");
    std::fflush(stdout);
    if (start) return 3;
    return app.exec();
}

#include "shell_probe.moc"
