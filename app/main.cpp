#include "core/Version.h"
#include "engine/runtime/Engine.h"
#include "platform/ProcessExit.h"
#include "platform/ResourceLimits.h"
#include "store/TextUtf.h"
#include "ui/Assets.h"
#include "ui/OrvanelApplication.h"
#include "ui/QtEventSink.h"
#include "ui/Random.h"
#include "ui/SingleWindow.h"
#include "ui/UntAbout.h"
#include "ui/UntMain.h"
#include "ui/UntProxyAuth.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// A logout or Ctrl+C sends SIGTERM or SIGINT: close the main window as the user would, so the listeners stop
// and the program ends through the same path. Only the pipe write happens inside the handler.
void closeOnTerminate(QWidget& mainWindow) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &mainWindow);
    QObject::connect(notifier, &QSocketNotifier::activated, &mainWindow,
                     [&mainWindow] { mainWindow.close(); });
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// --help and --version answer without a display, before Qt looks for one; other arguments go to Qt.
bool answeredInformationOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("orvanel5 (Orvanel5) " ORVANEL_PROGRAM_VERSION "\n", stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(
                "Usage: orvanel5 [OPTION]...\n"
                "Shows the window of the SOCKS5 proxy server Orvanel5: the port list, Launch and Stop,\n"
                "and a tray icon. The headless runner is orvanel5d.\n"
                "\n"
                "      --db FILE  the port list file to show and serve, as orvanel5d --db takes\n"
                "                 it; by default the one orvanel5d finds for this user\n"
                "  -h, --help     display this help and exit\n"
                "      --version  output version information and exit\n"
                "\n"
                "Qt's standard options, such as -platform NAME, are accepted too.\n",
                stdout);
            return true;
        }
    }
    return false;
}

// Qt aborts (exit 134, "Reinstalling the application may fix this problem") when it finds no display. Say
// plainly what is missing instead, before Qt starts. A platform chosen by the user (-platform,
// QT_QPA_PLATFORM, such as offscreen) is left to Qt.
bool displayAvailable(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strncmp(argv[i], "-platform=", 10) == 0)
            return true;
    }
    const auto isSet = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY");
}

// --db FILE (or --db=FILE) names the port list file as it does for orvanel5d; taken out of the arguments
// before Qt sees them, and made absolute, so the window shows where it is. False, with the reason on
// standard error, for a --db without a usable file name.
bool takeDatabaseOption(int& argc, char** argv, std::optional<std::u16string>& file) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::optional<std::string> value;
        if (std::strcmp(argv[i], "--db") == 0) {
            if (i + 1 >= argc) {
                std::fputs("orvanel5: --db needs a file name (see orvanel5 --help)\n", stderr);
                return false;
            }
            value = argv[++i];
        } else if (std::strncmp(argv[i], "--db=", 5) == 0) {
            value = argv[i] + 5;
        } else {
            argv[kept++] = argv[i];
            continue;
        }
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(*value, error);
        file = value->empty() || error ? std::nullopt : textutf::fromUtf8(absolute.string());
        if (!file) {
            std::fputs("orvanel5: the --db file name must be non-empty UTF-8 text\n", stderr);
            return false;
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

// `engine`: set to the program's engine, which outlives the window: sessions may still be relaying on it.
int runWindows(int argc, char** argv, const std::optional<std::u16string>& databaseFile,
               std::shared_ptr<Engine>& engine) {
    OrvanelApplication app(argc, argv);
    app.setDesktopFileName(QStringLiteral("orvanel5"));
    app.setWindowIcon(Assets::appIcon());
    app.setFont(Assets::windowFont());
    app.setStyleSheet(Assets::styleSheet());
    // A second start shows the first one's window instead of a window of its own.
    SingleWindow single;
    if (!single.claim())
        return 0;
    // Exceptions caught on the engine's threads go to the session log as well.
    WindowParts parts = WindowParts::make(std::make_shared<QtEventSink>());
    engine = parts.engine;

    // The dialogs belong to the main window: they go when it goes, after it has stopped the listeners.
    TFrmMain FrmMain(std::move(parts), nullptr, databaseFile);
    auto* FrmAbout = new TFrmAbout(&FrmMain);
    auto* FrmAuth = new TFrmAuth(&FrmMain);
    FrmMain.setAboutDialog(FrmAbout);
    FrmMain.setAuthDialog(FrmAuth);
    QObject::connect(&single, &SingleWindow::showRequested, &FrmMain, &TFrmMain::TrayClick);
    closeOnTerminate(FrmMain);
    FrmMain.show();
    // Test-only: no option presses "Launch", so a test that runs the whole program has it pressed here.
    if (qEnvironmentVariableIsSet("ORVANEL5_TEST_LAUNCH"))
        QTimer::singleShot(0, FrmMain.btnstart, &QToolButton::click);
    return app.exec();
}

} // namespace

int main(int argc, char** argv) {
    if (answeredInformationOption(argc, argv))
        return 0;
    std::optional<std::u16string> databaseFile;
    if (!takeDatabaseOption(argc, argv, databaseFile))
        return 2;
    if (!displayAvailable(argc, argv)) {
        std::fputs(
            "orvanel5: no display to show the window on (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
            "Run it on a desktop, on a virtual display (xvfb-run -a orvanel5), or serve the stored\n"
            "ports without a window with orvanel5d serve.\n",
            stderr);
        return 1;
    }
    // Every client holds two descriptors; the shell's default soft limit is far below what the system allows.
    platform::raiseDescriptorLimit();
    SeedRandom();
    std::shared_ptr<Engine> engine;
    const int status = runWindows(argc, argv, databaseFile, engine);
    // The windows are gone and every database operation has returned; workers may still be relaying.
    platform::exitWhileThreadsRun(status);
}
