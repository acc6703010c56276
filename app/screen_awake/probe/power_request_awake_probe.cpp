// For the screen-awake test: a process of its own, so that the request meets
// the session bus its environment names (QtDBus keeps one session connection
// per process). Makes the request with the reason in argv[1], prints
// "active 1" or "active 0", holds it until SIGTERM, then drops it and prints
// "released".

#include "app/screen_awake/power_request_awake.h"

#include <QCoreApplication>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s REASON\n", argv[0]);
        return 2;
    }
    // Blocked before Qt starts its threads, so that only sigwait takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);

    QCoreApplication app(argc, argv);
    std::unique_ptr<tolvenbridge::ScreenAwake> awake = tolvenbridge::make_screen_awake(argv[1]);
    std::printf("active %d\n", awake->active() ? 1 : 0);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&term, &signal_number);
    awake.reset();
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
}
