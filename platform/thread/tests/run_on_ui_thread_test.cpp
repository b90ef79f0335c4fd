// A worker's call reaches the GUI thread, from the main loop and from a modal loop inside it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <stdexcept>
#include <thread>

#include "run_on_ui_thread.h"

using talmo::thread::RunOnUiThread;

namespace {

int argc = 1;
char name[] = "run_on_ui_thread_test";
char* argv[] = {name, nullptr};

}  // namespace

TEST(RunOnUiThread, AWorkersCallRunsOnTheGuiThreadInTheMainAndAModalLoop) {
    QCoreApplication app(argc, argv);
    const auto gui = std::this_thread::get_id();
    std::vector<std::thread::id> ran;
    std::vector<int> depth;  // 1: the main loop, 2: the modal loop
    int level = 0;
    std::thread worker;
    QTimer::singleShot(0, [&] {
        level = 1;
        worker = std::thread([&] {
            RunOnUiThread([&] {
                ran.push_back(std::this_thread::get_id());
                depth.push_back(level);
            });
            // The second call arrives while the GUI thread sits in a modal loop.
            QMetaObject::invokeMethod(
                &app,
                [&] {
                    QEventLoop modal;
                    level = 2;
                    QTimer::singleShot(5000, &modal, &QEventLoop::quit);  // a bound, not a wait
                    QObject::connect(&app, &QCoreApplication::aboutToQuit, &modal,
                                     &QEventLoop::quit);
                    std::thread inner([&] {
                        RunOnUiThread([&] {
                            ran.push_back(std::this_thread::get_id());
                            depth.push_back(level);
                        });
                        QMetaObject::invokeMethod(&modal, &QEventLoop::quit, Qt::QueuedConnection);
                    });
                    modal.exec();
                    inner.join();
                    level = 1;
                },
                Qt::BlockingQueuedConnection);
            QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
        });
    });
    app.exec();
    worker.join();
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0], gui);
    EXPECT_EQ(ran[1], gui);
    EXPECT_EQ(depth, (std::vector<int>{1, 2}));
}

TEST(RunOnUiThread, OnTheGuiThreadItRunsAtOnceAndAFailureComesBack) {
    QCoreApplication app(argc, argv);
    bool ran = false;
    RunOnUiThread([&] { ran = true; });
    EXPECT_TRUE(ran);

    std::string caught;
    std::thread worker([&] {
        try {
            RunOnUiThread([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    worker.join();
    EXPECT_EQ(caught, "refused");
}
